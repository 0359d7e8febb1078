// What counts as lab work, keyed on rate codes (a treatment slug such as
// "crowns-and-bridges" holds both a zirconia crown and a re-cementation done
// at the chair), and what the clinic pays a lab for it. Pure: no store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vc::lab {

struct LabItem {
  std::string_view code;
  std::string_view label;
  std::string_view kind;
  int turnaround = 0;  // days
  std::optional<std::int64_t> unit_cost;
  std::optional<std::int64_t> base_cost;
  std::optional<std::int64_t> per_tooth;
  std::string_view cost_note;
};

// Procedures filed under lab treatments that are done at the chair: listed so
// that not tracking them reads as a decision.
inline constexpr std::array<std::string_view, 5> NOT_LAB_CODES = {"VC004", "VC006", "VC007",
                                                                  "VC014", "VC025"};
inline constexpr std::array<std::string_view, 4> LAB_TREATMENTS = {
    "dental-implants", "crowns-and-bridges", "veneers-and-smile-design", "dentures"};
inline constexpr int DEFAULT_TURNAROUND = 7;
inline constexpr int CHASE_GRACE_DAYS = 0;

const std::vector<LabItem>& LAB_ITEMS();

// A classified line: the lab item (certain), or a fallback for a lab
// treatment billed without a code (empty label, kind from the slug).
struct Classified {
  std::string code;
  std::string label;
  std::string kind;
  int turnaround = DEFAULT_TURNAROUND;
  bool certain = false;
};

std::string normal_code(std::string_view code);  // trimmed, upper case
const LabItem* lab_item(std::string_view code);
std::optional<Classified> classify(std::string_view rate_code, std::string_view treatment_slug);
std::optional<std::int64_t> unit_cost(std::string_view rate_code);
// The standard charge for the whole case; null when it cannot be worked out
// (never free).
std::optional<std::int64_t> standard_cost(std::string_view rate_code, std::int64_t units = 1,
                                          std::int64_t teeth = 0);
std::string cost_note(std::string_view rate_code);
bool has_rate(std::string_view rate_code);
// Days a lab takes for the code: the item's turnaround, else the default.
int turnaround(std::string_view rate_code);
// The codes that have a standard rate, sorted.
std::vector<std::string> rated_codes();

// Stages in their order, with the labels shown and the moves allowed.
struct Stage {
  std::string_view stage;
  std::string_view label;
  bool open;
};
inline constexpr std::array<Stage, 6> STAGES = {{{"pending", "To send", true},
                                                 {"at_lab", "At the lab", true},
                                                 {"trial", "Trial", true},
                                                 {"ready", "Ready to fit", true},
                                                 {"fitted", "Fitted", false},
                                                 {"cancelled", "Cancelled", false}}};
const Stage* find_stage(std::string_view stage);
std::string_view stage_label(std::string_view stage);  // empty for an unknown one
bool is_open(std::string_view stage);
// NEXT: the stages a case may move to from `stage`, in order of offer.
std::vector<std::string_view> next_stages(std::string_view stage);

}  // namespace vc::lab
