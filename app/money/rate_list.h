// The clinic's rate list: versioned, immutable documents of procedures and
// prices. Each save is a new version file in the data folder, mirrored into
// `ratelist_files` so a restored backup carries every version; the shipped
// "default" catalogue is read-only. Versions are cached (thread-safe).
#pragma once

#include "app/core/errors.h"

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::money {

struct TreatmentType {
  std::string_view slug;
  std::string_view label;
};

// The treatment vocabulary of the whole system, in display order.
inline constexpr std::array<TreatmentType, 17> TREATMENT_TYPES = {{
    {"consultation", "Consultation & check-up"},
    {"teeth-cleaning-scaling", "Cleaning & scaling"},
    {"dental-fillings", "Fillings"},
    {"root-canal-treatment", "Root canal / endodontics"},
    {"crowns-and-bridges", "Crowns & bridges"},
    {"dental-implants", "Implants"},
    {"tooth-extraction", "Extraction"},
    {"wisdom-tooth-removal", "Wisdom tooth surgery"},
    {"braces-and-aligners", "Orthodontics"},
    {"dentures", "Dentures"},
    {"veneers-and-smile-design", "Veneers & smile design"},
    {"teeth-whitening", "Whitening"},
    {"gum-treatment", "Gum treatment"},
    {"kids-dentistry", "Kids' dentistry"},
    {"dental-x-ray-opg", "X-ray / OPG"},
    {"emergency-dental-care", "Emergency care"},
    {"other", "Other"},
}};

inline constexpr const char* DEFAULT_VERSION = "default";
inline constexpr std::size_t CACHED_VERSIONS = 16;
inline constexpr std::size_t MAX_CATEGORY = 60;
inline constexpr std::size_t MAX_LABEL = 120;

bool is_treatment_slug(std::string_view slug);
boost::json::array treatment_types_json();

// A version name that is not one (refused as not found).
struct RateListNotFound : core::Refusal {
  explicit RateListNotFound(const std::string& detail) : core::Refusal(404, detail) {}
};
// The shipped catalogue missing or damaged: a fault of the installation.
struct RateListError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The owner's rows refused; the message is for the owner.
struct RateListRefusal : core::Refusal {
  explicit RateListRefusal(const std::string& detail) : core::Refusal(422, detail) {}
};

// A loaded document and its by-code index. Readers keep it alive while they
// use it, whatever the cache does meanwhile.
struct RateList {
  boost::json::object document;
  std::map<std::string, std::size_t, std::less<>> by_code;  // code -> position in items

  const boost::json::array& items() const;
  const boost::json::object* item(std::string_view code) const;
};

// `version` empty means the current one (the `rate_list_version` setting, or
// "default" when that is empty). A missing or damaged version file is read
// as the current version, and the current one as "default".
std::shared_ptr<const RateList> load(std::string_view version = {});
boost::json::array items(std::string_view version = {});
std::optional<boost::json::object> item(std::string_view code, std::string_view version = {});
std::optional<std::int64_t> price(std::string_view code, std::string_view version = {});
boost::json::array for_treatment(std::string_view slug, std::string_view version = {});
boost::json::array default_catalogue();
void clear_cache();

// The clinic's version in force, the one notion every price uses: the version
// stored on the clinic row, followed at once when another server on this
// database saved one since (its file is written here from the database copy,
// and this process's setting follows). Costs one indexed read.
std::string current_version(db::Unit& db, const db::Scope& scope);
// What this process last followed (the setting, or "default"): only for
// loading files when no clinic is at hand.
std::string current_version();

// Where version files live (`ratelists` in the data folder), and the shipped
// catalogue (`default_ratelist.json` among the program's data files).
std::filesystem::path ratelist_folder();
std::filesystem::path shipped_catalogue();
// Tests point the program at another shipped catalogue; nullopt restores it.
void set_shipped_catalogue(std::optional<std::filesystem::path> path);

// Writes the version file unless it exists already, then clears the cache.
// Returns whether it wrote.
bool write_version(const std::string& version, const boost::json::object& document);

struct BuiltVersion {
  std::string version;
  boost::json::object document;
};
// The owner's rows as a new version; refuses with RateListRefusal.
BuiltVersion build_version(const boost::json::array& rows);

// Builds, writes (the file is on disk before the row is committed), mirrors
// into `ratelist_files`, makes it the clinic's and the process's current
// version and clears the cache. Returns the version name; the caller commits.
std::string save_ratelist(db::Unit& db, const db::Scope& scope, const boost::json::array& rows);

// Start-up: takes the current version from the clinic row and writes every
// version of `ratelist_files` that this PC lacks (a restored backup, a new
// PC); a damaged file is rewritten from its database copy. Never throws: what
// it cannot do is logged.
void restore_rate_lists(db::Store& store);

const db::Table& ratelist_files_table();

}  // namespace vc::money
