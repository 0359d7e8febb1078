/*
 * Tests the exam catalogue functions through tables of cases: tooth parsing, the catalogue JSON,
 * the tables that name each other by string, form cleaning, summaries and suggestions. Each case
 * is compared as whole JSON values or exact strings, so a change in wording, key order or stored
 * type breaks a test. error_of turns an ExamError into its message, so refusals are checked as
 * plain text. The tests share no state and may run in any order.
 */
#include "app/clinical/exam_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vc::clinical {
namespace {

namespace json = boost::json;

// as_object throws when the parsed text is not an object, so a mistyped case literal fails the
// test with an exception instead of comparing against something else.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// Only ExamError is caught, so a case that throws any other type escapes and fails the test rather
// than passing as a refusal. The "(no error)" sentinel turns a missing refusal into a readable
// mismatch against the expected message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ExamError& e) {
    return e.what();
  }
  return "(no error)";
}

// Typed text is split on commas and spaces, and each run of digits is read two digits at a time:
// "4546" gives 45 and 46, and "123" gives 12 with the 3 dropped. Repeats keep their first place.
// Null, empty and blank input give no teeth. Arrays may mix numbers and numeric strings.
TEST(ParseTeeth, ReadsListsAndTypedTextInInputOrder) {
  struct Case {
    const char* input;  // JSON
    // Expected teeth in the order parse_teeth must return them; order is compared, not just
    // membership.
    std::vector<int> teeth;
  } cases[] = {
      {R"("45, 46 47")", {45, 46, 47}},
      {R"("46, 46")", {46}},
      {R"("4546")", {45, 46}},
      {R"("123")", {12}},  // pairs without overlap: the 3 is left over
      {R"("1234")", {12, 34}},
      {R"("47 46 45")", {47, 46, 45}},  // input order, not chart order
      {R"("55,18")", {55, 18}},         // a primary tooth is accepted for anyone
      {R"("")", {}},
      {R"("   ")", {}},
      {"null", {}},
      {R"([45, "46"])", {45, 46}},
      {R"([46, "46", 45])", {46, 45}},
      {"[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_teeth(json::parse(c.input)), c.teeth) << c.input;
}

// A fragment shorter than two digits in typed text gets the quoted "not a tooth number" message. A
// two-digit pair outside the FDI set gets "not an FDI tooth number" naming only that pair: "1290"
// pairs into 12 and 90 and names 90. Array items are checked whole and never split, so [1234] and
// "4 5" are refused as written.
TEST(ParseTeeth, RefusesWhatIsNotAnFdiTooth) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"("4")", "'4' is not a tooth number"},
      {R"("abc")", "'abc' is not a tooth number"},
      {R"("19")", "19 is not an FDI tooth number"},
      {R"("56")", "56 is not an FDI tooth number"},
      {R"("09")", "09 is not an FDI tooth number"},
      {"[1234]", "1234 is not an FDI tooth number"},
      {R"("1290")", "90 is not an FDI tooth number"},
      {R"("45, 90")", "90 is not an FDI tooth number"},
      {"[4]", "4 is not an FDI tooth number"},
      {R"(["4 5"])", "4 5 is not an FDI tooth number"},
      {"[-45]", "-45 is not an FDI tooth number"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { parse_teeth(json::parse(c.input)); }), c.message) << c.input;
}

// The catalogue's top-level keys are pinned in order, and boost::json objects keep insertion
// order, so this fixes the order the client receives. The size checks catch a table that silently
// gains or loses an entry.
TEST(Catalogue, AnswersEveryTableUnderItsKeyInOrder) {
  const auto& cat = catalogue();
  std::vector<std::string> keys;
  for (const auto& kv : cat) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "permanent", "primary", "tooth_conditions", "soft_site_groups", "lesions",
                      "durations", "molar_classes", "crowding", "occlusion_extras", "general",
                      "habits", "forms", "form_order", "default_consultant_roles",
                      "consultant_for_form", "phases", "treatments", "complaints", "advice"}));
  std::vector<std::string> forms;
  for (const auto& kv : cat.at("forms").as_object()) forms.emplace_back(kv.key());
  // The forms object must list its keys exactly as FORM_ORDER does, so it is built in that order
  // rather than in map order.
  EXPECT_EQ(forms, FORM_ORDER);

  EXPECT_EQ(ALL_TEETH.size(), 52u);
  EXPECT_EQ(SOFT_SITES.size(), 18u);
  EXPECT_TRUE(SOFT_SITES.contains("Oral mucosa"));
  EXPECT_EQ(cat.at("treatments").as_array().size(), 16u);
  // Index 5 checks the entry's position in the habits list as well as its content.
  EXPECT_EQ(cat.at("habits").as_array()[5],
            json::parse(R"({"key":"alcohol","label":"Alcohol","group":"tobacco"})"));
  // Compared byte for byte, so the dash inside this label must stay the same character.
  EXPECT_EQ(cat.at("durations").as_array()[1], "1–2 weeks");
}

// A field key with no value is left out rather than written as null. The teeth field has no
// show_if, width or options, and none of those keys appear.
TEST(Catalogue, LeavesOutFieldKeysWithoutAValue) {
  const auto& forms = catalogue().at("forms").as_object();
  EXPECT_EQ(forms.at("crown").at("fields").as_array()[0],
            json::parse(R"({"key":"teeth","label":"Teeth","type":"teeth",
                            "placeholder":"e.g. 45, 46, 47"})"));
  EXPECT_EQ(forms.at("rest").at("fields").as_array()[3],
            json::parse(R"({"key":"shade","label":"Shade","type":"text",
                            "show_if":{"field":"material","in":["Composite"]},"width":80})"));
  // Bespoke forms carry their screen's option lists instead of fields.
  const auto& surg = forms.at("surg").as_object();
  // Bespoke forms have no "fields" key. Their option lists sit at the top level of the form object
  // instead.
  EXPECT_FALSE(surg.contains("fields"));
  EXPECT_EQ(surg.at("removal_days"), json::parse("[5, 7, 10]"));
  EXPECT_EQ(surg.at("suture_materials").at("Non-absorbable").as_array()[0], "Silk 3-0");
  EXPECT_EQ(forms.at("implant").at("follow"),
            json::parse(R"([["2 weeks",14],["6 weeks",42],["3 months",91],["4 months",122]])"));
  // warranty_key appears only on forms that set it.
  EXPECT_FALSE(forms.at("denture").as_object().contains("warranty_key"));
  EXPECT_EQ(forms.at("paedo").at("warranty_key"), "filling");

  // Held in a std::function so the lambda can call itself. It walks every object value and array
  // item, so a null at any depth fails the test.
  std::function<void(const json::value&)> no_nulls = [&](const json::value& v) {
    if (v.is_null()) ADD_FAILURE() << "a null in the catalogue";
    if (v.is_object())
      for (const auto& kv : v.get_object()) no_nulls(kv.value());
    if (v.is_array())
      for (const auto& item : v.get_array()) no_nulls(item);
  };
  no_nulls(catalogue());
}

// The tables name each other by strings; a typo in one would silently hide a
// field or a suggestion.
TEST(Catalogue, TablesReferToEachOtherConsistently) {
  // Every form must appear in FORM_ORDER and have advice and a consultant role. A show_if must
  // name a field of the same form, and each value it waits for must be one of that field's
  // options. Otherwise the dependent field could never be shown.
  for (const auto& [key, form] : FORMS) {
    EXPECT_NE(std::find(FORM_ORDER.begin(), FORM_ORDER.end(), key), FORM_ORDER.end()) << key;
    EXPECT_TRUE(ADVICE.contains(key)) << key;
    EXPECT_TRUE(CONSULTANT_FOR_FORM.contains(key)) << key;
    for (const auto& f : form.fields) {
      if (!f.show_if) continue;
      const auto on = std::find_if(form.fields.begin(), form.fields.end(),
                                   [&](const FieldDef& g) { return g.key == f.show_if->field; });
      // ASSERT ends the test here, because the loop below dereferences on, which would be the end
      // iterator.
      ASSERT_NE(on, form.fields.end()) << key << "." << f.key;
      for (const auto& value : f.show_if->in)
        EXPECT_NE(std::find(on->options.begin(), on->options.end(), value), on->options.end())
            << key << "." << f.key << " shown when " << value;
    }
    // Each default must name a field of its form. Only single-choice ("one") defaults are checked
    // against the options, and as_string is reached only for those, so defaults of other types
    // need not be strings.
    for (const auto& [field_key, value] : form.defaults) {
      const auto f = std::find_if(form.fields.begin(), form.fields.end(),
                                  [&k = field_key](const FieldDef& g) { return g.key == k; });
      ASSERT_NE(f, form.fields.end()) << key << " default " << field_key;
      if (f->type != "one") continue;
      EXPECT_NE(std::find(f->options.begin(), f->options.end(), value.as_string()),
                f->options.end())
          << key << "." << field_key;
    }
  }
  // Treatment-to-form, finding-to-form and suggestion tables may only name known treatment slugs,
  // forms and phase numbers. A dangling name would hide a suggestion rather than fail.
  for (const auto& [slug, forms] : FORMS_FOR_TREATMENT) {
    EXPECT_TRUE(TREATMENT_SLUGS.contains(slug)) << slug;
    for (const auto& f : forms) EXPECT_TRUE(FORMS.contains(f)) << f;
  }
  for (const auto& [condition, forms] : FORMS_FOR_FINDING)
    for (const auto& f : forms) EXPECT_TRUE(FORMS.contains(f)) << condition;
  for (const auto& [condition, pair] : SUGGEST) {
    EXPECT_TRUE(TREATMENT_SLUGS.contains(pair.first)) << condition;
    EXPECT_TRUE(PHASE_NUMBERS.contains(pair.second)) << condition;
  }
  for (const auto& [form, role] : CONSULTANT_FOR_FORM)
    EXPECT_NE(std::find(DEFAULT_CONSULTANT_ROLES.begin(), DEFAULT_CONSULTANT_ROLES.end(), role),
              DEFAULT_CONSULTANT_ROLES.end())
        << form;
  // The surgery form's complication list and DEFAULT_PROTOCOLS are parallel lists: they must have
  // the same length and the same names at each index.
  const auto& complications = FORMS.at("surg").option_lists.at("complications").as_array();
  ASSERT_EQ(complications.size(), DEFAULT_PROTOCOLS.size());
  for (std::size_t i = 0; i < complications.size(); ++i)
    EXPECT_EQ(complications[i].as_string(), DEFAULT_PROTOCOLS[i].first);
}

// clean_generic fills absent, empty or null values from the form's defaults. It puts multi-choice
// values into option order ("D","M","O" becomes "M","O","D") and drops unknown keys. It also drops
// any field whose show_if fails: a shade for Amalgam, a liner under a moderate cavity, a lab once
// the stage has passed impression. Numeric strings become numbers, and a tooth number becomes its
// string.
TEST(CleanGeneric, AppliesDefaultsAndKeepsOnlyShownFields) {
  struct Case {
    const char* form;
    const char* data;
    const char* cleaned;
    // Teeth read from the form's tooth or teeth field; forms without one, such as denture, give
    // none.
    std::vector<int> teeth;
    const char* summary;
  } cases[] = {
      {"rest",
       R"({"tooth": "36"})",
       R"({"tooth":"36","material":"Composite","depth":"Moderate","isolation":"Rubber dam",
           "la":"None"})",
       {36},
       "Composite · moderate"},
      {"rest",
       R"({"tooth": 36, "surfaces": ["D","M","O"], "shade": "A2", "depth": "Deep, near pulp",
           "liner": ["GIC base", "Calcium hydroxide"]})",
       R"({"tooth":"36","surfaces":["M","O","D"],"material":"Composite","shade":"A2",
           "depth":"Deep, near pulp","liner":["Calcium hydroxide","GIC base"],
           "isolation":"Rubber dam","la":"None"})",
       {36},
       "MOD Composite A2 · deep, near pulp · Calcium hydroxide, GIC base"},
      // A shade for amalgam and a liner under a moderate cavity are hidden, so dropped;
      // an empty or null value leaves the default in place; unknown keys go.
      {"rest",
       R"({"tooth": "16", "material": "Amalgam", "shade": "A2", "liner": ["GIC base"],
           "depth": "", "la": null, "surfaces": ["L / P", "B"], "colour": "red"})",
       R"({"tooth":"16","surfaces":["B","L / P"],"material":"Amalgam","depth":"Moderate",
           "isolation":"Rubber dam","la":"None"})",
       {16},
       "BLP Amalgam · moderate"},
      {"crown",
       R"({"teeth": "45 46"})",
       R"j({"teeth":"45, 46","stage":"Impression / scan","type":"Zirconia","units":1,
           "impression":"Putty-wash (PVS)","temp":"Yes"})j",
       {45, 46},
       "Impression / scan · 1 × Zirconia · Putty-wash (PVS)"},
      // The lab was typed at the impression stage, then the stage moved on.
      {"crown",
       R"({"teeth": [21], "stage": "Cementation", "lab": "Smile Lab", "units": "3",
           "shade": "A1", "checks": ["Occlusion", "Margins"]})",
       R"({"teeth":"21","stage":"Cementation","type":"Zirconia","units":3,"shade":"A1",
           "cement":"RMGIC","checks":["Margins","Occlusion"]})",
       {21},
       "Cementation · 3 × Zirconia, A1 · RMGIC"},
      {"crown",
       R"({"teeth": "11", "stage": "Try-in", "lab": "Smile Lab"})",
       R"({"teeth":"11","stage":"Try-in","type":"Zirconia","units":1,"temp":"Yes"})",
       {11},
       "Try-in · 1 × Zirconia"},
      {"implant",
       R"({"tooth": "36", "stage": "Placement", "diameter": 4.5, "length": "10",
           "torque": 35})",
       R"({"tooth":"36","stage":"Placement","diameter":4.5,"length":10,"torque":35,
           "graft":"None","flap":"Flapped","loading":"Delayed","cover":"Cover screw",
           "sutures":"Non-absorbable"})",
       {36},
       "Placement · 4.5×10 mm · 35 Ncm · delayed loading"},
      {"implant",
       R"({"tooth": "46", "stage": "Second stage", "isq": 72, "graft": "Bone graft"})",
       R"({"tooth":"46","stage":"Second stage","isq":72,"cover":"Cover screw",
           "sutures":"Non-absorbable"})",
       {46},
       "Second stage"},
      {"denture",
       R"({"stage": "Jaw relation", "vd": "12.0", "arch": "Upper"})",
       R"({"arch":"Upper","type":"Complete","stage":"Jaw relation","vd":12})",
       {},
       "Complete denture · upper · jaw relation · VD 12 mm"},
      {"denture",
       R"({"stage": "Review / adjustment", "sore": "lower lingual flange"})",
       R"({"arch":"Both","type":"Complete","stage":"Review / adjustment",
           "sore":"lower lingual flange"})",
       {},
       "Complete denture · upper and lower · review / adjustment · relieved at lower lingual "
       "flange"},
      {"paedo",
       R"({"tooth": "85", "frankl": "3 · Positive"})",
       R"({"tooth":"85","proc":"Pulpotomy","med":"MTA","restore":"Stainless steel crown",
           "la":"Infiltration","frankl":"3 · Positive","parent":"Yes"})",
       {85},
       "Pulpotomy (MTA) + Stainless steel crown · Frankl 3"},
      {"paedo",
       R"({"tooth": "74", "proc": "Pulpectomy", "obt": "ZOE", "restore": "GIC"})",
       R"({"tooth":"74","proc":"Pulpectomy","obt":"ZOE","restore":"GIC",
           "la":"Infiltration","parent":"Yes"})",
       {74},
       "Pulpectomy (ZOE) + GIC"},
      {"paedo",
       R"({"tooth": "55", "proc": "Extraction", "med": "MTA", "parent": "No"})",
       R"({"tooth":"55","proc":"Extraction","la":"Infiltration","parent":"No"})",
       {55},
       "Extraction"},
  };
  // Each case's summary is built from the cleaned output, so it reflects defaults filled in (the
  // first case's "moderate" comes from a default).
  for (const auto& c : cases) {
    const auto out = clean_generic(c.form, obj(c.data));
    EXPECT_EQ(out.data, obj(c.cleaned)) << c.form << " " << c.data;
    EXPECT_EQ(out.teeth, c.teeth) << c.data;
    EXPECT_EQ(summarise(c.form, out.data), c.summary) << c.data;
  }
}

// Units accepts 0 through 1000 inclusive. Numeric strings are trimmed and parsed, and a whole
// value is stored as an integer ("12.0" and 12.0 both become 12) while a fraction stays a double.
// Booleans and arrays are refused as not numbers rather than as out of range. Each message starts
// with the field's label.
TEST(CleanGeneric, NumbersAreCheckedAndStoredAsWritten) {
  const auto units = [](json::value v) {
    json::object data{{"teeth", "11"}, {"units", std::move(v)}};
    return clean_generic("crown", data).data.at("units");
  };
  EXPECT_EQ(units(0), json::value(0));
  EXPECT_EQ(units(1000), json::value(1000));
  EXPECT_EQ(units("12.0"), json::value(12));
  // Checks the stored kind directly, since 12.0 must be stored as an integer and not only compare
  // equal to one.
  EXPECT_TRUE(units(12.0).is_int64());
  EXPECT_EQ(units(" 2.5 "), json::value(2.5));
  EXPECT_EQ(error_of([&] { units(-1); }), "Units: -1 is out of range");
  EXPECT_EQ(error_of([&] { units(1000.5); }), "Units: 1000.5 is out of range");
  EXPECT_EQ(error_of([&] { units("two"); }), "Units: a number please");
  EXPECT_EQ(error_of([&] { units(true); }), "Units: a number please");
  EXPECT_EQ(error_of([&] { units(json::array{1}); }), "Units: a number please");
}

// Refusals start with the field's label, except a bad tooth number in a teeth field, which keeps
// parse_teeth's own message. A single-tooth field refuses two teeth, and a non-string choice is
// quoted as text ('3'). Surfaces must be an array of known options, so "MOD" as a string is
// refused. endo is refused like an unknown name, because it has no generic fields.
TEST(CleanGeneric, RefusesWithTheFieldLabel) {
  struct Case {
    const char* form;
    const char* data;
    const char* message;
  } cases[] = {
      {"rest", R"({"tooth": "45, 46"})", "Tooth: one tooth only"},
      {"implant", R"({"tooth": "45 46"})", "Site: one tooth only"},
      {"crown", R"({"teeth": "45, 19"})", "19 is not an FDI tooth number"},
      {"rest", R"({"tooth": "36", "material": "Gold"})",
       "Material: 'Gold' is not one of the choices"},
      {"rest", R"({"tooth": "36", "material": 3})", "Material: '3' is not one of the choices"},
      {"rest", R"({"tooth": "36", "surfaces": "MOD"})", "Surfaces: unknown choice"},
      {"rest", R"({"tooth": "36", "surfaces": ["M", "X"]})", "Surfaces: unknown choice"},
      {"implant", R"({"tooth": "36", "torque": 1001})",
       "Insertion torque, Ncm: 1001 is out of range"},
      {"endo", R"({})", "'endo' is not a form with fields"},
      {"nope", R"({})", "'nope' is not a form with fields"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { clean_generic(c.form, obj(c.data)); }), c.message) << c.data;
}

// Text fields are cut to 200 characters, counted as UTF-8 code points.
TEST(CleanGeneric, TextIsCutTo200Characters) {
  const auto shade_of = [](const std::string& typed) {
    json::object data{{"teeth", "11"}, {"shade", typed}};
    return std::string(clean_generic("crown", data).data.at("shade").as_string());
  };
  std::string typed(210, 'x');
  EXPECT_EQ(shade_of(typed), std::string(200, 'x'));
  // Cut between characters, not bytes: 199 letters and two two-byte ones.
  typed.assign(199, 'a');
  typed.append("éé");
  std::string kept(199, 'a');
  kept.append("é");
  EXPECT_EQ(shade_of(typed), kept);
}

// The cases show the summary rules for each form. A canal without a name shows "?", and a missing
// maf is left out. A "None" medicament is omitted, and at the obturation stage only the obturation
// method is shown. A perio chart with no stats or zero sites reads "nothing probed", and a missing
// ge6 counts as 0. Absorbable sutures show "absorbable" in place of a removal day. An empty done
// list is omitted, and an unknown form gives an empty string.
TEST(Summarise, ComposesTheBespokeForms) {
  struct Case {
    const char* form;
    const char* data;
    const char* summary;
  } cases[] = {
      {"endo",
       R"({"stage": "Cleaning and shaping", "canals": [{"name": "MB", "wl": 19.5, "maf": 25},
           {"name": "D", "wl": 20}, {"wl": 18}, {"name": "ML"}], "medicament": "Calcium hydroxide"})",
       "Cleaning and shaping · WL MB 19.5/25, D 20, ? 18 mm · Calcium hydroxide"},
      {"endo", R"({"stage": "Obturation", "canals": [], "medicament": "Calcium hydroxide",
                   "obturation": "Warm vertical"})",
       "Obturation · Warm vertical"},
      {"endo", R"({"stage": "Access and extirpation", "medicament": "None"})",
       "Access and extirpation"},
      {"perio", R"({"stats": {"sites": 0}})", "Periodontal chart, nothing probed"},
      {"perio", R"({})", "Periodontal chart, nothing probed"},
      {"perio", R"({"stats": {"sites": 168, "ge4": 12, "bop_pct": 18.5}})",
       "168 sites probed · 12 at 4 mm or more · 0 at 6 mm or more · bleeding at 18.5%"},
      {"surg",
       R"({"type": "Surgical extraction", "sutures": "Yes", "suture_kind": "Non-absorbable",
           "suture_material": "Silk 3-0", "suture_count": 3, "removal_day": 7})",
       "Surgical extraction · 3 × Silk 3-0, removal day 7"},
      {"surg", R"({"type": "Simple extraction", "sutures": "Yes", "suture_kind": "Absorbable"})",
       "Simple extraction · ? × Absorbable, absorbable"},
      {"surg", R"({"type": "Simple extraction", "sutures": "No", "suture_count": 2})",
       "Simple extraction · no sutures"},
      {"surg_complication", R"({"complication": "Dry socket", "day": 3, "done": ["Irrigated"]})",
       "Dry socket, day 3 after extraction · done: 1 step"},
      {"surg_complication", R"({"complication": "Swelling", "done": ["a", "b"]})",
       "Swelling, day ? after extraction · done: 2 steps"},
      {"surg_complication", R"({"complication": "Numbness", "day": 10, "done": []})",
       "Numbness, day 10 after extraction"},
      {"ortho",
       R"({"wire_upper": "0.016 NiTi", "auxiliaries": ["Power chain", "TPA"],
           "brackets_broken": "12, 22", "rebonded": "Yes", "next_target": "Space closure"})",
       "U 0.016 NiTi / L ? · Power chain, TPA · bracket broken 12, 22, rebonded · next: Space "
       "closure"},
      {"ortho", R"({"wire_upper": "0.014 NiTi", "wire_lower": "0.014 NiTi",
                    "brackets_broken": "31", "rebonded": "No"})",
       "U 0.014 NiTi / L 0.014 NiTi · bracket broken 31, not rebonded"},
      {"unknown", R"({"stage": "x"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summarise(c.form, obj(c.data)), c.summary) << c.data;
}

// suggest returns a treatment slug and phase number. Wording is matched without regard to case:
// "SWELLING" and "abscess" send soft tissue to emergency care even under the Growth condition.
// "pain" does so for a tooth. "painful ulcer" on soft tissue and "pain" under an occlusion
// condition do not. Conditions without an override fall back to consultation in phase 2.
TEST(Suggest, ProposesATreatmentAndPhase) {
  struct Case {
    const char* kind;
    const char* condition;
    const char* wording;
    std::pair<std::string, int> expected;
  } cases[] = {
      {"tooth", "Deep caries", "", {"root-canal-treatment", 3}},
      {"soft", "Abscess / sinus", "", {"root-canal-treatment", 1}},
      {"soft", "", "Painful SWELLING", {"emergency-dental-care", 1}},
      {"soft", "Growth", "abscess on palate", {"emergency-dental-care", 1}},
      {"tooth", "", "pain on biting", {"emergency-dental-care", 1}},
      {"occ", "Class II", "pain", {"braces-and-aligners", 4}},
      {"gen", "Bruxism", "", {"consultation", 2}},
      {"soft", "Ulcer", "painful ulcer", {"consultation", 2}},  // no "pain" test for soft tissue
  };
  for (const auto& c : cases)
    EXPECT_EQ(suggest(c.kind, c.condition, c.wording), c.expected)
        << c.kind << " " << c.condition << " " << c.wording;
}

}  // namespace
}  // namespace vc::clinical
