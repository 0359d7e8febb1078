// The written promises the clinic hands a patient with certain work. The
// terms are data: a prescription copies them at issue and the register copies
// the length of cover, so editing them changes only what later patients get.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vc::warranty {

struct ZirconiaTier {
  std::string code;
  std::string label;
  int years;
};
extern const std::vector<ZirconiaTier> ZIRCONIA_TIERS;

struct WarrantyType {
  std::string key;
  std::vector<std::string> applies_to;  // treatment slugs
  std::string title_en, title_hi;
  std::string summary_en, summary_hi;  // zirconia's hold "{years}"
  std::vector<std::string> covered_en, not_covered_en, conditions_en;
  std::string claim_en;
  std::string note_en{};  // empty when the type has no note
  std::optional<int> term_days{}, term_years{};
  std::optional<int> years{};  // set by get() when a tier was given
};

// In lookup order (the order of for_treatment).
extern const std::vector<WarrantyType> WARRANTIES;

extern const char* const STATUTORY_NOTE_EN;

inline constexpr const char* ZIRCONIA = "zirconia";

// The keys whose applies_to contains the slug, in table order.
std::vector<std::string> for_treatment(const std::string& slug);

// A copy of the type with the years filled into both summaries; nullopt for
// an unknown key.
std::optional<WarrantyType> get(const std::string& key, std::optional<int> years = std::nullopt);

// Every type for a picker, sorted by key.
boost::json::array available();
boost::json::array zirconia_tiers_json();

// Days of cover: fixed days, or years x 365 (leap days not counted); null for
// zirconia without a tier and for an unknown key.
std::optional<std::int64_t> term_days(const std::string& key,
                                      std::optional<int> tier_years = std::nullopt);

}  // namespace vc::warranty
