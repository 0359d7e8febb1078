/*
 * Tests the medical-condition catalogue and the prescription checker. condition_on decides whether
 * a chart value counts as on, and mentioned_on_medical_line applies a looser test. check takes
 * draft prescription lines (code and name) and a flags object, and returns hits with id, severity
 * and message. Allergy text is folded into tokens and matched against normalised drug names. The
 * catalogue tests confirm that every rule names a known flag and pin the JSON shapes the API
 * serves.
 */
#include "app/clinical/conditions.h"

#include <gtest/gtest.h>

namespace vc::clinical {
namespace {

namespace json = boost::json;

// as_object throws if the text is not a JSON object, so every case's flags must be one.
json::object flags(std::string_view text) { return json::parse(text).as_object(); }

std::vector<std::string> ids(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Draft lines pair a formulary code with a drug name; TYPED has an empty code, like a drug typed
// by hand, so only allergy-text matching can see it.
const DraftLine IBUPARA{"FRM-IBUPARA", "Ibuprofen + Paracetamol"};
const DraftLine AMOXCLAV{"FRM-AMOXCLAV625", "Amoxicillin + Clavulanic acid"};
const DraftLine AMOX{"FRM-AMOX500", "Amoxicillin"};
const DraftLine METRO{"FRM-METRO400", "Metronidazole"};
const DraftLine PARA{"FRM-PARA650", "Paracetamol"};
const DraftLine TYPED{"", "Sulfamethoxazole 400 mg"};

TEST(ConditionOn, OnlyTrueOrAMeaningfulTextCounts) {
  // Counted: true and any string with meaningful content. Not counted: false, null, numbers,
  // arrays, and strings that are blank or trim to a no-like word such as " NO ", "False" or "0".
  // "no thanks" does count.
  const std::pair<const char*, bool> cases[] = {
      {"true", true},        {"false", false},
      {R"("Yes")", true},    {R"("since 2019")", true},
      {R"("  NO ")", false}, {R"("False")", false},
      {R"("0")", false},     {R"("")", false},
      {R"("   ")", false},   {"null", false},
      {"1", false},          {"0", false},
      {"[1]", false},        {R"("no thanks")", true},
  };
  for (const auto& [value, on] : cases) EXPECT_EQ(condition_on(json::parse(value)), on) << value;
}

// The examination's medical line is deliberately looser: anything truthy but
// the exact text "no".
TEST(MedicalLine, MentionsAnythingTruthyButTheTextNo) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},       {"false", false},   {R"("no")", false}, {R"("No")", true},
      {R"("false")", true}, {R"("0")", true},   {R"(" ")", true},   {R"("")", false},
      {"1", true},          {"0", false},       {"0.0", false},     {"null", false},
      {"[]", false},        {R"(["x"])", true},
  };
  for (const auto& [value, on] : cases)
    EXPECT_EQ(mentioned_on_medical_line(json::parse(value)), on) << value;
}

TEST(Check, FiresRulesForConditionsThatAreOn) {
  struct Case {
    const char* flags;
    std::vector<DraftLine> lines;
    std::vector<std::string> hits;
  } cases[] = {
      {R"({"pregnant": "Yes", "on_blood_thinners": "no", "diabetes": true})",
       {IBUPARA, {"", "Chamomile rinse"}},
       {"pregnancy-nsaid", "diabetes-healing"}},
      {R"({"diabetes": true})", {{"", "Vitamin drops"}}, {"diabetes-healing"}},
      {R"({"diabetes": true})", {}, {}},
      // One hit per rule, however many of its drugs are on the prescription.
      {R"({"allergy_penicillin": true})", {AMOXCLAV, AMOX}, {"penicillin-allergy"}},
      // Caution and info after danger, whatever the table order.
      {R"({"kidney_disease": true, "liver_disease": "yes", "hypertension": true})",
       {AMOX, IBUPARA},
       {"kidney-nsaid", "liver-paracetamol", "kidney-dose", "hypertension-nsaid"}},
      {R"({"liver_disease": true, "pregnant": true})",
       {METRO},
       {"pregnancy-metronidazole", "liver-metabolised"}},
      {R"({"asthma": true, "cardiac": true, "peptic_ulcer": true, "bleeding_disorder": true})",
       {{"FRM-IBU", "Ibuprofen"}},
       {"bleeding-nsaid", "cardiac-nsaid", "ulcer-nsaid", "asthma-nsaid"}},
      // A drug typed by hand has no code, so only the allergy text can see it.
      {R"({"on_blood_thinners": true})", {{"", "Ibuprofen 400"}}, {}},
      {R"({"thyroid": true, "allergy_lignocaine": true, "other_conditions": "epilepsy"})",
       {IBUPARA, PARA, METRO},
       {}},
      {R"({})", {IBUPARA}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(check(c.lines, flags(c.flags))), c.hits) << c.flags;
}

TEST(Check, MatchesTheAllergyTextAgainstDrugNames) {
  struct Case {
    const char* allergies;
    std::vector<DraftLine> lines;
    std::vector<std::string> hits;
  } cases[] = {
      {"sulpha drugs", {PARA, TYPED}, {"allergy-text:sulfa"}},
      {"Amox", {PARA, AMOXCLAV}, {"allergy-text:amox"}},
      {"pen", {AMOX}, {}},   // under four letters
      {"phen", {AMOX}, {}},  // folds to "fen"
      {"Cephalexin 500", {{"", "cefalexin"}}, {"allergy-text:cefalexin"}},
      {"metronidazole, metronidazole",
       {METRO},
       {"allergy-text:metronidazole", "allergy-text:metronidazole"}},
  };
  for (const auto& c : cases) {
    json::object f{{"allergies", c.allergies}};
    EXPECT_EQ(ids(check(c.lines, f)), c.hits) << c.allergies;
  }
  // Mixed case: the allergy hit comes first, then kidney-dose, then diabetes-healing.
  json::object f{{"allergies", "sulpha"}, {"diabetes", true}, {"kidney_disease", true}};
  const auto hits = check({AMOX, TYPED}, f);
  ASSERT_EQ(ids(hits),
            (std::vector<std::string>{"allergy-text:sulfa", "kidney-dose", "diabetes-healing"}));
  EXPECT_EQ(hits[0].severity, "danger");
  // The message quotes the folded token, not the text as typed, and the drug name exactly as it
  // appears on the line.
  EXPECT_EQ(hits[0].message,
            "This patient's chart records an allergy mentioning “sulfa”, and “Sulfamethoxazole "
            "400 mg” is on this prescription.");
}

TEST(AllergyTokens, KeepsFoldedWordsOfFourLettersInOrder) {
  // Tokens split on anything that is not a letter, digits included ("Aspirin2Aspirin" gives two),
  // are lowercased, fold "ph" to "f" and "sulpha" to "sulfa", and are dropped below four letters
  // after folding ("phen" becomes "fen"). A non-string value gives none.
  const std::pair<json::value, std::vector<std::string>> cases[] = {
      {"penicillin, sulpha / ibuprofen", {"penicillin", "sulfa", "ibuprofen"}},
      {"Aspirin2Aspirin", {"aspirin", "aspirin"}},
      {"pen, phen, PHENYTOIN", {"fenytoin"}},
      {"", {}},
      {true, {}},
      {nullptr, {}},
  };
  for (const auto& [value, words] : cases) {
    json::object f{{"allergies", value}};
    EXPECT_EQ(allergy_tokens(f), words) << json::serialize(value);
  }
  // Drug names go through the same folding, and digits and punctuation are removed, so "Cephalexin
  // 500" and "cefalexin" compare equal.
  EXPECT_EQ(normalise_drug_text("Cephalexin 500"), "cefalexin");
  EXPECT_EQ(normalise_drug_text("Sul-PHA!"), "sulfa");
}

TEST(Catalogue, KeysAndRulesAgree) {
  // Thirteen flags plus the two text keys make up the catalogue's conditions.
  EXPECT_EQ(FLAG_KEYS.size(), 13u);
  EXPECT_EQ(TEXT_KEYS, (std::vector<std::string>{"allergies", "other_conditions"}));
  // Every rule names a flag of the catalogue, or it could never fire.
  for (const auto& rule : RULES)
    for (const auto& flag : rule.when_flags)
      EXPECT_NE(std::find(FLAG_KEYS.begin(), FLAG_KEYS.end(), flag), FLAG_KEYS.end()) << rule.id;
  // An unknown key is returned as its own label rather than an empty string.
  EXPECT_EQ(condition_label("kidney_disease"), "Kidney problem");
  EXPECT_EQ(condition_label("smoker"), "smoker");

  // The last rule fires for any drug, so its when_codes is empty; the first rule's JSON leaves out
  // when_any_drug entirely.
  EXPECT_EQ(rule_json(RULES.back()),
            json::parse(R"({"id":"diabetes-healing","severity":"info","when_flags":["diabetes"],
                            "when_codes":[],"when_any_drug":true,
                            "message":"Diabetes is recorded. Healing is slower and infection more likely — worth checking control, and worth a lower threshold for antibiotic cover after a surgical extraction."})"));
  EXPECT_FALSE(rule_json(RULES.front()).contains("when_any_drug"));
  // A condition without a hint has no "hint" key at all in its JSON.
  EXPECT_FALSE(condition_json(CONDITIONS.front()).contains("hint"));
}

}  // namespace
}  // namespace vc::clinical
