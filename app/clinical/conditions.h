// Pre-existing conditions a medical history records, and the prescribing
// rules that fire when one of them meets a formulary drug. Served to the
// console, which applies the same table by the same algorithm; `check` here is
// the authoritative matcher. The rules are prompts to think, not clearance.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vc::clinical {

struct Condition {
  std::string key;
  std::string label;
  std::string group;
  std::string kind;  // "flag" or "text"
  std::optional<std::string> hint;
};

extern const std::vector<Condition> CONDITIONS;
extern const std::vector<std::string> FLAG_KEYS;
extern const std::vector<std::string> TEXT_KEYS;

// The condition's label, or the key itself when it is not in the catalogue.
std::string condition_label(std::string_view key);

// Drug groups, by formulary code.
extern const std::vector<std::string> PENICILLINS;
extern const std::vector<std::string> NSAIDS;
extern const std::vector<std::string> RENALLY_CLEARED;
extern const std::vector<std::string> HEPATICALLY_HANDLED;
extern const std::vector<std::string> PARACETAMOL;

struct Rule {
  std::string id;
  std::string severity;  // "danger", "caution", "info"
  std::vector<std::string> when_flags;
  std::vector<std::string> when_codes;
  bool when_any_drug = false;
  std::string message;
};

extern const std::vector<Rule> RULES;

inline constexpr const char* DISCLAIMER =
    "These checks cover the interactions listed above and nothing else. They do not know about "
    "the patient's other medicines, they cannot read a drug typed by hand except through the "
    "allergy box, and an empty warning here is not clearance.";

// Two deliberately different readings of a `medical_flags` value; keep them
// apart. The prescribing rules count a condition as present only when it is
// true or a non-blank text other than no/false/0 in any case:
bool condition_on(const boost::json::value& value);
// while the examination's medical line mentions anything truthy that is not
// exactly the text "no" (so "No" and 1 are mentioned there).
bool mentioned_on_medical_line(const boost::json::value& value);

struct DraftLine {
  std::string formulary_code;  // empty for a drug typed by hand
  std::string drug_name;
};

struct Hit {
  std::string id;
  std::string severity;
  std::string message;
};

// The hits for the drafted lines, most serious first. Never fails.
std::vector<Hit> check(const std::vector<DraftLine>& lines,
                       const boost::json::object& medical_flags);

// Lower-cased letters only, with every "ph" read as "f".
std::string normalise_drug_text(std::string_view text);

// The folded words (4 letters or more) of the "allergies" text, in order.
std::vector<std::string> allergy_tokens(const boost::json::object& medical_flags);

boost::json::object condition_json(const Condition& c);
boost::json::object rule_json(const Rule& r);

}  // namespace vc::clinical
