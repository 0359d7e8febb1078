/*
 * Holds the built-in drug list with its adult defaults and the adult and child default sets,
 * writes missing entries into the installation clinic's formulary table, and turns the clinic's
 * active rows into the JSON the prescription composer reads. Seeding reads the codes already
 * stored, validates the adult sets, then inserts each absent entry with its set tags serialised as
 * a JSON array; top_up_formulary wraps that in its own write unit and commits. Reading back parses
 * those tags again and attaches each code's paediatric standing from the calculator's DRUGS and
 * REFUSED tables, which use the same codes.
 */
#include "app/clinical/formulary.h"

#include "app/core/record.h"

#include <algorithm>
#include <set>

#include "app/clinical/paediatric.h"
#include "app/clinical/tables.h"
#include "app/core/ids.h"
#include "app/core/log.h"
#include "app/core/settings.h"

namespace vc::clinical {

namespace json = boost::json;

namespace {

// Groups the five dose defaults so each table row passes them as one braced list, in the order
// dose, frequency, duration, timing, route.
struct Defaults {
  std::string dose, frequency, duration, timing, route;
};

// Builds a FormularyEntry by aggregate initialisation, which is positional: arguments are moved in
// the exact order FormularyEntry declares its fields. Reordering either the struct or this list
// would swap values between same-typed strings without any compile error.
FormularyEntry entry(std::string code, int sort_order, std::string category, std::string name,
                     std::string strength, std::string form, Defaults d,
                     std::vector<std::string> sets, std::string instructions, std::string caution) {
  return {std::move(code),         sort_order,          std::move(category), std::move(name),
          std::move(strength),     std::move(form),     std::move(d.dose),   std::move(d.frequency),
          std::move(d.duration),   std::move(d.timing), std::move(d.route),  std::move(sets),
          std::move(instructions), std::move(caution)};
}

// Shared by both amoxicillin entries so their caution text stays identical.
const char* const PENICILLIN_CAUTION = "Penicillin allergy — ask before prescribing.";

}  // namespace

// Vector order is the order seed_formulary inserts missing codes; the composer's order comes from
// sort_order instead. Each code must be unique, since seeding skips any code already stored and
// the paediatric tables look rows up by it. An entry's is_default_for list is the tag set served
// to the composer, kept apart from DEFAULT_SETS.
const std::vector<FormularyEntry> FORMULARY = {
    entry("FRM-AMOXCLAV625", 10, "antibiotic", "Amoxicillin + Clavulanic acid", "625 mg", "tablet",
          {"1 tab", "1-0-1", "5 days", "after food", "oral"}, {"extraction", "rct", "abscess"}, "",
          PENICILLIN_CAUTION),
    entry("FRM-AMOX500", 11, "antibiotic", "Amoxicillin", "500 mg", "capsule",
          {"1 cap", "1-1-1", "5 days", "after food", "oral"}, {}, "", PENICILLIN_CAUTION),
    entry("FRM-METRO400", 12, "antibiotic", "Metronidazole", "400 mg", "tablet",
          {"1 tab", "1-1-1", "5 days", "after food", "oral"}, {"abscess", "pericoronitis"},
          "Do not drink alcohol during the course or for 48 hours after.",
          "No alcohol. Avoid in the first trimester of pregnancy."),
    entry("FRM-AZITHRO500", 13, "antibiotic", "Azithromycin", "500 mg", "tablet",
          {"1 tab", "1-0-0", "3 days", "before food", "oral"}, {}, "",
          "Usual choice when penicillin is not an option."),
    entry("FRM-CLINDA300", 14, "antibiotic", "Clindamycin", "300 mg", "capsule",
          {"1 cap", "1-1-1", "5 days", "after food", "oral"}, {}, "",
          "Penicillin-allergic with spreading infection. Stop and review if diarrhoea develops."),
    entry("FRM-IBUPARA", 20, "analgesic", "Ibuprofen + Paracetamol", "400 mg + 325 mg", "tablet",
          {"1 tab", "1-0-1", "3 days", "after food", "oral"}, {"extraction", "rct"}, "",
          "Avoid in peptic ulcer, asthma, kidney disease, third trimester, and on blood "
          "thinners."),
    entry("FRM-ACECLOPARA", 21, "analgesic", "Aceclofenac + Paracetamol", "100 mg + 325 mg",
          "tablet", {"1 tab", "1-0-1", "3 days", "after food", "oral"}, {}, "",
          "Same NSAID cautions as ibuprofen."),
    entry("FRM-PARA650", 22, "analgesic", "Paracetamol", "650 mg", "tablet",
          {"1 tab", "SOS", "3 days", "after food", "oral"}, {},
          "For pain. Maximum 4 tablets in 24 hours.",
          "Safest option in pregnancy and where NSAIDs are contraindicated."),
    entry("FRM-KETORO10", 23, "analgesic", "Ketorolac", "10 mg", "tablet",
          {"1 tab", "SOS", "2 days", "after food", "oral"}, {},
          "For severe pain only. Maximum 3 tablets in 24 hours.",
          "Short courses only — do not exceed 5 days. Strong NSAID cautions."),
    entry("FRM-PANTO40", 30, "gastric", "Pantoprazole", "40 mg", "tablet",
          {"1 tab", "1-0-0", "5 days", "before food", "oral"}, {"extraction", "rct"},
          "Take 30 minutes before breakfast.",
          "Pair with any NSAID course, and always where there is a history of acidity or ulcer."),
    entry("FRM-SERRATIO", 31, "adjunct", "Serratiopeptidase", "10 mg", "tablet",
          {"1 tab", "1-0-1", "3 days", "after food", "oral"}, {}, "",
          "For swelling. Avoid on blood thinners."),
    entry("FRM-TRANEX500", 32, "adjunct", "Tranexamic acid", "500 mg", "tablet",
          {"1 tab", "1-1-1", "2 days", "after food", "oral"}, {}, "",
          "Post-extraction bleeding. Avoid with a history of clots."),
    entry("FRM-CHX02", 40, "topical", "Chlorhexidine 0.2% mouthwash", "0.2%", "rinse",
          {"10 ml", "0-1-1", "7 days", "", "rinse"}, {"scaling", "rct"},
          "Rinse for 1 minute, then do not eat or drink for 30 minutes. Do not swallow. Do not "
          "use within 30 minutes of brushing.",
          "Not in the first 24 hours after an extraction. Stains teeth on prolonged use."),
    entry("FRM-METROGEL", 41, "topical", "Metronidazole + Chlorhexidine dental gel", "", "gel",
          {"Apply locally", "0-1-1", "7 days", "", "topical"}, {"scaling"},
          "Massage gently into the affected gum with a clean finger. Do not rinse for 30 "
          "minutes.",
          ""),
    entry("FRM-LIGNOGEL", 42, "topical", "Choline salicylate + Lignocaine oral gel", "", "gel",
          {"Apply locally", "SOS", "5 days", "", "topical"}, {},
          "Apply a small amount to the sore area for pain relief.", "Not for children."),
    entry("FRM-SALINE", 43, "topical", "Warm saline rinse", "", "rinse",
          {"1 glass", "0-1-1", "7 days", "", "rinse"}, {"extraction"},
          "Half a teaspoon of salt in a glass of warm water. Start from the day after treatment, "
          "not the same day.",
          ""),
    entry("FRM-CALD3", 50, "supportive", "Calcium + Vitamin D3", "500 mg + 250 IU", "tablet",
          {"1 tab", "0-0-1", "30 days", "after food", "oral"}, {}, "At night, after food.",
          "Separate from an antibiotic by two hours — calcium binds several of them and reduces "
          "how much is absorbed."),
    entry("FRM-BCOMPLEX", 51, "supportive", "Vitamin B-complex", "", "capsule",
          {"1 cap", "1-0-0", "15 days", "after food", "oral"}, {}, "",
          "Commonly given for recurrent mouth ulcers, burning mouth and angular cheilitis."),
    entry("FRM-VITC500", 52, "supportive", "Vitamin C (ascorbic acid)", "500 mg", "tablet",
          {"1 tab", "1-0-0", "15 days", "after food", "oral"}, {},
          "Chewable. Rinse with water afterwards — it is acidic and sits on the teeth.", ""),
    entry("FRM-IRONFA", 53, "supportive", "Iron + folic acid", "", "tablet",
          {"1 tab", "0-0-1", "30 days", "after food", "oral"}, {},
          "Take with something acidic — lemon water, citrus — and not with tea, milk or calcium.",
          "Stains teeth and blackens stool. Ask about a diagnosis before starting iron rather "
          "than giving it on a pale-gums impression."),
    entry("FRM-LYCOPENE", 54, "supportive", "Lycopene with antioxidants", "", "capsule",
          {"1 cap", "1-0-1", "30 days", "after food", "oral"}, {},
          "Continue for the full course. This supports the treatment; it does not replace "
          "stopping tobacco, gutkha and areca nut.",
          "Supportive therapy in oral submucous fibrosis and burning mouth. It does nothing on "
          "its own if the habit continues."),
    entry("FRM-VITE400", 55, "supportive", "Vitamin E", "400 mg", "capsule",
          {"1 cap", "1-0-0", "30 days", "after food", "oral"}, {}, "",
          "High-dose vitamin E has a mild antiplatelet effect. Ask before adding it for someone "
          "on a blood thinner or facing surgery."),
    entry("FRM-PROBIOTIC", 56, "supportive", "Probiotic (Lactobacillus and Streptococcus)", "",
          "sachet", {"1 sachet", "1-0-1", "7 days", "after food", "oral"},
          {"extraction", "abscess"},
          "Mix in water or curd. Take at least two hours apart from the antibiotic, or the "
          "antibiotic kills what the sachet is delivering.",
          "Avoid in anyone significantly immunosuppressed or with a central line."),
    entry("FRM-MVSYRUP", 60, "supportive", "Multivitamin syrup (children)", "", "syrup",
          {"5 ml", "1-0-0", "15 days", "after food", "oral"}, {},
          "5 ml once a day after food. Half that under two years.",
          "A supplement, not a treatment. Most of these are sweetened — give with a meal and not "
          "at bedtime after brushing."),
    entry("FRM-CALSYRUP", 61, "supportive", "Calcium + Vitamin D3 syrup (children)", "", "syrup",
          {"5 ml", "0-0-1", "30 days", "after food", "oral"}, {},
          "5 ml at night after food. Rinse the mouth afterwards.",
          "Sweetened. Give with a meal, never after the last brushing of the day."),
    // Added after the others, so it is inserted last on a database that lacks
    // it; its sort order still lists it after ketorolac.
    entry("FRM-IBU", 24, "analgesic", "Ibuprofen", "400 mg", "tablet",
          {"1 tab", "1-1-1", "3 days", "after food", "oral"}, {}, "After food, with a drink.",
          "Avoid in peptic ulcer, asthma set off by painkillers, kidney disease, heart failure, "
          "third trimester, and on blood thinners."),
};

// Each set name maps to codes from FORMULARY; check_default_sets throws during seeding if any code
// here is absent from the list.
const DrugSets DEFAULT_SETS = {
    {"extraction",
     {"FRM-AMOXCLAV625", "FRM-IBUPARA", "FRM-PANTO40", "FRM-SALINE", "FRM-PROBIOTIC"}},
    {"rct", {"FRM-AMOXCLAV625", "FRM-IBUPARA", "FRM-PANTO40", "FRM-CHX02"}},
    {"scaling", {"FRM-CHX02", "FRM-METROGEL"}},
    {"abscess", {"FRM-AMOXCLAV625", "FRM-METRO400", "FRM-IBUPARA", "FRM-PANTO40", "FRM-PROBIOTIC"}},
};

// Child counterparts of the adult sets, served unchanged by child_sets_json; check_default_sets
// does not read this table.
const DrugSets DEFAULT_SETS_CHILD = {
    {"extraction", {"FRM-AMOXCLAV625", "FRM-PARA650", "FRM-SALINE"}},
    {"rct", {"FRM-AMOXCLAV625", "FRM-PARA650", "FRM-CHX02"}},
    {"scaling", {"FRM-CHX02"}},
    {"abscess", {"FRM-AMOXCLAV625", "FRM-METRO400", "FRM-PARA650"}},
};

// Builds the set of built-in codes, then walks DEFAULT_SETS in order; for the first set with any
// unknown code it throws naming all of that set's unknown codes, e.g. DEFAULT_SETS['rct'] refers
// to unknown formulary code(s): FRM-X, FRM-Y. Returns normally when every code is known.
void check_default_sets() {
  std::set<std::string, std::less<>> known;
  for (const auto& e : FORMULARY) known.insert(e.code);
  for (const auto& [set, codes] : DEFAULT_SETS) {
    std::string unknown;
    for (const auto& code : codes)
      if (!known.contains(code)) unknown += (unknown.empty() ? "" : ", ") + code;
    if (!unknown.empty())
      throw FormularyError("DEFAULT_SETS['" + set +
                           "'] refers to unknown formulary code(s): " + unknown);
  }
}

// Works only on the installation scope's clinic. A code already stored there, active or not, is
// skipped, so an edited or deactivated row keeps its changes.
int seed_formulary(db::Unit& db) {
  const auto scope = db::Scope::installation();
  std::set<std::string, std::less<>> have;
  for (const auto& row :
       db.query("SELECT code FROM formulary_items WHERE clinic_id = ?", {scope.clinic_id()}))
    have.insert(row.str("code"));
  // Validated after reading the stored codes but before any insert, so a bad default set throws
  // with nothing written by this call.
  check_default_sets();
  int inserted = 0;
  for (const auto& e : FORMULARY) {
    if (have.contains(e.code)) continue;
    // Tags are stored as JSON text, e.g. ["extraction","rct","abscess"] for FRM-AMOXCLAV625, and
    // parsed back by default_for.
    json::array sets;
    for (const auto& s : e.is_default_for) sets.emplace_back(s);
    FormularyItem item;
    item.code = e.code;
    item.drug_name = e.drug_name;
    item.strength = e.strength;
    item.form = e.form;
    item.default_dose = e.default_dose;
    item.default_frequency = e.default_frequency;
    item.default_duration = e.default_duration;
    item.default_route = e.default_route;
    item.default_timing = e.default_timing;
    item.default_instructions = e.default_instructions;
    item.category = e.category;
    item.caution = e.caution;
    item.is_default_for = json::serialize(sets);
    item.sort_order = e.sort_order;
    db::insert(db, scope, formulary_items_table(), item);
    // Recorded so a code repeated later in FORMULARY would be inserted once only.
    have.insert(e.code);
    ++inserted;
  }
  // Logs only when something was inserted, so a boot with a complete table stays quiet.
  if (inserted > 0)
    log::get("vellumcrest.clinic.seed")->info("seeded {} formulary item(s)", inserted);
  return inserted;
}

// Opens a write unit, seeds, then commits; if seeding throws, commit is never reached.
int top_up_formulary(db::Store& store) {
  db::Unit db(store, db::Mode::Write);
  const int inserted = seed_formulary(db);
  db.commit();
  return inserted;
}

// Reads only the paediatric DRUGS table, not REFUSED: a code absent from DRUGS gives "", a
// fixed-dose spec gives its dose text (FRM-SALINE gives half a glass), and a weight-based spec
// with no liquids gives "".
std::string paediatric_presentation(const std::string& code) {
  const auto found = paediatric::DRUGS.find(code);
  if (found == paediatric::DRUGS.end()) return "";
  const auto& spec = found->second;
  if (!spec.weight_based) return spec.fixed_dose;
  if (spec.liquids.empty()) return "";
  // "125 mg / 5 ml" and "250 mg / 5 ml" read "125 mg or 250 mg / 5 ml syrup".
  const std::string sep = " / ";
  // Joins the part of each label before " / ", in listed order; a label without the separator
  // contributes whole.
  std::string amounts;
  for (const auto& l : spec.liquids)
    amounts += (amounts.empty() ? "" : " or ") + l.label.substr(0, l.label.find(sep));
  // The per-volume part comes from the first liquid only, so a single preparation such as
  // FRM-METRO400 reads 200 mg / 5 ml suspension.
  const auto& first = spec.liquids.front().label;
  const auto at = first.find(sep);
  const std::string per = at == std::string::npos ? "" : first.substr(at + sep.size());
  std::string phrase = amounts + sep + per + " " + spec.form;
  // Trims the spaces left when the per-volume part or the form is empty; an all-space phrase gives
  // "".
  const auto begin = phrase.find_first_not_of(' ');
  const auto end = phrase.find_last_not_of(' ');
  return begin == std::string::npos ? "" : phrase.substr(begin, end - begin + 1);
}

namespace {

// Tolerates malformed storage: unparsable text or a non-array yields an empty array, and
// non-string elements are dropped, so ["rct", 3] is served as ["rct"].
json::array default_for(const std::string& stored) {
  boost::system::error_code ec;
  auto v = json::parse(stored, ec);
  json::array out;
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.get_array())
    if (item.is_string()) out.push_back(item);
  return out;
}

}  // namespace

// Only rows with active true, ordered by sort_order, then drug_name, then id so ties come out in a
// stable order. Each row carries paediatric (its code has a calculator spec), paediatric_refused
// (the refusal text, or "") and the child presentation phrase.
json::array active_formulary(db::Unit& db, const db::Scope& scope) {
  json::array items;
  for (const auto& row : db::select(db, scope, formulary_items_table(), "active = ?",
                                    {db::val(true)}, "ORDER BY sort_order, drug_name, id")) {
    const auto f = db::from_row<FormularyItem>(row);
    const auto refused = paediatric::REFUSED.find(f.code);
    items.push_back(json::object{
        {"code", f.code},
        {"drug_name", f.drug_name},
        {"strength", f.strength},
        {"form", f.form},
        {"category", f.category},
        {"caution", f.caution},
        {"default_dose", f.default_dose},
        {"default_frequency", f.default_frequency},
        {"default_duration", f.default_duration},
        {"default_route", f.default_route},
        {"default_timing", f.default_timing},
        {"default_instructions", f.default_instructions},
        {"is_default_for", default_for(f.is_default_for)},
        {"paediatric", paediatric::DRUGS.contains(f.code)},
        {"paediatric_refused", refused == paediatric::REFUSED.end() ? "" : refused->second},
        {"paediatric_presentation", paediatric_presentation(f.code)}});
  }
  return items;
}

// boost::json::object keeps insertion order, so the sets appear as DEFAULT_SETS_CHILD lists them,
// e.g. scaling maps to ["FRM-CHX02"]; a set name repeated in the table would overwrite the earlier
// one.
json::object child_sets_json() {
  json::object out;
  for (const auto& [set, codes] : DEFAULT_SETS_CHILD) {
    json::array list;
    for (const auto& c : codes) list.emplace_back(c);
    out[set] = std::move(list);
  }
  return out;
}

}  // namespace vc::clinical
