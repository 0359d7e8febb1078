/*
 * Checks and normalises the submitted data of the bespoke clinical forms into a CleanedForm that
 * holds cleaned JSON and the teeth involved. clean_bespoke chooses the form function by exact key.
 * Each form function reads fields through helpers that map absent keys to null, trim and cap free
 * text, range-check numbers and check choices against the option lists in FORMS. A bad value
 * throws an ExamError whose message names the field. Multiple-choice answers are stored in
 * option-list order, and the complication form stores a copy of the protocol steps.
 */
#include "app/clinical/bespoke_forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "app/core/text.h"

namespace vc::clinical {

namespace json = boost::json;

namespace {

// A shared null value lets field return a reference even for missing keys.
const json::value NONE{};

// The returned reference points into d or at NONE, so it is valid only while d lives.
const json::value& field(const json::object& d, std::string_view key) {
  const auto* v = d.if_contains(key);
  return v ? *v : NONE;
}

// Bools, arrays, objects and null all become "".
std::string as_text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return fmt::format("{}", v.get_double());
  return "";
}

// A whitespace-only string counts as empty, but 0 and false do not.
bool is_empty(const json::value& v) {
  return v.is_null() || (v.is_string() && core::trim(v.get_string()).empty());
}

// Numbers are turned into text first, then trimmed and cut to at most max characters.
json::value text(const json::value& v, std::size_t max) {
  return json::string(core::first_chars(core::trim(as_text(v)), max));
}

// Empty stays ""; otherwise a number within [lo, hi], an integer when whole.
json::value number(const std::string& label, const json::value& v, double lo, double hi) {
  // A blank value is allowed and stored as "".
  if (is_empty(v)) return "";
  std::optional<double> n;
  if (v.is_int64()) n = static_cast<double>(v.get_int64());
  if (v.is_uint64()) n = static_cast<double>(v.get_uint64());
  if (v.is_double()) n = v.get_double();
  // A string counts only if strtod consumes all of its trimmed text. "12.5" is accepted, while
  // "12mm" and bools fall through and throw.
  if (v.is_string()) {
    const std::string s(core::trim(v.get_string()));
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size()) n = d;
  }
  // Infinities and NaN, for example from the string "inf", are rejected along with non-numbers.
  if (!n || !std::isfinite(*n)) throw ExamError(label + ": a number please");
  if (*n < lo || *n > hi) throw ExamError(label + ": " + as_text(v) + " is out of range");
  // Whole values are stored as integers, so "7.0" is saved as 7 while 7.5 stays a double.
  if (*n == std::floor(*n)) return static_cast<std::int64_t>(*n);
  return *n;
}

// A non-array gives no options, and non-string entries are skipped.
std::vector<std::string> options_of(const json::value& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& o : list.get_array())
      if (o.is_string()) out.emplace_back(o.get_string());
  return out;
}

// FORMS.at throws std::out_of_range for an unknown form. A missing list gives no options, so any
// non-blank answer is then rejected.
std::vector<std::string> options(const std::string& form, std::string_view list) {
  return options_of(field(FORMS.at(form).option_lists, list));
}

// A blank optional answer returns "". A required blank reaches the check and throws. Matching is
// exact, with no trimming.
json::value one(const std::string& label, const json::value& v,
                const std::vector<std::string>& choices, bool required = false) {
  if (is_empty(v) && !required) return "";
  const auto s = as_text(v);
  if (!v.is_string() || std::find(choices.begin(), choices.end(), s) == choices.end())
    throw ExamError(label + ": '" + s + "' is not one of the choices");
  return json::string(s);
}

// Only null or an exact "" mean nothing ticked. A whitespace string is not an array, so it throws.
json::value many(const std::string& label, const json::value& v,
                 const std::vector<std::string>& choices) {
  json::array out;
  if (v.is_null() || (v.is_string() && v.get_string().empty())) return out;
  if (!v.is_array()) throw ExamError(label + ": unknown choice");
  std::set<std::string> ticked;
  for (const auto& item : v.get_array()) {
    const auto s = as_text(item);
    if (!item.is_string() || std::find(choices.begin(), choices.end(), s) == choices.end())
      throw ExamError(label + ": unknown choice");
    ticked.insert(s);
  }
  // The set removes duplicates, and the output follows the choice order. Ticks ["B","A","B"]
  // against choices [A,B,C] give ["A","B"].
  for (const auto& c : choices)
    if (ticked.contains(c)) out.emplace_back(c);
  return out;
}

// {11, 12} gives "11, 12".
std::string join_teeth(const std::vector<int>& teeth) {
  std::string out;
  for (int t : teeth) out += (out.empty() ? "" : ", ") + std::to_string(t);
  return out;
}

// Only true and non-empty strings count as true; a number such as 1 is false.
bool truthy(const json::value& v) {
  if (v.is_bool()) return v.get_bool();
  if (v.is_string()) return !v.get_string().empty();
  return false;
}

// Endodontic records need exactly one tooth, and the stage is required.
CleanedForm endo(const json::object& d) {
  CleanedForm out;
  const auto teeth = parse_teeth(field(d, "tooth"));
  if (teeth.size() != 1) throw ExamError("Endodontic record: one tooth, please");
  out.teeth = teeth;
  out.data["tooth"] = teeth.front();
  json::array canals;
  if (const auto& list = field(d, "canals"); list.is_array())
    for (const auto& c : list.get_array()) {
      // Canals past the eighth are dropped without an error.
      if (canals.size() == 8) break;
      // A non-object canal entry becomes a canal whose fields are all blank.
      const auto& o = c.is_object() ? c.get_object() : json::object{};
      canals.push_back(json::object{{"name", text(field(o, "name"), 12)},
                                    {"ref", text(field(o, "ref"), 40)},
                                    {"wl", number("Working length", field(o, "wl"), 5, 40)},
                                    {"maf", text(field(o, "maf"), 8)},
                                    {"taper", text(field(o, "taper"), 6)}});
    }
  out.data["canals"] = std::move(canals);
  const auto stage = one("Stage", field(d, "stage"), options("endo", "stages"), true);
  out.data["stage"] = stage;
  out.data["confirm"] = many("Confirmed by", field(d, "confirm"), options("endo", "confirm"));
  out.data["irrigants"] = many("Irrigation", field(d, "irrigants"), options("endo", "irrigants"));
  out.data["medicament"] =
      one("Medicament", field(d, "medicament"), options("endo", "medicaments"));
  // The obturation answer is read only at the Obturation stage; otherwise it is stored as "".
  out.data["obturation"] =
      stage.get_string() == "Obturation"
          ? one("Obturation", field(d, "obturation"), options("endo", "obturation"))
          : json::value("");
  return out;
}

// "16-o-2": tooth, outer or inner side, site along that side.
std::optional<int> probing_tooth(const std::string& key) {
  // Accepts exactly two digits, a dash, o or i, a dash, and a site digit 0–2. "16-o-2" gives 16,
  // and "16-x-2" is refused.
  if (key.size() != 6 || key[2] != '-' || key[4] != '-') return std::nullopt;
  if (!std::isdigit(static_cast<unsigned char>(key[0])) ||
      !std::isdigit(static_cast<unsigned char>(key[1])))
    return std::nullopt;
  if (key[3] != 'o' && key[3] != 'i') return std::nullopt;
  if (key[5] < '0' || key[5] > '2') return std::nullopt;
  // stoi cannot fail here because both characters were checked as digits.
  const int tooth = std::stoi(key.substr(0, 2));
  if (!ALL_TEETH.contains(tooth)) return std::nullopt;
  return tooth;
}

// Allows only one or two digits, so mobility keys like "7" or "16" pass and "016" does not.
bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 2 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Halves go to the even number, as a clinician's chart software rounds.
std::int64_t round_half_even(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }

// A blank arch is stored as "full". An unrecognised probing key throws, but blank depths are
// skipped and counted nowhere. Teeth are collected only from sites that have a depth.
CleanedForm perio(const json::object& d) {
  CleanedForm out;
  auto arch = one("Arch", field(d, "arch"), {"upper", "lower", "full"});
  out.data["arch"] = arch.get_string().empty() ? json::value("full") : arch;

  json::object pd;
  std::set<int> teeth;
  std::int64_t ge4 = 0, ge6 = 0;
  if (const auto& v = field(d, "pd"); v.is_object())
    for (const auto& [k, depth] : v.get_object()) {
      const std::string key(k);
      const auto tooth = probing_tooth(key);
      if (!tooth) throw ExamError("Probing site '" + key + "' is not recognised");
      auto n = number("Probing depth", depth, 0, 15);
      if (n.is_string()) continue;
      const double x = n.is_int64() ? static_cast<double>(n.get_int64()) : n.get_double();
      // ge4 and ge6 count sites at 4 mm or more and at 6 mm or more.
      ge4 += x >= 4;
      ge6 += x >= 6;
      teeth.insert(*tooth);
      pd[key] = std::move(n);
    }
  json::object bop;
  std::int64_t bleeding_probed = 0;
  if (const auto& v = field(d, "bop"); v.is_object())
    for (const auto& [k, flag] : v.get_object()) {
      const std::string key(k);
      // Bad keys and false flags are skipped silently rather than thrown.
      if (!probing_tooth(key) || !truthy(flag)) continue;
      bop[key] = true;
      // Only bleeding sites that also have a depth count towards bop_pct, which is why the depths
      // are read first.
      bleeding_probed += pd.contains(key);
    }
  json::object mobility;
  if (const auto& v = field(d, "mobility"); v.is_object())
    for (const auto& [k, grade] : v.get_object()) {
      const std::string key(k);
      // Mobility keys that are not a known tooth are skipped silently, and a blank grade is not
      // stored.
      if (!all_digits(key) || !ALL_TEETH.contains(std::stoi(key))) continue;
      auto n = number("Mobility", grade, 0, 3);
      if (!n.is_string()) mobility[key] = std::move(n);
    }
  const auto sites = static_cast<std::int64_t>(pd.size());
  // With no probed sites the percentage is 0 rather than a division by zero. Under the default
  // rounding mode, 1 of 8 (12.5) gives 12 and 3 of 8 (37.5) gives 38.
  const std::int64_t bop_pct =
      sites == 0 ? 0 : round_half_even(100.0 * static_cast<double>(bleeding_probed) / sites);
  out.data["pd"] = std::move(pd);
  out.data["bop"] = std::move(bop);
  out.data["mobility"] = std::move(mobility);
  out.data["stats"] =
      json::object{{"sites", sites}, {"ge4", ge4}, {"ge6", ge6}, {"bop_pct", bop_pct}};
  // The set yields the teeth ascending and unique.
  out.teeth.assign(teeth.begin(), teeth.end());
  return out;
}

// Surgical records need at least one tooth, a Yes or No for sutures, and a procedure. Suture
// details are read only when the answer is Yes.
CleanedForm surg(const json::object& d) {
  CleanedForm out;
  out.teeth = parse_teeth(field(d, "tooth"));
  if (out.teeth.empty()) throw ExamError("Surgical record: which tooth?");
  out.data["tooth"] = join_teeth(out.teeth);
  const auto sutures = one("Sutures", field(d, "sutures"), YN, true);
  out.data["sutures"] = sutures;
  out.data["type"] = one("Procedure", field(d, "type"), options("surg", "types"), true);
  out.data["anaesthesia"] =
      many("Anaesthesia", field(d, "anaesthesia"), options("surg", "anaesthesia"));
  out.data["haemostasis"] =
      many("Bleeding control", field(d, "haemostasis"), options("surg", "haemostasis"));
  out.data["postop"] = many("Post-op instructions", field(d, "postop"), options("surg", "postop"));
  if (sutures.get_string() != "Yes") return out;
  const auto kind =
      one("Suture type", field(d, "suture_kind"), {"Absorbable", "Non-absorbable"}, true);
  out.data["suture_kind"] = kind;
  // The suture-material lists are keyed by suture kind, so the chosen kind picks which materials
  // are valid.
  const auto& materials = field(FORMS.at("surg").option_lists, "suture_materials").get_object();
  out.data["suture_material"] = one("Suture material", field(d, "suture_material"),
                                    options_of(materials.at(kind.get_string())));
  // The suture count may be blank and is then stored as "".
  out.data["suture_count"] = number("Number of sutures", field(d, "suture_count"), 1, 30);
  // A removal day applies only to non-absorbable sutures, and a blank day defaults to 7.
  if (kind.get_string() == "Non-absorbable") {
    auto day = number("Removal day", field(d, "removal_day"), 1, 30);
    out.data["removal_day"] = day.is_string() ? json::value(7) : day;
  }
  return out;
}

// The tooth and the day may be blank. The complication name is required and selects the protocol.
CleanedForm complication(const json::object& d, const Protocols& protocols) {
  CleanedForm out;
  out.teeth = parse_teeth(field(d, "tooth"));
  out.data["tooth"] = join_teeth(out.teeth);
  const auto name =
      one("Complication", field(d, "complication"), options("surg", "complications"), true);
  out.data["complication"] = name;
  out.data["day"] = number("Day after extraction", field(d, "day"), 0, 60);
  // The steps as the protocol stood today: a later change to it leaves this record alone.
  const auto found = protocols.find(std::string(name.get_string()));
  // A complication with no protocol gets no steps, so every ticked step is dropped.
  const std::vector<std::string> steps =
      found == protocols.end() ? std::vector<std::string>{} : found->second;
  json::array stored, done;
  for (const auto& s : steps) stored.emplace_back(s);
  // Only ticks that match a stored step are kept, in the order they were submitted.
  if (const auto& ticked = field(d, "done"); ticked.is_array())
    for (const auto& t : ticked.get_array())
      if (t.is_string() && std::find(steps.begin(), steps.end(), t.get_string()) != steps.end())
        done.push_back(t);
  out.data["steps"] = std::move(stored);
  out.data["done"] = std::move(done);
  return out;
}

// Every field is optional. The broken-bracket teeth become the form's teeth.
CleanedForm ortho(const json::object& d) {
  CleanedForm out;
  out.data["stage"] = one("Stage", field(d, "stage"), options("ortho", "stages"));
  out.data["wire_upper"] = one("Upper wire", field(d, "wire_upper"), options("ortho", "wires"));
  out.data["wire_lower"] = one("Lower wire", field(d, "wire_lower"), options("ortho", "wires"));
  out.data["auxiliaries"] =
      many("Auxiliaries", field(d, "auxiliaries"), options("ortho", "auxiliaries"));
  out.data["achieved"] = many("Achieved", field(d, "achieved"), options("ortho", "achieved"));
  out.data["complications"] =
      many("Complications", field(d, "complications"), options("ortho", "complications"));
  out.data["notes"] = text(field(d, "notes"), 1000);
  out.data["next_target"] = text(field(d, "next_target"), 300);
  out.teeth = parse_teeth(field(d, "brackets_broken"));
  // The rebonded answer is stored only when brackets are broken, and a blank answer is recorded as
  // "Yes".
  if (!out.teeth.empty()) {
    out.data["brackets_broken"] = join_teeth(out.teeth);
    auto rebonded = one("Rebonded", field(d, "rebonded"), YN);
    out.data["rebonded"] = rebonded.get_string().empty() ? json::value("Yes") : rebonded;
  }
  return out;
}

}  // namespace

// COMPLICATION_FORM is bespoke even without a FORMS entry; any other key relies on its FORMS flag.
bool is_bespoke(const std::string& form_key) {
  if (form_key == COMPLICATION_FORM) return true;
  const auto f = FORMS.find(form_key);
  return f != FORMS.end() && f->second.bespoke;
}

// Chooses the cleaner by exact key and throws for any other key.
CleanedForm clean_bespoke(const std::string& form_key, const json::object& data,
                          const Protocols& protocols) {
  if (form_key == "endo") return endo(data);
  if (form_key == "perio") return perio(data);
  if (form_key == "surg") return surg(data);
  if (form_key == "ortho") return ortho(data);
  if (form_key == COMPLICATION_FORM) return complication(data, protocols);
  throw ExamError("Unknown form '" + form_key + "'.");
}

}  // namespace vc::clinical
