/*
 * The catalogue of lab-made work and the rules for reading it. Every lookup normalises the rate
 * code (trimmed, upper-cased) and scans a fixed list, so an unknown code yields nothing or a
 * default. classify decides whether a billed line needs a lab case: by code first, then by
 * treatment slug when no code is given. standard_cost, has_rate and rated_codes share one idea of
 * a rate: a unit cost, or a base cost plus a per-tooth cost. next_stages gives the moves allowed
 * from each stage; fitted, cancelled and unknown stages allow none.
 */
#include "app/lab/labwork.h"

#include <algorithm>

#include "app/core/text.h"

namespace vc::lab {

// The list is built once, on the first call, and lives for the whole program, so the item pointers
// handed out by lab_item stay valid.
const std::vector<LabItem>& LAB_ITEMS() {
  static const std::vector<LabItem> items = {
      {"VC011", "PFM crown", "crown", 5, 500, {}, {}, ""},
      {"VC012", "Zirconia crown (5 yr)", "crown", 7, 1000, {}, {}, ""},
      {"VC013", "Zirconia crown (10 yr)", "crown", 7, 1500, {}, {}, ""},
      {"VC005",
       "Implant (with abutment)",
       "implant",
       10,
       {},
       {},
       {},
       "Varies with the implant system — type the lab's figure."},
      {"VC024", "Veneer", "veneer", 7, 2500, {}, {}, ""},
      {"VC026", "Complete denture (per arch)", "denture", 12, 2800, {}, {}, ""},
      {"VC027",
       "Cast metal denture (per arch)",
       "denture",
       14,
       {},
       1200,
       200,
       "₹1,200 per design plus ₹200 a tooth — needs the teeth on the case before it can be "
       "worked out."},
      {"VC028",
       "Over denture (per arch)",
       "denture",
       14,
       {},
       {},
       {},
       "Tooth-supported: acrylic ₹200 a tooth, metal ₹500 a unit. Depends on the design."},
      {"VC029", "Flexible RPD (per tooth)", "denture", 10, 800, {}, {}, ""},
      {"VC030", "Removable partial denture (acrylic)", "denture", 10, 200, {}, {}, ""},
      {"VC008",
       "Invisible aligners",
       "appliance",
       21,
       {},
       {},
       {},
       "Varies with the number of trays — type the lab's figure."},
      {"VC009", "Invisible retainer", "appliance", 5, 800, {}, {}, ""},
      {"VC010", "Fixed retainer", "appliance", 3, {}, {}, {}, "No rate stated for this one yet."},
  };
  return items;
}

// For example, " vc011 " becomes "VC011". The cast to unsigned char keeps toupper defined for
// bytes above 127.
std::string normal_code(std::string_view code) {
  std::string out(core::trim(code));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

const LabItem* lab_item(std::string_view code) {
  const auto c = normal_code(code);
  for (const auto& item : LAB_ITEMS())
    if (item.code == c) return &item;
  return nullptr;
}

// A code in NOT_LAB_CODES is refused before the catalogue is searched. A non-empty code missing
// from the catalogue also gives nullopt, because the slug fallback runs only for an empty code.
// The last flag is true only for catalogue matches. The fallback's kind is the slug up to its
// first hyphen, or the whole slug if there is none: "a-b" gives "a".
std::optional<Classified> classify(std::string_view rate_code, std::string_view treatment_slug) {
  const auto code = normal_code(rate_code);
  if (std::find(NOT_LAB_CODES.begin(), NOT_LAB_CODES.end(), code) != NOT_LAB_CODES.end())
    return std::nullopt;
  if (const auto* item = lab_item(code))
    return Classified{code, std::string(item->label), std::string(item->kind), item->turnaround,
                      true};
  const std::string slug(core::trim(treatment_slug));
  // The fallback errs towards raising a case: a re-cementation priced by hand
  // becomes a case someone cancels, rather than a crown nobody chases.
  if (code.empty() &&
      std::find(LAB_TREATMENTS.begin(), LAB_TREATMENTS.end(), slug) != LAB_TREATMENTS.end())
    return Classified{"", "", slug.substr(0, slug.find('-')), DEFAULT_TURNAROUND, false};
  return std::nullopt;
}

std::optional<std::int64_t> unit_cost(std::string_view rate_code) {
  const auto* item = lab_item(rate_code);
  return item ? item->unit_cost : std::nullopt;
}

// Units below 1 count as 1. VC012 with 2 units gives 1000 × 2 = 2000. VC027 with 1 unit and 3
// teeth gives 1200 + 200 × 3 = 1800. With 0 teeth it gives nullopt.
std::optional<std::int64_t> standard_cost(std::string_view rate_code, std::int64_t units,
                                          std::int64_t teeth) {
  const auto* item = lab_item(rate_code);
  if (!item) return std::nullopt;
  const auto n = std::max<std::int64_t>(units, 1);
  if (item->unit_cost) return *item->unit_cost * n;
  // The base alone would understate the cost.
  if (item->base_cost && item->per_tooth && teeth != 0)
    return *item->base_cost * n + *item->per_tooth * teeth;
  return std::nullopt;
}

std::string cost_note(std::string_view rate_code) {
  const auto* item = lab_item(rate_code);
  return item ? std::string(item->cost_note) : std::string();
}

// This test matches the two costed branches of standard_cost. A base-plus-per-tooth item still
// needs teeth before it yields a figure.
bool has_rate(std::string_view rate_code) {
  const auto* item = lab_item(rate_code);
  return item && (item->unit_cost || (item->base_cost && item->per_tooth));
}

// An unknown code falls back to DEFAULT_TURNAROUND, the same default classify gives slug-only
// lines.
int turnaround(std::string_view rate_code) {
  const auto* item = lab_item(rate_code);
  return item ? item->turnaround : DEFAULT_TURNAROUND;
}

std::vector<std::string> rated_codes() {
  std::vector<std::string> out;
  for (const auto& item : LAB_ITEMS())
    if (has_rate(item.code)) out.emplace_back(item.code);
  std::sort(out.begin(), out.end());
  return out;
}

// Returns nullptr for an unknown stage. stage_label turns that into an empty view, and is_open
// into false.
const Stage* find_stage(std::string_view stage) {
  for (const auto& s : STAGES)
    if (s.stage == stage) return &s;
  return nullptr;
}

std::string_view stage_label(std::string_view stage) {
  const auto* s = find_stage(stage);
  return s ? s->label : std::string_view();
}

bool is_open(std::string_view stage) {
  const auto* s = find_stage(stage);
  return s && s->open;
}

// Work can go back to the lab from "trial" or "ready". Only "ready" leads to "fitted", and every
// open stage can be cancelled.
std::vector<std::string_view> next_stages(std::string_view stage) {
  if (stage == "pending") return {"at_lab", "cancelled"};
  if (stage == "at_lab") return {"trial", "ready", "cancelled"};
  if (stage == "trial") return {"at_lab", "ready", "cancelled"};
  if (stage == "ready") return {"fitted", "at_lab", "cancelled"};
  return {};
}

}  // namespace vc::lab
