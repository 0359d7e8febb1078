/*
 * Holds the medical-history catalogue, the drug groups by formulary code and the prescribing
 * rules, and checks a drafted prescription against a patient's medical flags. check first reduces
 * the flags to the set that condition_on counts as present, then walks RULES in table order, then
 * matches each word of the free-text allergy box against every line's drug name through
 * normalise_drug_text. The resulting hits are stable-sorted by severity rank, so danger comes
 * before caution and caution before info, while table order is kept within a severity.
 * condition_json and rule_json turn single table entries into JSON objects.
 */
#include "app/clinical/conditions.h"

#include <algorithm>
#include <set>

#include "app/core/text.h"

namespace vc::clinical {

namespace json = boost::json;

namespace {

// Group names shared by several CONDITIONS entries. other_conditions carries its own literal group
// instead.
constexpr const char* HEART = "Heart and circulation";
constexpr const char* GENERAL = "General health";
constexpr const char* KIDNEY_LIVER = "Kidney and liver";
constexpr const char* ALLERGIES = "Allergies";

}  // namespace

// The order here is the order of FLAG_KEYS, TEXT_KEYS and the first-match search in
// condition_label. The "allergies" entry is a text kind because allergy_tokens reads that key and
// ignores any value that is not a string.
const std::vector<Condition> CONDITIONS = {
    {"hypertension", "High blood pressure (hypertension)", HEART, "flag", std::nullopt},
    {"cardiac", "Heart condition", HEART, "flag",
     "Valve disease, previous surgery, stents, rheumatic heart disease."},
    {"on_blood_thinners", "On blood thinners", HEART, "flag",
     "Warfarin, acitrom, clopidogrel, aspirin, the newer oral ones."},
    {"bleeding_disorder", "Bleeding disorder", HEART, "flag", std::nullopt},
    {"diabetes", "Diabetes", GENERAL, "flag", std::nullopt},
    {"thyroid", "Thyroid disorder", GENERAL, "flag", std::nullopt},
    {"kidney_disease", "Kidney problem", KIDNEY_LIVER, "flag",
     "Chronic kidney disease, dialysis, a single kidney, transplant."},
    {"liver_disease", "Liver problem", KIDNEY_LIVER, "flag",
     "Hepatitis, cirrhosis, fatty liver under treatment, jaundice."},
    {"asthma", "Asthma", GENERAL, "flag", std::nullopt},
    {"peptic_ulcer", "Acidity or stomach ulcer", GENERAL, "flag", std::nullopt},
    {"pregnant", "Pregnant", GENERAL, "flag", std::nullopt},
    {"allergy_penicillin", "Penicillin allergy", ALLERGIES, "flag", std::nullopt},
    {"allergy_lignocaine", "Lignocaine allergy", ALLERGIES, "flag", std::nullopt},
    {"allergies", "Any other drug allergy", ALLERGIES, "text",
     "Name the drug. Anything written here is matched against every drug on the prescription and "
     "printed on it."},
    {"other_conditions", "Anything else", "Anything else", "text",
     "Epilepsy, steroids, chemotherapy, recent surgery, anything that would change what is "
     "safe."},
};

namespace {

// Keys whose kind equals the given text, in CONDITIONS order. std::string == const char* compares
// contents, so "text" yields allergies then other_conditions.
std::vector<std::string> keys_of_kind(const char* kind) {
  std::vector<std::string> keys;
  for (const auto& c : CONDITIONS)
    if (c.kind == kind) keys.push_back(c.key);
  return keys;
}

}  // namespace

// Computed during static initialisation. CONDITIONS is defined earlier in this same file, so it is
// already built when these run.
const std::vector<std::string> FLAG_KEYS = keys_of_kind("flag");
const std::vector<std::string> TEXT_KEYS = keys_of_kind("text");

// Linear search, and the first match wins. An unknown key comes back unchanged, so "epilepsy"
// returns "epilepsy".
std::string condition_label(std::string_view key) {
  for (const auto& c : CONDITIONS)
    if (c.key == key) return c.label;
  return std::string(key);
}

// A code can sit in more than one group. FRM-AMOX500 is in both PENICILLINS and RENALLY_CLEARED,
// so one line can raise both penicillin-allergy and kidney-dose.
const std::vector<std::string> PENICILLINS = {"FRM-AMOXCLAV625", "FRM-AMOX500"};
const std::vector<std::string> NSAIDS = {"FRM-IBUPARA", "FRM-ACECLOPARA", "FRM-KETORO10",
                                         "FRM-IBU"};
const std::vector<std::string> RENALLY_CLEARED = {"FRM-AMOX500", "FRM-AMOXCLAV625",
                                                  "FRM-CLINDA300"};
const std::vector<std::string> HEPATICALLY_HANDLED = {"FRM-METRO400", "FRM-PARA650",
                                                      "FRM-AZITHRO500", "FRM-CLINDA300"};
const std::vector<std::string> PARACETAMOL = {"FRM-PARA650", "FRM-IBUPARA", "FRM-ACECLOPARA"};

// A rule fires when any of its when_flags is present and either some drafted line carries a code
// in when_codes or, with when_any_drug set, the prescription has at least one line of any kind.
// Table order is the tie order among hits of equal severity. diabetes-healing has no codes and
// relies on when_any_drug.
const std::vector<Rule> RULES = {
    {"penicillin-allergy",
     "danger",
     {"allergy_penicillin"},
     PENICILLINS,
     false,
     "This patient's chart records a penicillin allergy, and a penicillin is on this "
     "prescription."},
    {"thinners-nsaid",
     "danger",
     {"on_blood_thinners"},
     NSAIDS,
     false,
     "This patient is on blood thinners, and an NSAID is on this prescription. Bleeding risk "
     "rises and the effect is not small."},
    {"pregnancy-nsaid",
     "danger",
     {"pregnant"},
     NSAIDS,
     false,
     "This patient's chart records pregnancy, and an NSAID is on this prescription. Paracetamol "
     "is the usual choice instead."},
    {"pregnancy-metronidazole",
     "danger",
     {"pregnant"},
     {"FRM-METRO400"},
     false,
     "This patient's chart records pregnancy, and metronidazole is on this prescription."},
    {"bleeding-nsaid",
     "danger",
     {"bleeding_disorder"},
     NSAIDS,
     false,
     "A bleeding disorder is recorded, and an NSAID is on this prescription. NSAIDs impair "
     "platelet function on top of it."},
    {"kidney-nsaid",
     "danger",
     {"kidney_disease"},
     NSAIDS,
     false,
     "A kidney problem is recorded, and an NSAID is on this prescription. NSAIDs cut renal "
     "perfusion and can tip impaired kidneys into failure. Paracetamol instead."},
    {"kidney-dose",
     "caution",
     {"kidney_disease"},
     RENALLY_CLEARED,
     false,
     "A kidney problem is recorded and this drug is cleared renally. The interval may need "
     "stretching — check with the physician who looks after the kidney before a five-day "
     "course."},
    {"liver-paracetamol",
     "danger",
     {"liver_disease"},
     PARACETAMOL,
     false,
     "A liver problem is recorded, and paracetamol is on this prescription. The daily ceiling is "
     "lower than usual and the margin is small."},
    {"liver-metabolised",
     "caution",
     {"liver_disease"},
     HEPATICALLY_HANDLED,
     false,
     "A liver problem is recorded and this drug is handled by the liver. Shorten the course or "
     "pick another."},
    {"hypertension-nsaid",
     "caution",
     {"hypertension"},
     NSAIDS,
     false,
     "High blood pressure is recorded, and an NSAID is on this prescription. NSAIDs raise blood "
     "pressure and blunt most drugs used to control it."},
    {"cardiac-nsaid",
     "danger",
     {"cardiac"},
     NSAIDS,
     false,
     "A heart condition is recorded, and an NSAID is on this prescription. Fluid retention and "
     "cardiovascular risk both rise."},
    {"ulcer-nsaid",
     "danger",
     {"peptic_ulcer"},
     NSAIDS,
     false,
     "Acidity or a stomach ulcer is recorded, and an NSAID is on this prescription. If it goes "
     "ahead it needs gastric cover, and paracetamol is the safer analgesic."},
    {"asthma-nsaid",
     "caution",
     {"asthma"},
     NSAIDS,
     false,
     "Asthma is recorded, and an NSAID is on this prescription. Ask whether aspirin or a "
     "painkiller has ever set off wheezing."},
    {"diabetes-healing",
     "info",
     {"diabetes"},
     {},
     true,
     "Diabetes is recorded. Healing is slower and infection more likely — worth checking "
     "control, and worth a lower threshold for antibiotic cover after a surgical extraction."},
};

// A JSON true counts; a string counts after trimming and lower-casing unless it is blank or
// no/false/0. So "  No " is off and "yes" and "2" are on. Numbers, arrays, objects and null are
// always off here, so 1 is off even though mentioned_on_medical_line counts it.
bool condition_on(const json::value& value) {
  if (value.is_bool()) return value.get_bool();
  if (!value.is_string()) return false;
  const auto text = core::ascii_lower(core::trim(std::string_view(value.get_string())));
  return !text.empty() && text != "no" && text != "false" && text != "0";
}

// The string test is exact, so "No" and "false" count as mentioned and only "" and "no" do not.
// The switch handles every boost::json kind; the trailing return only follows the switch.
bool mentioned_on_medical_line(const json::value& value) {
  switch (value.kind()) {
    case json::kind::bool_:
      return value.get_bool();
    case json::kind::string:
      return !value.get_string().empty() && value.get_string() != "no";
    case json::kind::int64:
      return value.get_int64() != 0;
    case json::kind::uint64:
      return value.get_uint64() != 0;
    case json::kind::double_:
      return value.get_double() != 0;
    case json::kind::array:
      return !value.get_array().empty();
    case json::kind::object:
      return !value.get_object().empty();
    case json::kind::null:
      return false;
  }
  return false;
}

namespace {

// ASCII letters only. Bytes of non-ASCII characters are not letters, so they split words in
// allergy_tokens and are dropped by normalise_drug_text.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A smaller rank sorts first in check. Any severity text outside the three known ones gets 3 and
// sorts last.
int severity_rank(std::string_view severity) {
  if (severity == "danger") return 0;
  if (severity == "caution") return 1;
  if (severity == "info") return 2;
  return 3;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Digits, spaces and punctuation are dropped before the ph fold, so "p-h" folds too. Example:
// "Phenoxymethylpenicillin 250mg" becomes letters "phenoxymethylpenicillinmg", then
// "fenoxymethylpenicillinmg".
std::string normalise_drug_text(std::string_view text) {
  std::string letters;
  for (char c : core::ascii_lower(text))
    if (is_letter(c)) letters += c;
  std::string out;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (letters[i] == 'p' && i + 1 < letters.size() && letters[i + 1] == 'h') {
      out += 'f';
      ++i;
    } else {
      out += letters[i];
    }
  }
  return out;
}

// Splits the lower-cased text into runs of letters and keeps a run only if it has at least 4
// letters both before and after folding. Folding can shorten a run: "sulpha" becomes "sulfa"
// (kept), while "soph" becomes "sof" (dropped). Example: "Sulpha drugs, ASA" gives "sulfa",
// "drugs". A missing or non-string value gives no words.
std::vector<std::string> allergy_tokens(const json::object& medical_flags) {
  std::vector<std::string> words;
  const auto* value = medical_flags.if_contains("allergies");
  if (!value || !value->is_string()) return words;
  const auto text = core::ascii_lower(std::string_view(value->get_string()));
  std::string run;
  // Flushes the current run; it also runs once after the loop so that a word ending the text is
  // not lost.
  const auto take = [&] {
    if (run.size() >= 4) {
      auto folded = normalise_drug_text(run);
      if (folded.size() >= 4) words.push_back(std::move(folded));
    }
    run.clear();
  };
  for (char c : text) {
    if (is_letter(c))
      run += c;
    else
      take();
  }
  take();
  return words;
}

// Only keys whose value passes condition_on enter the flag set, and key names are not checked
// against CONDITIONS. Lines with an empty code (typed by hand) cannot satisfy a when_codes rule.
// They still count for when_any_drug and for the allergy-text scan.
std::vector<Hit> check(const std::vector<DraftLine>& lines, const json::object& medical_flags) {
  std::set<std::string, std::less<>> on;
  for (const auto& [key, value] : medical_flags)
    if (condition_on(value)) on.emplace(key);

  std::vector<std::string> codes;
  for (const auto& line : lines)
    if (!line.formulary_code.empty()) codes.push_back(line.formulary_code);

  std::vector<Hit> hits;
  for (const auto& rule : RULES) {
    const bool flagged = std::any_of(rule.when_flags.begin(), rule.when_flags.end(),
                                     [&on](const std::string& f) { return on.contains(f); });
    if (!flagged) continue;
    // Example: flags {pregnant: "Yes"} with one line coded FRM-IBU. pregnancy-nsaid fires because
    // FRM-IBU is in NSAIDS; pregnancy-metronidazole does not fire because FRM-METRO400 is absent.
    const bool fires = rule.when_any_drug
                           ? !lines.empty()
                           : std::any_of(codes.begin(), codes.end(), [&rule](const std::string& c) {
                               return contains(rule.when_codes, c);
                             });
    if (fires) hits.push_back({rule.id, rule.severity, rule.message});
  }

  // Each allergy word raises at most one hit, naming the first line whose folded drug name
  // contains it as a substring. Example: allergy "Penicillin" gives "penicillin", which is found
  // inside the folded name of "Phenoxymethylpenicillin 250mg". The hit id carries the word.
  for (const auto& word : allergy_tokens(medical_flags)) {
    const auto line = std::find_if(lines.begin(), lines.end(), [&word](const DraftLine& l) {
      return normalise_drug_text(l.drug_name).find(word) != std::string::npos;
    });
    if (line == lines.end()) continue;
    hits.push_back({"allergy-text:" + word, "danger",
                    "This patient's chart records an allergy mentioning “" + word + "”, and “" +
                        line->drug_name + "” is on this prescription."});
  }

  // stable_sort keeps RULES order, then allergy-text order, within each severity. Allergy-text
  // hits are danger, so they follow the rule dangers and precede every caution.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return severity_rank(a.severity) < severity_rank(b.severity);
  });
  return hits;
}

// hint is written only when the optional holds a value, so a missing hint produces no key rather
// than null.
json::object condition_json(const Condition& c) {
  json::object out{{"key", c.key}, {"label", c.label}, {"group", c.group}, {"kind", c.kind}};
  if (c.hint) out["hint"] = *c.hint;
  return out;
}

// when_flags and when_codes are always written, as arrays that may be empty. when_any_drug is
// written only when true, and message is set last.
json::object rule_json(const Rule& r) {
  const auto list = [](const std::vector<std::string>& items) {
    json::array out;
    for (const auto& s : items) out.emplace_back(s);
    return out;
  };
  json::object out{{"id", r.id},
                   {"severity", r.severity},
                   {"when_flags", list(r.when_flags)},
                   {"when_codes", list(r.when_codes)}};
  if (r.when_any_drug) out["when_any_drug"] = true;
  out["message"] = r.message;
  return out;
}

}  // namespace vc::clinical
