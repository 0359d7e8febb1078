/*
 * Defines the examination vocabulary (teeth, findings, habits, procedure forms, treatments, plan
 * phases, aftercare advice) and serves it as one cached JSON object through catalogue(). It also
 * parses tooth numbers, cleans generic form entries and turns stored form data into one-line
 * summaries. A generic form is a list of FieldDef. clean_generic merges the entered data over the
 * form's defaults, skips fields whose show_if is not met, and validates each remaining field by
 * its type, collecting teeth on the way. Bespoke forms carry only option lists here. summarise
 * dispatches by form key to one formatter per form, and each formatter joins its non-empty
 * segments with a middle dot.
 */
#include "app/clinical/exam_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/core/json.h"
#include "app/core/text.h"

namespace vc::clinical {

namespace json = boost::json;

// ---- teeth ----------------------------------------------------------------

const std::vector<int> PERMANENT = {18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28,
                                    48, 47, 46, 45, 44, 43, 42, 41, 31, 32, 33, 34, 35, 36, 37, 38};
// Primary teeth. Together with PERMANENT these make up ALL_TEETH, the only numbers tooth_of
// accepts.
const std::vector<int> PRIMARY = {55, 54, 53, 52, 51, 61, 62, 63, 64, 65,
                                  85, 84, 83, 82, 81, 71, 72, 73, 74, 75};
// Built during static initialisation from the two vectors defined just above in this file, so both
// are already filled.
const std::set<int> ALL_TEETH = [] {
  std::set<int> all(PERMANENT.begin(), PERMANENT.end());
  all.insert(PRIMARY.begin(), PRIMARY.end());
  return all;
}();

// ---- kinds, plans, vocabularies -------------------------------------------

const std::vector<std::string> KINDS = {"tooth", "soft", "occ", "gen"};
// YN is reused as the option list of generic "one" fields, so clean_field accepts only the exact
// texts "Yes" and "No" there.
const std::vector<std::string> PLANS = {"treat", "watch", "done"};
const std::vector<std::string> YN = {"Yes", "No"};

const std::vector<std::string> TOOTH_CONDITIONS = {
    "Caries",    "Deep caries", "Missing",  "Restored",   "RCT done",  "Crown",
    "Fractured", "Mobile",      "Impacted", "Root stump", "Attrition", "Sensitive"};
const std::vector<std::string> LESIONS = {
    "Ulcer",     "White patch",      "Red patch", "Red and white patch",
    "Lichenoid", "Blanching / OSMF", "Swelling",  "Abscess / sinus",
    "Growth"};
const std::vector<std::string> DURATIONS = {"Under 1 week", "1–2 weeks", "2–4 weeks",
                                            "Over 1 month"};
const std::vector<std::string> MOLAR_CLASSES = {"Class I", "Class II", "Class III"};
const std::vector<std::string> CROWDING = {"None", "Mild", "Moderate", "Severe"};
const std::vector<std::string> OCCLUSION_EXTRAS = {"Anterior crossbite", "Posterior crossbite",
                                                   "Open bite",          "Deep bite",
                                                   "Midline shift",      "Spacing"};
const std::vector<std::string> GENERAL_FINDINGS = {"Halitosis",
                                                   "Bruxism",
                                                   "TMJ clicking",
                                                   "Limited opening",
                                                   "Dry mouth",
                                                   "Generalised calculus",
                                                   "Generalised attrition",
                                                   "Generalised gingivitis"};
const std::vector<std::string> COMPLAINTS = {
    "Pain",        "Sensitivity", "Swelling", "Bleeding gums", "Broken tooth",      "Missing teeth",
    "Loose tooth", "Bad breath",  "Ulcer",    "Crooked teeth", "Discoloured teeth", "Check-up",
    "Cleaning",    "Follow-up"};

const std::vector<SiteGroup> SOFT_SITE_GROUPS = {
    {"Lips and cheeks",
     {"Upper lip", "Lower lip", "Commissure", "Buccal mucosa R", "Buccal mucosa L", "Vestibule"}},
    {"Tongue and floor",
     {"Tongue dorsum", "Tongue lateral R", "Tongue lateral L", "Tongue ventral", "Floor of mouth"}},
    {"Palate and gums",
     {"Hard palate", "Soft palate", "Gingiva upper", "Gingiva lower", "Retromolar R",
      "Retromolar L"}},
};
// Every site from every group plus DEFAULT_SOFT_SITE. Because it is a set, a site listed in two
// groups appears once.
const std::set<std::string> SOFT_SITES = [] {
  std::set<std::string> all{DEFAULT_SOFT_SITE};
  for (const auto& g : SOFT_SITE_GROUPS) all.insert(g.sites.begin(), g.sites.end());
  return all;
}();

// Each habit's group is "tobacco" or "oral". HABIT_KEYS and HABIT_LABEL are derived from this
// list, and the catalogue serves it in this order.
const std::vector<Habit> HABITS = {
    {"gutkha", "Gutkha", "tobacco"},
    {"khaini", "Khaini", "tobacco"},
    {"paan_areca", "Paan / areca", "tobacco"},
    {"cigarette", "Cigarette", "tobacco"},
    {"bidi", "Bidi", "tobacco"},
    {"alcohol", "Alcohol", "tobacco"},
    {"thumb_sucking", "Thumb sucking", "oral"},
    {"tongue_thrust", "Tongue thrust", "oral"},
    {"mouth_breathing", "Mouth breathing", "oral"},
    {"nail_biting", "Nail or pen biting", "oral"},
};
// Built after HABITS, which is defined just above, so the lookup sees every entry.
const std::set<std::string> HABIT_KEYS = [] {
  std::set<std::string> keys;
  for (const auto& h : HABITS) keys.insert(h.key);
  return keys;
}();
// If a key appeared twice in HABITS, the later entry's label would win, because each entry assigns
// over the last.
const std::map<std::string, std::string> HABIT_LABEL = [] {
  std::map<std::string, std::string> labels;
  for (const auto& h : HABITS) labels[h.key] = h.label;
  return labels;
}();

// ---- forms ----------------------------------------------------------------

namespace {

// Turns a literal list into a JSON array of strings, for the option lists of bespoke forms.
json::array strings(std::initializer_list<const char*> items) {
  json::array out;
  for (const char* s : items) out.emplace_back(s);
  return out;
}

// Sets key, label, type and options; the last three members start empty and are filled in by when,
// wide and hint.
FieldDef field(std::string key, std::string label, std::string type,
               std::vector<std::string> options = {}) {
  return {std::move(key), std::move(label), std::move(type), std::move(options), {}, {}, {}};
}

// Like wide and hint, this takes the FieldDef by value and returns the changed copy, so calls
// nest: wide(when(field(...), ...), 80).
FieldDef when(FieldDef f, std::string on, std::vector<std::string> in) {
  f.show_if = ShowIf{std::move(on), std::move(in)};
  return f;
}

// Width for the console's input; field_json writes it only when it is set.
FieldDef wide(FieldDef f, int width) {
  f.width = width;
  return f;
}

FieldDef hint(FieldDef f, std::string placeholder) {
  f.placeholder = std::move(placeholder);
  return f;
}

// Bespoke forms (endo, perio, surg, ortho) set only option_lists and follow; generic forms set
// defaults and fields. Each follow entry pairs a label with a number of days, e.g. "3 months" with
// 91.
std::map<std::string, FormDef> make_forms() {
  std::map<std::string, FormDef> forms;

  FormDef endo;
  endo.name = "Endodontic";
  endo.bespoke = true;
  endo.option_lists = {
      {"stages",
       strings({"Access and extirpation", "Cleaning and shaping", "Obturation", "Retreatment"})},
      {"confirm", strings({"Apex locator", "IOPA"})},
      {"irrigants", strings({"NaOCl 3%", "EDTA 17%", "CHX 2%", "Saline"})},
      {"medicaments", strings({"Calcium hydroxide", "Triple antibiotic paste", "None"})},
      {"obturation", strings({"Lateral condensation", "Warm vertical", "Single cone"})}};
  endo.follow = {{"1 week", 7}, {"2 weeks", 14}};
  forms["endo"] = std::move(endo);

  FormDef perio;
  perio.name = "Periodontal";
  perio.bespoke = true;
  // perio has no option lists, so form_json writes only its name, bespoke flag and follow list.
  perio.follow = {{"1 month", 30}, {"3 months", 91}};
  forms["perio"] = std::move(perio);

  FormDef surg;
  surg.name = "Surgery";
  surg.bespoke = true;
  // Option-list values can be any JSON: suture_materials is an object of arrays keyed by suture
  // kind, and removal_days holds numbers.
  surg.option_lists = {
      {"types",
       strings({"Simple extraction", "Surgical extraction", "Root stump removal", "Disimpaction"})},
      {"anaesthesia", strings({"IANB", "Infiltration", "Palatal / lingual"})},
      {"suture_materials",
       json::object{{"Absorbable", strings({"Vicryl 3-0", "Vicryl Rapide 4-0", "Catgut 3-0"})},
                    {"Non-absorbable", strings({"Silk 3-0", "Nylon 4-0", "Polypropylene 4-0"})}}},
      {"removal_days", json::array{5, 7, 10}},
      {"haemostasis",
       strings({"Pressure pack", "Sutures", "Gelatin sponge", "Oxidised cellulose"})},
      {"postop", strings({"Written", "Explained"})},
      {"complications", strings({"Excessive bleeding", "Dry socket", "Swelling", "Infection",
                                 "Numbness", "Limited opening"})}};
  // surg sets no follow list, so form_json writes an empty follow array for it.
  forms["surg"] = std::move(surg);

  FormDef ortho;
  ortho.name = "Orthodontic";
  ortho.bespoke = true;
  ortho.option_lists = {
      {"stages", strings({"Levelling and aligning", "Space closure", "Finishing and detailing",
                          "Retention"})},
      {"wires", strings({"0.012 NiTi", "0.014 NiTi", "0.016 NiTi", "0.018 NiTi", "0.016×0.022 NiTi",
                         "0.017×0.025 NiTi", "0.019×0.025 SS", "No change"})},
      {"auxiliaries", strings({"Class II elastics", "Class III elastics", "Box elastics",
                               "Power chain", "Open coil spring", "Ligature tie-back", "TPA"})},
      {"achieved", strings({"Teeth levelled", "Crowding resolved", "Space closed",
                            "Overjet reduced", "Midline corrected", "Bite opened"})},
      {"complications", strings({"Ulcer from wire or bracket", "Poking wire end", "Pain",
                                 "Poor oral hygiene", "White spot lesions", "Elastics not worn"})}};
  ortho.follow = {{"3 weeks", 21}, {"4 weeks", 28}, {"6 weeks", 42}};
  forms["ortho"] = std::move(ortho);

  // With nothing entered, clean_generic still stores these defaults, e.g. material Composite and
  // isolation Rubber dam. shade shows only while material is Composite, and liner only while depth
  // is "Deep, near pulp".
  FormDef rest;
  rest.name = "Restoration";
  rest.defaults = {{"surfaces", json::array{}}, {"material", "Composite"},   {"depth", "Moderate"},
                   {"liner", json::array{}},    {"isolation", "Rubber dam"}, {"la", "None"}};
  rest.fields = {
      field("tooth", "Tooth", "tooth"),
      field("surfaces", "Surfaces", "many", {"M", "O", "D", "B", "L / P", "Incisal"}),
      field("material", "Material", "one", {"Composite", "GIC", "RMGIC", "Amalgam", "Temporary"}),
      wide(when(field("shade", "Shade", "text"), "material", {"Composite"}), 80),
      field("depth", "Cavity depth", "one", {"Shallow", "Moderate", "Deep, near pulp"}),
      when(field("liner", "Liner / base", "many",
                 {"Calcium hydroxide", "MTA / TheraCal", "GIC base"}),
           "depth", {"Deep, near pulp"}),
      field("isolation", "Isolation", "one", {"Rubber dam", "Cotton rolls"}),
      field("la", "Anaesthesia", "one", {"None", "Infiltration", "IANB"}),
  };
  rest.warranty_key = "filling";
  rest.follow = {{"1 week", 7}, {"1 month", 30}};
  rest.follow_label = "Review visit (optional)";
  forms["rest"] = std::move(rest);

  // Shared by the show_if of impression and lab, so both appear together.
  const std::vector<std::string> impression_stage = {"Impression / scan"};
  FormDef crown;
  crown.name = "Crown & bridge";
  // units defaults to the text "1". The num check reads it through as_number and stores it as the
  // integer 1.
  crown.defaults = {{"stage", "Impression / scan"},     {"type", "Zirconia"}, {"units", "1"},
                    {"impression", "Putty-wash (PVS)"}, {"temp", "Yes"},      {"cement", "RMGIC"},
                    {"checks", json::array{}}};
  crown.fields = {
      hint(field("teeth", "Teeth", "teeth"), "e.g. 45, 46, 47"),
      field("stage", "Today", "one",
            {"Tooth preparation", "Impression / scan", "Try-in", "Cementation"}),
      field("type", "Type", "one", {"PFM", "Zirconia", "E.max", "Full metal"}),
      wide(field("units", "Units", "num"), 72),
      wide(field("shade", "Shade", "text"), 80),
      when(field("impression", "Impression", "one",
                 {"Putty-wash (PVS)", "Alginate", "Intraoral scan"}),
           "stage", impression_stage),
      wide(when(hint(field("lab", "Lab", "text"), "Lab name"), "stage", impression_stage), 200),
      when(field("temp", "Temporary crown placed", "one", YN), "stage",
           {"Tooth preparation", "Impression / scan", "Try-in"}),
      when(field("cement", "Cement", "one", {"GIC", "RMGIC", "Resin cement", "Temporary cement"}),
           "stage", {"Cementation"}),
      when(field("checks", "Checked", "many",
                 {"Margins", "Contacts", "Occlusion", "Shade approved by patient"}),
           "stage", {"Try-in", "Cementation"}),
  };
  // warranty_key is passed through to the catalogue answer only when set. Here crown uses
  // "zirconia", while rest and paedo share "filling".
  crown.warranty_key = "zirconia";
  crown.follow = {{"5 days", 5}, {"7 days", 7}, {"10 days", 10}};
  crown.follow_label = "Try-in / fit visit";
  forms["crown"] = std::move(crown);

  // placement_or_second lets isq, cover and sutures stay visible at the second stage, while the
  // remaining placement details are hidden then.
  const std::vector<std::string> placement = {"Placement"};
  const std::vector<std::string> placement_or_second = {"Placement", "Second stage"};
  FormDef implant;
  implant.name = "Implant";
  implant.defaults = {{"stage", "Placement"},   {"graft", "None"},
                      {"flap", "Flapped"},      {"loading", "Delayed"},
                      {"cover", "Cover screw"}, {"sutures", "Non-absorbable"}};
  implant.fields = {
      field("tooth", "Site", "tooth"),
      field("stage", "Today", "one",
            {"Placement", "Second stage", "Impression / scan", "Crown fitted", "Review"}),
      wide(when(hint(field("system", "System", "text"), "Brand and line"), "stage", placement),
           200),
      wide(when(field("diameter", "Diameter, mm", "num"), "stage", placement), 88),
      wide(when(field("length", "Length, mm", "num"), "stage", placement), 88),
      wide(when(field("torque", "Insertion torque, Ncm", "num"), "stage", placement), 96),
      wide(when(field("isq", "ISQ", "num"), "stage", placement_or_second), 80),
      wide(when(field("lot", "Lot / batch no.", "text"), "stage", placement), 160),
      when(field("graft", "Grafting", "one", {"None", "Bone graft", "Graft and membrane"}), "stage",
           placement),
      when(field("flap", "Flap", "one", {"Flapped", "Flapless"}), "stage", placement),
      when(field("loading", "Loading", "one", {"Delayed", "Early", "Immediate"}), "stage",
           placement),
      when(field("cover", "Left in place", "one", {"Cover screw", "Healing abutment"}), "stage",
           placement_or_second),
      when(field("sutures", "Sutures", "one", {"None", "Absorbable", "Non-absorbable"}), "stage",
           placement_or_second),
  };
  implant.warranty_key = "implant";
  implant.follow = {{"2 weeks", 14}, {"6 weeks", 42}, {"3 months", 91}, {"4 months", 122}};
  implant.follow_label = "Next stage";
  forms["implant"] = std::move(implant);

  // fit defaults to an empty array, which is_blank_value treats as blank, so no fit key is stored
  // until something is ticked.
  FormDef denture;
  denture.name = "Denture";
  denture.defaults = {{"arch", "Both"},
                      {"type", "Complete"},
                      {"stage", "Primary impression"},
                      {"fit", json::array{}}};
  denture.fields = {
      field("arch", "Arch", "one", {"Upper", "Lower", "Both"}),
      field("type", "Type", "one", {"Complete", "Acrylic partial", "Cast partial", "Flexible"}),
      field("stage", "Today", "one",
            {"Primary impression", "Final impression", "Jaw relation", "Try-in", "Insertion",
             "Review / adjustment"}),
      wide(when(field("vd", "Vertical dimension, mm", "num"), "stage", {"Jaw relation"}), 96),
      wide(when(field("mould", "Teeth mould", "text"), "stage", {"Jaw relation", "Try-in"}), 120),
      wide(when(field("shade", "Shade", "text"), "stage", {"Jaw relation", "Try-in"}), 80),
      when(field("fit", "Checked", "many",
                 {"Retention", "Stability", "Phonetics", "Occlusion",
                  "Aesthetics approved by patient"}),
           "stage", {"Try-in", "Insertion"}),
      wide(when(field("sore", "Sore spots relieved at", "text"), "stage",
                {"Insertion", "Review / adjustment"}),
           220),
  };
  denture.follow = {{"1 week", 7}, {"10 days", 10}, {"2 weeks", 14}};
  denture.follow_label = "Next stage";
  forms["denture"] = std::move(denture);

  // restore shows for both pulp therapies, while med shows only for Pulpotomy and obt only for
  // Pulpectomy.
  const std::vector<std::string> pulp_therapy = {"Pulpotomy", "Pulpectomy"};
  FormDef paedo;
  paedo.name = "Paediatric";
  paedo.defaults = {{"proc", "Pulpotomy"},  {"med", "MTA"},
                    {"obt", "Metapex"},     {"restore", "Stainless steel crown"},
                    {"la", "Infiltration"}, {"parent", "Yes"}};
  paedo.fields = {
      field("tooth", "Tooth", "tooth"),
      field("proc", "Procedure", "one",
            {"Pulpotomy", "Pulpectomy", "Stainless steel crown", "Fluoride varnish",
             "Pit and fissure sealant", "Space maintainer", "Extraction"}),
      when(field("med", "Pulpotomy agent", "one",
                 {"MTA", "Biodentine", "Ferric sulphate", "Formocresol"}),
           "proc", {"Pulpotomy"}),
      when(field("obt", "Obturation", "one", {"Metapex", "Vitapex", "ZOE"}), "proc",
           {"Pulpectomy"}),
      when(field("restore", "Restored with", "one",
                 {"Stainless steel crown", "GIC", "Composite", "Strip crown"}),
           "proc", pulp_therapy),
      field("la", "Anaesthesia", "one", {"None", "Topical only", "Infiltration", "IANB"}),
      field("frankl", "Behaviour (Frankl)", "one",
            {"1 · Definitely negative", "2 · Negative", "3 · Positive", "4 · Definitely positive"}),
      field("parent", "Parent in the room", "one", YN),
  };
  paedo.warranty_key = "filling";
  paedo.follow = {{"1 week", 7}, {"3 months", 91}, {"6 months", 182}};
  paedo.follow_label = "Review visit";
  forms["paedo"] = std::move(paedo);

  return forms;
}

}  // namespace

// build_catalogue calls .at on FORMS, CONSULTANT_FOR_FORM and ADVICE for every key listed here. A
// key added here without entries in all three makes the first catalogue() call throw
// std::out_of_range.
const std::vector<std::string> FORM_ORDER = {"endo",  "surg",    "perio",   "ortho", "rest",
                                             "crown", "implant", "denture", "paedo"};
// make_forms reads YN, which is defined earlier in this file, so it is already built when this
// runs.
const std::map<std::string, FormDef> FORMS = make_forms();

// Treatment slug (as in TREATMENTS) to the form keys it opens. Slugs not listed here, such as
// consultation, open no form.
const std::map<std::string, std::vector<std::string>> FORMS_FOR_TREATMENT = {
    {"root-canal-treatment", {"endo"}},
    {"tooth-extraction", {"surg"}},
    {"wisdom-tooth-removal", {"surg"}},
    {"teeth-cleaning-scaling", {"perio"}},
    {"gum-treatment", {"perio"}},
    {"braces-and-aligners", {"ortho"}},
    {"dental-fillings", {"rest"}},
    {"crowns-and-bridges", {"crown"}},
    {"veneers-and-smile-design", {"crown"}},
    {"dental-implants", {"implant"}},
    {"dentures", {"denture"}},
    {"kids-dentistry", {"paedo"}},
};

// Keys are finding names from TOOTH_CONDITIONS and GENERAL_FINDINGS, matched as exact text.
const std::map<std::string, std::vector<std::string>> FORMS_FOR_FINDING = {
    {"Caries", {"rest"}},
    {"Deep caries", {"rest"}},
    {"Impacted", {"surg"}},
    {"Root stump", {"surg"}},
    {"Fractured", {"surg"}},
    {"Mobile", {"perio"}},
    {"Generalised gingivitis", {"perio"}},
    {"Generalised calculus", {"perio"}},
};

// A vector keeps this order. The six names match surg's "complications" option list one to one.
const std::vector<std::pair<std::string, std::vector<std::string>>> DEFAULT_PROTOCOLS = {
    {"Excessive bleeding",
     {"Asked the patient to bite firmly on a gauze pack for 30 minutes",
      "Asked about aspirin, clopidogrel or other blood thinners",
      "Called the patient in, as bleeding had not stopped",
      "At the chair: local haemostatic agent, re-sutured if needed"}},
    {"Dry socket",
     {"Irrigated the socket with warm saline", "Placed a medicated dressing in the socket",
      "Pain control reviewed by the dentist", "Review booked in 2–3 days"}},
    {"Swelling",
     {"Checked for fever, and difficulty swallowing or opening",
      "Advised warm saline rinses after the first 24 hours",
      "Seen at the chair, as swelling was increasing"}},
    {"Infection",
     {"Examined at the chair", "Drained the collection, if present",
      "Medication as decided by the dentist"}},
    {"Numbness",
     {"Recorded the area and extent of numbness",
      "Review booked at 2 weeks; refer if it persists"}},
    {"Limited opening",
     {"Advised warm compresses and gentle opening exercises",
      "Review booked if not improving in a week"}},
};

const std::vector<std::string> DEFAULT_CONSULTANT_ROLES = {
    "Visiting oral surgeon",   "Visiting orthodontist", "Visiting periodontist",
    "Visiting prosthodontist", "Visiting pedodontist",  "Visiting endodontist"};

// Covers all nine FORM_ORDER keys, which build_catalogue requires.
const std::map<std::string, std::string> CONSULTANT_FOR_FORM = {
    {"surg", "Visiting oral surgeon"},    {"implant", "Visiting oral surgeon"},
    {"ortho", "Visiting orthodontist"},   {"perio", "Visiting periodontist"},
    {"crown", "Visiting prosthodontist"}, {"denture", "Visiting prosthodontist"},
    {"paedo", "Visiting pedodontist"},    {"endo", "Visiting endodontist"},
    {"rest", "Visiting endodontist"},
};

// ---- treatment plan -------------------------------------------------------

const std::vector<Phase> PHASES = {
    {1, "Urgent", "Pain, swelling, infection"},
    {2, "Disease control", "Caries, gums, extractions"},
    {3, "Restore", "Root canals, crowns, fillings"},
    {4, "Replace and align", "Implants, bridges, dentures, braces"},
    {5, "Maintain", "Cleaning, review, recall"},
};
// The n values of PHASES, for membership tests.
const std::set<int> PHASE_NUMBERS = {1, 2, 3, 4, 5};

// The display order of treatments in the catalogue. TREATMENT_SLUGS and TREATMENT_LABEL are
// derived from it.
const std::vector<std::pair<std::string, std::string>> TREATMENTS = {
    {"consultation", "Consultation / review"},
    {"teeth-cleaning-scaling", "Cleaning & scaling"},
    {"dental-fillings", "Filling"},
    {"root-canal-treatment", "Root canal"},
    {"crowns-and-bridges", "Crown / bridge"},
    {"tooth-extraction", "Extraction"},
    {"wisdom-tooth-removal", "Wisdom tooth surgery"},
    {"gum-treatment", "Gum treatment"},
    {"dental-implants", "Implant"},
    {"dentures", "Denture"},
    {"braces-and-aligners", "Braces / aligners"},
    {"veneers-and-smile-design", "Veneer / smile design"},
    {"teeth-whitening", "Whitening"},
    {"kids-dentistry", "Children's treatment"},
    {"dental-x-ray-opg", "X-ray / OPG"},
    {"emergency-dental-care", "Emergency care"},
};
const std::set<std::string> TREATMENT_SLUGS = [] {
  std::set<std::string> slugs;
  for (const auto& [slug, label] : TREATMENTS) slugs.insert(slug);
  return slugs;
}();
const std::map<std::string, std::string> TREATMENT_LABEL = [] {
  std::map<std::string, std::string> labels;
  for (const auto& [slug, label] : TREATMENTS) labels[slug] = label;
  return labels;
}();

// Finding to (treatment slug, plan phase). suggest consults this first, whatever the finding's
// kind.
const std::map<std::string, std::pair<std::string, int>> SUGGEST = {
    {"Caries", {"dental-fillings", 2}},
    {"Deep caries", {"root-canal-treatment", 3}},
    {"Missing", {"dental-implants", 4}},
    {"Fractured", {"crowns-and-bridges", 3}},
    {"Root stump", {"tooth-extraction", 2}},
    {"Impacted", {"wisdom-tooth-removal", 2}},
    {"Mobile", {"gum-treatment", 2}},
    {"Sensitive", {"dental-fillings", 2}},
    {"Attrition", {"crowns-and-bridges", 3}},
    {"RCT done", {"crowns-and-bridges", 3}},
    {"Generalised calculus", {"teeth-cleaning-scaling", 2}},
    {"Generalised gingivitis", {"teeth-cleaning-scaling", 2}},
    {"Abscess / sinus", {"root-canal-treatment", 1}},
    {"Swelling", {"emergency-dental-care", 1}},
};

// One entry for each FORM_ORDER key, since build_catalogue reads it with .at.
const std::map<std::string, std::string> ADVICE = {
    {"endo",
     "Avoid chewing hard food on the treated side until the crown is fitted. Mild soreness for "
     "2–3 days is expected."},
    {"surg",
     "Bite on the gauze for 45 minutes. No spitting, rinsing or straws today; no smoking for 3 "
     "days. Soft, cool food."},
    {"perio",
     "Brush twice a day with a soft brush and use the mouthwash as prescribed. Some sensitivity "
     "for a week is normal."},
    {"rest",
     "Wait 2 hours before eating if numb. Avoid very hard or sticky food on the new filling for "
     "24 hours."},
    {"crown",
     "Avoid sticky food on the temporary crown and floss by sliding the thread out, not lifting "
     "it."},
    {"implant",
     "Cold compress today, soft food for a week, no smoking. Do not chew on the implant side "
     "until reviewed."},
    {"denture",
     "Take the denture out at night and clean it with a brush. Sore spots in the first week are "
     "adjusted at review."},
    {"ortho",
     "Avoid hard and sticky food. Use wax on any wire that pokes. Brush carefully around each "
     "bracket."},
    {"paedo",
     "Nothing to eat for an hour. Watch that the child does not bite the numb lip or cheek."},
};

// ---- the catalogue answer -------------------------------------------------

namespace {

// Works for any range whose items boost::json can store, such as vector<int>, vector<string> or
// set<string>.
template <class Range>
json::array to_array(const Range& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// A field with no options writes no "options" key.
json::object field_json(const FieldDef& f) {
  // Keys without a value are left out, not written as null.
  json::object out{{"key", f.key}, {"label", f.label}, {"type", f.type}};
  if (!f.options.empty()) out["options"] = to_array(f.options);
  if (f.show_if)
    out["show_if"] = json::object{{"field", f.show_if->field}, {"in", to_array(f.show_if->in)}};
  if (f.width) out["width"] = *f.width;
  if (f.placeholder) out["placeholder"] = *f.placeholder;
  return out;
}

// For a bespoke form each option list becomes its own top-level key beside name and bespoke, and
// defaults and fields are not written. Generic forms write defaults and fields instead. follow
// becomes an array of [label, days] pairs, e.g. ["1 week", 7].
json::object form_json(const FormDef& form) {
  json::object out{{"name", form.name}, {"bespoke", form.bespoke}};
  if (form.bespoke) {
    for (const auto& [key, list] : form.option_lists) out[key] = list;
  } else {
    out["defaults"] = form.defaults;
    json::array fields;
    for (const auto& f : form.fields) fields.push_back(field_json(f));
    out["fields"] = std::move(fields);
  }
  if (form.warranty_key) out["warranty_key"] = *form.warranty_key;
  json::array follow;
  for (const auto& [label, days] : form.follow) follow.push_back(json::array{label, days});
  out["follow"] = std::move(follow);
  if (form.follow_label) out["follow_label"] = *form.follow_label;
  return out;
}

// Per-form maps are filled by walking FORM_ORDER, so their keys appear in that order. Vectors are
// written in their own order.
json::object build_catalogue() {
  json::array groups;
  for (const auto& g : SOFT_SITE_GROUPS)
    groups.push_back(json::object{{"name", g.name}, {"sites", to_array(g.sites)}});
  json::array habits;
  for (const auto& h : HABITS)
    habits.push_back(json::object{{"key", h.key}, {"label", h.label}, {"group", h.group}});
  json::object forms;
  for (const auto& key : FORM_ORDER) forms[key] = form_json(FORMS.at(key));
  json::object consultant_for_form;
  for (const auto& key : FORM_ORDER) consultant_for_form[key] = CONSULTANT_FOR_FORM.at(key);
  json::array phases;
  for (const auto& p : PHASES)
    phases.push_back(json::object{{"n", p.n}, {"name", p.name}, {"hint", p.hint}});
  json::array treatments;
  for (const auto& [slug, label] : TREATMENTS)
    treatments.push_back(json::object{{"slug", slug}, {"label", label}});
  json::object advice;
  for (const auto& key : FORM_ORDER) advice[key] = ADVICE.at(key);

  return {{"permanent", to_array(PERMANENT)},
          {"primary", to_array(PRIMARY)},
          {"tooth_conditions", to_array(TOOTH_CONDITIONS)},
          {"soft_site_groups", std::move(groups)},
          {"lesions", to_array(LESIONS)},
          {"durations", to_array(DURATIONS)},
          {"molar_classes", to_array(MOLAR_CLASSES)},
          {"crowding", to_array(CROWDING)},
          {"occlusion_extras", to_array(OCCLUSION_EXTRAS)},
          {"general", to_array(GENERAL_FINDINGS)},
          {"habits", std::move(habits)},
          {"forms", std::move(forms)},
          {"form_order", to_array(FORM_ORDER)},
          {"default_consultant_roles", to_array(DEFAULT_CONSULTANT_ROLES)},
          {"consultant_for_form", std::move(consultant_for_form)},
          {"phases", std::move(phases)},
          {"treatments", std::move(treatments)},
          {"complaints", to_array(COMPLAINTS)},
          {"advice", std::move(advice)}};
}

}  // namespace

// Built on the first call through a function-local static and kept for the life of the program.
// Every caller gets a reference to the same object.
const json::object& catalogue() {
  static const json::object answer = build_catalogue();
  return answer;
}

// ---- teeth ----------------------------------------------------------------

namespace {

// A number as a person writes it: 45, 4.5, 12 (not 12.0).
std::string number_text(double d) {
  // The 1e15 bound keeps the cast to long long in range. Other values, including NaN and infinity,
  // fall through to fmt's shortest form, e.g. 4.5 gives "4.5".
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
    return fmt::format("{}", static_cast<long long>(d));
  return fmt::format("{}", d);
}

// A JSON value as its plain text: strings unquoted, numbers shortest.
std::string plain_text(const json::value& v) {
  // Booleans, arrays and objects fall through to core::serialize.
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_:
      return number_text(v.get_double());
    case json::kind::null:
      return "";
    default:
      return core::serialize(v);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The 9-digit cap keeps atoi within int range. Leading zeros pass, so "045" reads as 45. Any text
// that is not all digits, or a number that is not in ALL_TEETH (e.g. "99"), throws.
int tooth_of(const std::string& item) {
  const bool digits =
      !item.empty() && item.size() <= 9 && std::all_of(item.begin(), item.end(), is_digit);
  if (digits) {
    const int n = std::atoi(item.c_str());
    if (ALL_TEETH.contains(n)) return n;
  }
  throw ExamError(item + " is not an FDI tooth number");
}

}  // namespace

// Null gives no teeth. Each array element must be a whole tooth number, e.g. [45, "46"], because
// elements are not split into digit pairs. Any other value is read as text and scanned for digit
// pairs, so the number 45 reads as 45 but 4.5 reads as "4.5" with no pair and throws. Repeated
// teeth are dropped, keeping the first order, so "46 45 46" gives 46, 45.
std::vector<int> parse_teeth(const json::value& value) {
  std::vector<std::string> items;
  if (value.is_null()) return {};
  if (value.is_array()) {
    for (const auto& element : value.get_array()) items.push_back(plain_text(element));
  } else {
    const std::string text = plain_text(value);
    // Pairs of digits, left to right without overlap: "45, 46 47" and "4546"
    // both read as teeth, "123" as 12 only.
    for (std::size_t i = 0; i + 1 < text.size();) {
      if (is_digit(text[i]) && is_digit(text[i + 1])) {
        items.push_back(text.substr(i, 2));
        i += 2;
      } else {
        ++i;
      }
    }
    // Only whitespace means no teeth. Any other text without a digit pair, e.g. "4", throws.
    if (items.empty()) {
      if (core::trim(text).empty()) return {};
      throw ExamError("'" + text + "' is not a tooth number");
    }
  }
  std::vector<int> teeth;
  for (const auto& item : items) {
    const int tooth = tooth_of(item);
    if (std::find(teeth.begin(), teeth.end(), tooth) == teeth.end()) teeth.push_back(tooth);
  }
  return teeth;
}

// ---- generic forms --------------------------------------------------------

bool shown(const FieldDef& field, const json::object& values) {
  if (!field.show_if) return true;
  const auto* v = values.if_contains(field.show_if->field);
  if (!v || !v->is_string()) return false;
  const auto& in = field.show_if->in;
  return std::find(in.begin(), in.end(), std::string(v->get_string())) != in.end();
}

namespace {

// Null, "" and [] count as blank; an empty object does not.
bool is_blank_value(const json::value& v) {
  return v.is_null() || (v.is_string() && v.get_string().empty()) ||
         (v.is_array() && v.get_array().empty());
}

// Example: {45, 46} gives "45, 46".
std::string join_teeth(const std::vector<int>& teeth) {
  std::string out;
  for (int t : teeth) out += (out.empty() ? "" : ", ") + std::to_string(t);
  return out;
}

// Accepts JSON numbers, or a string that strtod reads entirely once trimmed: " 7 " gives 7, while
// "12mm" or "" gives nullopt. Texts such as "inf" parse here, and the num check then rejects them
// as not finite.
std::optional<double> as_number(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  if (!v.is_string()) return std::nullopt;
  const std::string text(core::trim(std::string_view(v.get_string())));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

// The teeth parameter is written only for tooth and teeth fields. Every failure throws ExamError
// with the field's label in front of the message.
json::value clean_field(const FieldDef& f, const json::value& value, std::vector<int>& teeth) {
  const auto has = [&f](const json::value& v) {
    if (!v.is_string()) return false;
    const std::string s(v.get_string());
    return std::find(f.options.begin(), f.options.end(), s) != f.options.end();
  };
  // A "tooth" field allows a single tooth. The stored value is the teeth joined as text in entry
  // order. A value that parses to no teeth, such as "  ", returns null, and the caller then stores
  // nothing.
  if (f.type == "tooth" || f.type == "teeth") {
    auto parsed = parse_teeth(value);
    if (f.type == "tooth" && parsed.size() > 1) throw ExamError(f.label + ": one tooth only");
    teeth = parsed;
    if (parsed.empty()) return nullptr;
    return json::string(join_teeth(parsed));
  }
  // The value must be a string equal to one of the options; it is returned unchanged.
  if (f.type == "one") {
    if (!has(value))
      throw ExamError(f.label + ": '" + plain_text(value) + "' is not one of the choices");
    return value;
  }
  // Rejects a non-array or any item that is not an option text. Example: ticked ["D", "M", "D"]
  // with options M, O, D is stored as ["M", "D"].
  if (f.type == "many") {
    if (!value.is_array()) throw ExamError(f.label + ": unknown choice");
    for (const auto& item : value.get_array())
      if (!has(item)) throw ExamError(f.label + ": unknown choice");
    // Stored in the options' order, each once, whatever order they were ticked in.
    json::array chosen;
    for (const auto& option : f.options)
      for (const auto& item : value.get_array())
        if (item.get_string() == option) {
          chosen.emplace_back(option);
          break;
        }
    return chosen;
  }
  // Booleans are rejected even though they are not strings. Accepted values run from 0 to 1000
  // inclusive. Whole values are stored as integers and others as doubles, so "4.0" gives 4 and
  // "3.5" gives 3.5.
  if (f.type == "num") {
    const auto n = value.is_bool() ? std::nullopt : as_number(value);
    if (!n || !std::isfinite(*n)) throw ExamError(f.label + ": a number please");
    if (*n < 0 || *n > 1000) throw ExamError(f.label + ": " + number_text(*n) + " is out of range");
    if (*n == std::floor(*n)) return static_cast<std::int64_t>(*n);
    return *n;
  }
  // "text"
  return json::string(core::first_chars(plain_text(value), 200));
}

}  // namespace

// An unknown or bespoke form key throws. Null and "" in the data do not override the defaults, so
// clearing material still stores Composite. Keys that are not fields are merged but never copied
// out. Fields are checked in declared order, and the first bad one throws.
CleanedForm clean_generic(const std::string& form_key, const json::object& data) {
  const auto found = FORMS.find(form_key);
  if (found == FORMS.end() || found->second.bespoke)
    throw ExamError("'" + form_key + "' is not a form with fields");
  const auto& form = found->second;

  // show_if is judged on the merged values, so a default can open a field: crown's default stage
  // "Impression / scan" shows impression and lab.
  json::object merged = form.defaults;
  for (const auto& [key, value] : data)
    if (!value.is_null() && !(value.is_string() && value.get_string().empty())) merged[key] = value;

  CleanedForm out;
  for (const auto& f : form.fields) {
    if (!shown(f, merged)) continue;
    const auto* value = merged.if_contains(f.key);
    if (!value || is_blank_value(*value)) continue;
    std::vector<int> teeth;
    auto cleaned = clean_field(f, *value, teeth);
    // out.teeth comes from the last tooth or teeth field that is shown and has a value. If no such
    // field has a value, out.teeth stays as built.
    if (f.type == "tooth" || f.type == "teeth") out.teeth = std::move(teeth);
    if (!cleaned.is_null()) out.data[f.key] = std::move(cleaned);
  }
  return out;
}

// ---- suggestions ----------------------------------------------------------

std::pair<std::string, int> suggest(const std::string& kind, const std::string& condition,
                                    const std::string& wording) {
  // Example: kind "tooth" with condition "Sensitive" gives dental-fillings at phase 2, whatever
  // the wording says.
  if (auto it = SUGGEST.find(condition); it != SUGGEST.end()) return it->second;
  // The fallback checks the lower-cased wording for substrings. A soft finding mentioning abscess
  // or swelling goes to emergency care at phase 1, an occ finding always goes to braces at phase
  // 4, and any other kind mentioning "pain" goes to emergency care. Everything else gets a phase 2
  // consultation.
  const auto words = core::ascii_lower(wording);
  const auto says = [&words](const char* w) { return words.find(w) != std::string::npos; };
  if (kind == "soft") {
    if (says("abscess") || says("swelling")) return {"emergency-dental-care", 1};
    return {"consultation", 2};
  }
  if (kind == "occ") return {"braces-and-aligners", 4};
  if (says("pain")) return {"emergency-dental-care", 1};
  return {"consultation", 2};
}

// ---- summaries ------------------------------------------------------------

namespace {

constexpr const char* DOT = " · ";

const json::value* get(const json::object& o, std::string_view key) { return o.if_contains(key); }

// Missing, null and empty strings, arrays and objects are not given. Any number or boolean is
// given, including 0 and false.
bool given(const json::value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get_string().empty();
  if (v->is_array()) return !v->get_array().empty();
  if (v->is_object()) return !v->get_object().empty();
  return true;
}

// A stored value as written in a summary: numbers shortest, lists joined.
std::string text(const json::value* v) {
  if (!v) return "";
  if (v->is_array()) {
    std::string out;
    for (const auto& item : v->get_array()) out += (out.empty() ? "" : ", ") + plain_text(item);
    return out;
  }
  return plain_text(*v);
}

std::string text(const json::object& o, std::string_view key) { return text(get(o, key)); }

// The fallback is used only when the value is not given, so "" or [] also yields it.
std::string text_or(const json::object& o, std::string_view key, const char* fallback) {
  const auto* v = get(o, key);
  return given(v) ? text(v) : fallback;
}

// True only for a string equal to the wanted text exactly.
bool is(const json::object& o, std::string_view key, std::string_view wanted) {
  const auto* v = get(o, key);
  return v && v->is_string() && v->get_string() == wanted;
}

// Empty segments are dropped along with their separator, e.g. {"Obturation", "", "Warm vertical"}
// gives "Obturation · Warm vertical".
std::string joined(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments)
    if (!s.empty()) out += (out.empty() ? "" : DOT) + s;
  return out;
}

// Canals without a working length are skipped, and an unnamed canal shows "?". Example: stage
// "Cleaning and shaping", canals [{name "MB", wl 21, maf 25}, {wl 20}] and medicament "Calcium
// hydroxide" give "Cleaning and shaping · WL MB 21/25, ? 20 mm · Calcium hydroxide". At Obturation
// the medicament is left out and the obturation method is shown instead.
std::string summarise_endo(const json::object& d) {
  std::vector<std::string> seg{text(d, "stage")};
  std::string canals;
  if (const auto* list = get(d, "canals"); list && list->is_array()) {
    for (const auto& c : list->get_array()) {
      if (!c.is_object()) continue;
      const auto& canal = c.get_object();
      if (!given(get(canal, "wl"))) continue;
      std::string one = text_or(canal, "name", "?") + " " + text(canal, "wl");
      if (given(get(canal, "maf"))) one += "/" + text(canal, "maf");
      canals += (canals.empty() ? "" : ", ") + one;
    }
  }
  seg.push_back(canals.empty() ? "" : "WL " + canals + " mm");
  const bool obturation = is(d, "stage", "Obturation");
  if (!obturation && given(get(d, "medicament")) && !is(d, "medicament", "None"))
    seg.push_back(text(d, "medicament"));
  if (obturation) seg.push_back(text(d, "obturation"));
  return joined(seg);
}

// A missing or non-object stats value reads as an empty object.
std::string summarise_perio(const json::object& d) {
  static const json::object none;
  const auto* s = get(d, "stats");
  const auto& stats = s && s->is_object() ? s->get_object() : none;
  const auto count = [&stats](std::string_view key) {
    const auto* v = get(stats, key);
    return given(v) ? text(v) : std::string("0");
  };
  // sites goes through as_number, so a missing, non-numeric or zero count all give the "nothing
  // probed" text. Other counts show "0" when absent. Example: {sites 168, ge4 12, bop_pct 30}
  // gives "168 sites probed · 12 at 4 mm or more · 0 at 6 mm or more · bleeding at 30%".
  const auto sites = as_number(stats.contains("sites") ? stats.at("sites") : json::value());
  if (!sites || *sites == 0) return "Periodontal chart, nothing probed";
  return joined({count("sites") + " sites probed", count("ge4") + " at 4 mm or more",
                 count("ge6") + " at 6 mm or more", "bleeding at " + count("bop_pct") + "%"});
}

// Any sutures value other than "Yes" reads as "no sutures". The material prefers suture_material
// over suture_kind, and a removal day appears only for Non-absorbable. Example: type "Surgical
// extraction", 3 × "Silk 3-0", removal day 7 gives "Surgical extraction · 3 × Silk 3-0, removal
// day 7".
std::string summarise_surg(const json::object& d) {
  std::string sutures = "no sutures";
  if (is(d, "sutures", "Yes")) {
    const auto material =
        given(get(d, "suture_material")) ? text(d, "suture_material") : text(d, "suture_kind");
    sutures = text_or(d, "suture_count", "?") + " × " + material;
    sutures += is(d, "suture_kind", "Non-absorbable")
                   ? ", removal day " + text_or(d, "removal_day", "?")
                   : std::string(", absorbable");
  }
  return joined({text(d, "type"), sutures});
}

// Example: complication "Dry socket", day 3 and two done steps give "Dry socket, day 3 after
// extraction · done: 2 steps". A missing day shows "?".
std::string summarise_complication(const json::object& d) {
  std::string done;
  if (const auto* steps = get(d, "done");
      steps && steps->is_array() && !steps->get_array().empty()) {
    const auto n = steps->get_array().size();
    done = "done: " + std::to_string(n) + (n == 1 ? " step" : " steps");
  }
  return joined(
      {text(d, "complication") + ", day " + text_or(d, "day", "?") + " after extraction", done});
}

// The wire segment is always present, with "?" for a missing arch, e.g. "U 0.014 NiTi / L ?". The
// auxiliaries array is joined with commas.
std::string summarise_ortho(const json::object& d) {
  std::string bracket;
  if (given(get(d, "brackets_broken")))
    bracket = "bracket broken " + text(d, "brackets_broken") +
              (is(d, "rebonded", "Yes") ? ", rebonded" : ", not rebonded");
  const auto next = given(get(d, "next_target")) ? "next: " + text(d, "next_target") : "";
  return joined({"U " + text_or(d, "wire_upper", "?") + " / L " + text_or(d, "wire_lower", "?"),
                 text(d, "auxiliaries"), bracket, next});
}

// Surface letters run together with no separator, and "L / P" becomes "LP". Example: surfaces
// ["M", "O", "L / P"], Composite, shade A2, depth Moderate and liner ["Calcium hydroxide"] give
// "MOLP Composite A2 · moderate · Calcium hydroxide".
std::string summarise_rest(const json::object& d) {
  std::string first;
  if (const auto* surfaces = get(d, "surfaces"); surfaces && surfaces->is_array())
    for (const auto& s : surfaces->get_array()) {
      const auto one = plain_text(s);
      first += one == "L / P" ? "LP" : one;
    }
  if (given(get(d, "material"))) first += (first.empty() ? "" : " ") + text(d, "material");
  if (given(get(d, "shade"))) first += " " + text(d, "shade");
  return joined({first, core::ascii_lower(text(d, "depth")), text(d, "liner")});
}

// Units fall back to "1". Example: stage Cementation, 2 × Zirconia and cement RMGIC give
// "Cementation · 2 × Zirconia · RMGIC", since the impression text is empty outside its stage.
std::string summarise_crown(const json::object& d) {
  std::string units = text_or(d, "units", "1") + " × " + text(d, "type");
  if (given(get(d, "shade"))) units += ", " + text(d, "shade");
  std::string impression = text(d, "impression");
  if (given(get(d, "lab"))) impression += " → " + text(d, "lab");
  return joined({text(d, "stage"), units, impression, text(d, "cement")});
}

// Size appears only when both diameter and length are given. A "None" graft is omitted. Example:
// Placement, 4 × 10, torque 35 and Delayed loading give "Placement · 4×10 mm · 35 Ncm · delayed
// loading".
std::string summarise_implant(const json::object& d) {
  const auto size = given(get(d, "diameter")) && given(get(d, "length"))
                        ? text(d, "diameter") + "×" + text(d, "length") + " mm"
                        : "";
  const auto torque = given(get(d, "torque")) ? text(d, "torque") + " Ncm" : "";
  const auto graft =
      given(get(d, "graft")) && !is(d, "graft", "None") ? core::ascii_lower(text(d, "graft")) : "";
  const auto loading =
      given(get(d, "loading")) ? core::ascii_lower(text(d, "loading")) + " loading" : "";
  return joined({text(d, "stage"), text(d, "system"), size, torque, graft, loading});
}

std::string summarise_denture(const json::object& d) {
  // "Both" reads as "upper and lower"; any other arch is lower-cased, e.g. "Upper" gives "upper".
  const auto arch = is(d, "arch", "Both") ? "upper and lower" : core::ascii_lower(text(d, "arch"));
  const auto vd = given(get(d, "vd")) ? "VD " + text(d, "vd") + " mm" : "";
  const auto sore = given(get(d, "sore")) ? "relieved at " + text(d, "sore") : "";
  return joined(
      {text(d, "type") + " denture", arch, core::ascii_lower(text(d, "stage")), vd, sore});
}

// The agent key is med for Pulpotomy and obt for Pulpectomy, and restore is added only for these
// two. Frankl keeps only the first character of the choice, so "3 · Positive" gives "Frankl 3".
std::string summarise_paedo(const json::object& d) {
  std::string proc = text(d, "proc");
  const bool pulpotomy = is(d, "proc", "Pulpotomy");
  if (pulpotomy || is(d, "proc", "Pulpectomy")) {
    const char* agent = pulpotomy ? "med" : "obt";
    if (given(get(d, agent))) proc += " (" + text(d, agent) + ")";
    if (given(get(d, "restore"))) proc += " + " + text(d, "restore");
  }
  const auto frankl =
      given(get(d, "frankl")) ? "Frankl " + core::first_chars(text(d, "frankl"), 1) : "";
  return joined({proc, frankl});
}

}  // namespace

// Each form key maps to its own formatter. "surg_complication" is the same text as
// COMPLICATION_FORM. Any other key gives an empty summary.
std::string summarise(const std::string& form_key, const json::object& data) {
  if (form_key == "endo") return summarise_endo(data);
  if (form_key == "perio") return summarise_perio(data);
  if (form_key == "surg") return summarise_surg(data);
  if (form_key == "surg_complication") return summarise_complication(data);
  if (form_key == "ortho") return summarise_ortho(data);
  if (form_key == "rest") return summarise_rest(data);
  if (form_key == "crown") return summarise_crown(data);
  if (form_key == "implant") return summarise_implant(data);
  if (form_key == "denture") return summarise_denture(data);
  if (form_key == "paedo") return summarise_paedo(data);
  return "";
}

}  // namespace vc::clinical
