/*
 * Holds the clinic's warranty terms as constant data and answers lookups over them. Four types,
 * each keyed by name and tied to treatment slugs, carry a bilingual title and summary, English
 * lists of cover, exclusions and conditions, and either a fixed term in days, a term in years, or
 * neither. Zirconia has neither and takes its years from one of two tiers. A linear search by key
 * underlies get, which returns a copy with the years filled into the summaries, and term_days,
 * which turns a type or tier into days of cover. The JSON helpers render the same tables for a
 * picker.
 */
#include "app/warranty/terms.h"

#include <algorithm>

namespace vc::warranty {

namespace json = boost::json;

// These tier years are the values a caller passes to get and term_days for zirconia: 5 gives 1825
// days of cover and 10 gives 3650.
const std::vector<ZirconiaTier> ZIRCONIA_TIERS = {
    {"zirconia_5", "Zirconia — 5 year", 5},
    {"zirconia_10", "Zirconia — 10 year (premium)", 10},
};

const char* const STATUTORY_NOTE_EN =
    "Nothing in these terms affects your rights under the Consumer Protection Act 2019 or any "
    "other law. This warranty is offered in addition to those rights, not instead of them.";

// Designated initialisers must follow WarrantyType's member order, so a new entry lists its fields
// in that order and leaves out what it lacks. Each entry sets at most one of term_days and
// term_years; only zirconia sets neither, and only its summaries hold {years}. No slug appears
// under two types, so for_treatment now yields at most one key per slug. This vector's order is
// the one for_treatment follows, while available sorts its own copy.
const std::vector<WarrantyType> WARRANTIES = {
    {.key = "zirconia",
     .applies_to = {"crowns-and-bridges", "veneers-and-smile-design"},
     .title_en = "Zirconia crown / bridge — warranty terms",
     .title_hi = "ज़िरकोनिया क्राउन / ब्रिज — वारंटी की शर्तें",
     .summary_en = "Covered against manufacturing defect for {years} years from the date of "
                   "fitting. A valid claim costs you nothing.",
     .summary_hi = "फिटिंग की तारीख़ से {years} साल तक निर्माण दोष के लिए कवर। सही दावे पर आपसे "
                   "कोई शुल्क नहीं।",
     .covered_en =
         {"Fracture or chipping of the zirconia under normal chewing.",
          "A manufacturing defect in the laboratory's work.",
          "Loss of fit or a gap at the margin that comes from how the crown was made, not from "
          "decay.",
          "A replacement includes the laboratory work, the appointment and the fitting, all at no "
          "charge to you."},
     .not_covered_en =
         {"Damage from an accident, or from biting things a tooth was never meant for (bottle "
          "caps, bones, ice, nuts in the shell): no material survives that.",
          "New decay in the tooth underneath: it comes from cleaning and diet, not from the "
          "crown.",
          "Gum disease or bone loss around the tooth: the crown cannot stop it.",
          "Grinding or clenching damage where a night guard was advised and not worn: the "
          "forces involved break even zirconia.",
          "Failure of the root canal treatment beneath the crown: that treatment has its own "
          "terms.",
          "Work that another clinic has altered or repaired: we can no longer stand behind it.",
          "A tooth we advised should be extracted or treated another way, crowned at your "
          "request: we told you it might not last."},
     .conditions_en =
         {"Come for a check-up at least once a year; the warranty lapses if the tooth has not "
          "been seen by us for more than 18 months.",
          "Wear the night guard if one was advised.",
          "Tell us about a problem within a reasonable time, rather than waiting until it gets "
          "worse."},
     .claim_en = "Call the clinic and come in. If the crown or bridge has a manufacturing defect "
                 "we have it remade with the laboratory; you pay nothing for the assessment, the "
                 "laboratory work or the fitting."},
    {.key = "implant",
     .applies_to = {"dental-implants"},
     .title_en = "Dental implant — warranty terms",
     .title_hi = "डेंटल इम्प्लांट — वारंटी की शर्तें",
     .summary_en = "The implant fixture is covered against manufacturing defect for 10 years from "
                   "placement, subject to the conditions below. A valid claim costs you nothing.",
     .summary_hi = "इम्प्लांट फ़िक्स्चर 10 साल तक निर्माण दोष के लिए कवर है, नीचे दी गई शर्तों के "
                   "साथ। सही दावे पर आपसे कोई शुल्क नहीं।",
     .covered_en = {"Fracture of the titanium implant fixture.",
                    "A manufacturing defect recognised by the implant's maker.",
                    "A replacement includes the fixture, the surgical appointment and the fitting, "
                    "all at no charge to you."},
     .not_covered_en =
         {"Failure to integrate, or later bone loss, where smoking, uncontrolled diabetes or "
          "poor cleaning contributed: these are the main causes of implant failure and are in "
          "your hands.",
          "Peri-implantitis (gum and bone infection around the implant) caused by plaque: it is "
          "prevented by cleaning, not by the implant.",
          "The crown, bridge or denture on top of the implant: it has its own terms.",
          "A loose abutment screw: it is tightened at an adjustment visit and is not a failure.",
          "Damage from an accident or a blow to the face.",
          "Changes in your general health or medication, or radiotherapy to the head and neck, "
          "after the implant was placed: these change how bone heals.",
          "An implant that has been adjusted or treated elsewhere."},
     .conditions_en =
         {"No smoking: the fixture of a smoker is not covered.", "Attend every review we book.",
          "A claim is considered only if you were reviewed by us within the previous 12 months.",
          "Keep diabetes under control, and tell us about changes in your health or medicines.",
          "Keep to the cleaning routine you were shown, including around the implant."},
     .claim_en = "Come in at once if the implant feels loose or painful. We assess the fixture "
                 "clinically and on an X-ray; if it has failed and the conditions above were met, "
                 "we replace it at no charge. Bone grafting, if a replacement needs it, is quoted "
                 "separately.",
     .note_en = "An implant is not a guarantee of a tooth for life. Implants have a real failure "
                "rate, and these terms say plainly which failures we cover and which depend on "
                "things outside our control.",
     .term_years = 10},
    {.key = "rct",
     .applies_to = {"root-canal-treatment"},
     .title_en = "Root canal treatment — warranty terms",
     .title_hi = "रूट कैनाल उपचार — वारंटी की शर्तें",
     .summary_en = "If the treatment fails because of a procedural error on our part, re-treatment "
                   "is carried out at no charge. This cover runs for one month from the date the "
                   "treatment is completed.",
     .summary_hi = "अगर हमारी प्रक्रिया संबंधी चूक से इलाज विफल होता है, तो दोबारा इलाज नि:शुल्क "
                   "किया जाएगा। यह कवर इलाज पूरा होने की तारीख़ से एक महीने तक है।",
     .covered_en = {"Re-treatment where a canal was missed, under-filled or over-filled.",
                    "Re-treatment where a separated instrument caused the failure.",
                    "The re-treatment appointment and procedure, at no charge to you."},
     .not_covered_en =
         {"A fracture of the tooth where a crown was advised and not fitted: a root-treated "
          "tooth without a crown breaks easily.",
          "New decay in the tooth: it comes from cleaning and diet.",
          "A vertical fracture of the root: it cannot be foreseen or prevented by the "
          "treatment.",
          "A tooth we advised should be extracted, treated at your request.",
          "Infection that comes from outside the tooth, such as gum disease.",
          "The crown, post or core placed afterwards: they have their own terms."},
     .conditions_en =
         {"Have the crown fitted within the time we advised.",
          "Come for the reviews we advise for this tooth.",
          "Re-treatment is decided on an X-ray and examination, not on symptoms alone."},
     .claim_en = "Call and come in. The assessment and X-ray are free. If the cause is a "
                 "procedural error, re-treatment is free. If the cause is a fracture or new decay, "
                 "we explain what we found and quote for the treatment it needs.",
     .note_en = "One month is a short term on purpose: it covers a procedural failure, which "
                "shows early on an X-ray. Some tenderness in the first days is usually healing, "
                "not failure. If you are unsure, the assessment and the X-ray cost nothing.",
     .term_days = 30},
    {.key = "filling",
     .applies_to = {"dental-fillings", "kids-dentistry"},
     .title_en = "Filling (composite / GIC) — warranty terms",
     .title_hi = "फिलिंग (कंपोजिट / जीआईसी) — वारंटी की शर्तें",
     .summary_en = "If the filling fails, it is replaced at no charge. This cover runs for one "
                   "week from the date it was placed.",
     .summary_hi = "अगर फिलिंग विफल होती है तो उसे नि:शुल्क दोबारा भरा जाएगा। यह कवर भरने की "
                   "तारीख़ से एक हफ़्ते तक है।",
     .covered_en = {"The filling falling out, breaking, or leaking at its edge.",
                    "A filling left high on the bite, noticed once the numbness has gone.",
                    "The replacement appointment and material, at no charge to you."},
     .not_covered_en =
         {"Damage from biting something hard.",
          "New decay elsewhere in the tooth: it comes from cleaning and diet.",
          "A deep filling chosen where root canal treatment was advised: the tooth may still "
          "need it.",
          "A fracture of the tooth around the filling: the tooth, not the filling, has given "
          "way.",
          "A GIC filling placed as a stated temporary measure.", "Wear over time."},
     .conditions_en = {"Tell us about a problem rather than leaving it.",
                       "The tooth has not been treated elsewhere in the meantime."},
     .claim_en = "Call and come in. We replace the filling at no charge.",
     .note_en = "One week is a short term on purpose: it covers a fault in placing the filling, "
                "which shows at once, not wear or decay that comes later.",
     .term_days = 7},
};

namespace {

// Replaces every occurrence, left to right, and resumes the search after the inserted text, so a
// replacement that itself contains the pattern is not expanded again. Example: replacing "{years}"
// with "5" in "for {years} years" gives "for 5 years". The text is taken by value, changed and
// returned.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A linear scan of WARRANTIES. The returned pointer points into that global const vector, so it
// stays valid for the whole run; nullptr means the key is unknown.
const WarrantyType* find_type(const std::string& key) {
  const auto it = std::find_if(WARRANTIES.begin(), WARRANTIES.end(),
                               [&](const WarrantyType& t) { return t.key == key; });
  return it == WARRANTIES.end() ? nullptr : &*it;
}

// Turns an unset term into a JSON null rather than leaving the key out, so each object from
// available has both term fields.
json::value or_null(const std::optional<int>& v) {
  return v ? json::value(static_cast<std::int64_t>(*v)) : json::value(nullptr);
}

}  // namespace

// Walks the types in table order and keeps each one whose applies_to holds the slug exactly. An
// unknown or empty slug gives an empty vector. Example: "kids-dentistry" gives {"filling"}.
std::vector<std::string> for_treatment(const std::string& slug) {
  std::vector<std::string> out;
  for (const auto& t : WARRANTIES)
    if (std::find(t.applies_to.begin(), t.applies_to.end(), slug) != t.applies_to.end())
      out.push_back(t.key);
  return out;
}

std::optional<WarrantyType> get(const std::string& key, std::optional<int> years) {
  const auto* type = find_type(key);
  if (!type) return std::nullopt;
  // The type is copied so that placeholder replacement never touches the shared table; every later
  // caller still gets the raw text from WARRANTIES.
  auto out = *type;
  // With years = 10, the zirconia summary reads "…for 10 years from the date of fitting…" and
  // years is set to 10. For a type without the placeholder, the summaries stay as they are but
  // years is still recorded.
  if (years) {
    out.summary_en = replaced(out.summary_en, "{years}", std::to_string(*years));
    out.summary_hi = replaced(out.summary_hi, "{years}", std::to_string(*years));
    out.years = *years;
  } else {
    // Without a tier the term is not known yet; the summary says so rather
    // than inventing a number.
    out.summary_en = replaced(out.summary_en, "{years} years", "the years of the chosen tier");
    // The Hindi summary has its own unit word after the placeholder, so its phrase is matched
    // separately.
    out.summary_hi = replaced(out.summary_hi, "{years} साल", "चुने गए टियर के सालों");
  }
  return out;
}

// Sorts pointers rather than the types, so WARRANTIES keeps the order for_treatment relies on; the
// output runs filling, implant, rct, zirconia. needs_tier is true only for the zirconia key. Unset
// terms show as null: rct gives term_days 30 and term_years null, and zirconia gives null for
// both.
json::array available() {
  std::vector<const WarrantyType*> sorted;
  for (const auto& t : WARRANTIES) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
  json::array out;
  for (const auto* t : sorted) {
    json::array applies;
    for (const auto& s : t->applies_to) applies.emplace_back(s);
    out.push_back(json::object{{"key", t->key},
                               {"title_en", t->title_en},
                               {"applies_to", std::move(applies)},
                               {"needs_tier", t->key == ZIRCONIA},
                               {"term_days", or_null(t->term_days)},
                               {"term_years", or_null(t->term_years)}});
  }
  return out;
}

// One object per tier, in table order; years is widened to int64 for the JSON value.
json::array zirconia_tiers_json() {
  json::array out;
  for (const auto& t : ZIRCONIA_TIERS)
    out.push_back(json::object{
        {"code", t.code}, {"label", t.label}, {"years", static_cast<std::int64_t>(t.years)}});
  return out;
}

// A fixed term in days wins first, so a tier passed for rct still gives 30 and for filling gives
// 7. Zirconia needs the tier: 5 years give 1825 days and no tier gives nullopt. The tier is
// multiplied as given, not matched against ZIRCONIA_TIERS. Other types fall back to term_years, so
// implant gives 3650.
std::optional<std::int64_t> term_days(const std::string& key, std::optional<int> tier_years) {
  const auto* type = find_type(key);
  if (!type) return std::nullopt;
  if (type->term_days) return *type->term_days;
  if (key == ZIRCONIA) {
    if (!tier_years) return std::nullopt;
    return static_cast<std::int64_t>(*tier_years) * 365;
  }
  if (type->term_years) return static_cast<std::int64_t>(*type->term_years) * 365;
  // Reached only for a known, non-zirconia type with neither term set; none of the current entries
  // is like that.
  return std::nullopt;
}

}  // namespace vc::warranty
