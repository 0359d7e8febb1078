/*
 * Tests the paediatric dose calculator: weight estimates from age, the number formatting used in
 * the written working, complete worked results, the JSON passed to the prescription composer,
 * refusal sentences, and the sign-off that switches dosing on or off. The sign-off is process-wide
 * state changed through set_sign_off, so the fixture puts the shipped pair back around every test.
 * Small helpers build a request from a measured weight or from an age and run it through
 * calculate. They fail the test when the outcome is a refusal where a dose was expected, or the
 * other way round.
 */
#include "app/clinical/paediatric.h"

#include <gtest/gtest.h>

namespace vc::clinical::paediatric {
namespace {

namespace json = boost::json;

// Dosing is on (the shipped sign-off) in every test unless one switches it
// off; each test leaves the shipped pair behind.
class Paediatric : public ::testing::Test {
 protected:
  // Resetting here as well as in TearDown means each test starts switched on, even if an earlier
  // test switched dosing off and failed partway.
  void SetUp() override { set_sign_off(shipped_sign_off()); }
  void TearDown() override { set_sign_off(shipped_sign_off()); }
};

// Leaving liquid_index unset lets the calculator choose the preparation, while 0, 1 or 7 in the
// cases below pick one explicitly.
DoseRequest measured(const char* code, double kg, std::optional<int> index = std::nullopt) {
  DoseRequest r;
  r.code = code;
  r.weight_kg = kg;
  r.liquid_index = index;
  return r;
}

DoseRequest aged(const char* code, int years) {
  DoseRequest r;
  r.code = code;
  r.age_years = years;
  return r;
}

// On a refusal this returns an empty DoseResult instead of dereferencing the missing result, so
// the caller's later expectations fail and are reported.
DoseResult dosed(const DoseRequest& r) {
  auto calc = calculate(r);
  EXPECT_TRUE(calc.ok()) << r.code << ": " << calc.refusal;
  return calc.ok() ? *calc.result : DoseResult{};
}

std::string refusal(const DoseRequest& r) {
  auto calc = calculate(r);
  EXPECT_FALSE(calc.ok()) << r.code;
  return calc.refusal;
}

// Each estimate is the table weight for the age times 0.85, rounded to one decimal. For example,
// age 5 reads 18 kg, and 18 x 0.85 gives 15.3. Age 9 gives 24.65, which rounds to the even
// neighbour, 24.6.
TEST_F(Paediatric, EstimatesAreTheTableWeightReducedAndRoundedInDecimal) {
  const std::map<int, double> expected = {{1, 8.5},  {2, 10.2},  {3, 11.9},  {4, 13.6},
                                          {5, 15.3}, {6, 15.7},  {7, 18.7},  {8, 21.7},
                                          {9, 24.6}, {10, 27.6}, {11, 30.6}, {12, 33.6}};
  for (const auto& [age, kg] : expected) {
    const auto e = estimate_weight_kg(age);
    ASSERT_TRUE(e.kg) << age;
    EXPECT_DOUBLE_EQ(*e.kg, kg) << "age " << age;  // 29 x 0.85 = 24.65 reads 24.6
  }
  // Ages below and above the table, and a negative age, each get the same sentence with the age
  // filled in.
  for (int age : {0, 13, -1})
    EXPECT_EQ(estimate_weight_kg(age).refusal,
              "No weight recorded, and there is no weight estimate for age " + std::to_string(age) +
                  ". Weigh the child, or write the line by hand.");
}

// general() prints the shortest decimal with no trailing zeros, and whole() rounds to an integer
// for the working text.
TEST_F(Paediatric, NumberTextsOfTheWorking) {
  const std::pair<double, const char*> generals[] = {{18.0, "18"}, {15.3, "15.3"}, {0.5, "0.5"},
                                                     {9.5, "9.5"}, {39.9, "39.9"}, {1000, "1000"}};
  for (const auto& [x, text] : generals) EXPECT_EQ(general(x), text) << x;
  // Halves to the even neighbour, decided on the decimal value.
  const std::pair<double, const char*> wholes[] = {
      {112.5, "112"},    {337.5, "338"},     {229.5, "230"},   {488.25, "488"},
      {89.25, "89"},     {0.5, "0"},         {1.5, "2"},       {10.2 * 22.5, "230"},
      {8.2 * 7.5, "62"}, {16.9 * 15, "254"}, {191.4999, "191"}};
  // Halves are judged on the decimal value, not on the binary one. 10.2 x 22.5 is 229.5 and goes
  // to 230, and 8.2 x 7.5 is 61.5 and goes to 62. 191.4999 is below a half, so it goes down to
  // 191.
  for (const auto& [x, text] : wholes) EXPECT_EQ(whole(x), text) << x;
}

// Each case fixes the displayed dose, the chosen liquid, the estimated and capped flags, and the
// working. Trace for 13 kg of paracetamol: 13 x 15 gives 195 mg. 195 mg of 120 mg / 5 ml needs
// 8.125 ml, which rounds down to the measurable 8 ml. That delivers 192 mg, and 4 doses give 768
// mg a day.
TEST_F(Paediatric, TheWorkedExamplesComeOutExactly) {
  struct Case {
    DoseRequest request;
    const char* dose;
    const char* liquid;
    bool estimated;
    bool capped;
    const char* working;  // whole, or its end when `ends` is set
    bool ends = false;
  } cases[] = {
      {measured("FRM-PARA650", 13), "8 ml (192 mg)", "120 mg / 5 ml syrup", false, false,
       "13 kg x 15 mg/kg = 195 mg per dose of paracetamol. 8 ml of 120 mg / 5 ml syrup delivers "
       "192 mg, 4 times a day (768 mg in 24 hours)."},
      {aged("FRM-PARA650", 5), "9.5 ml (228 mg)", "120 mg / 5 ml syrup", true, false,
       "15.3 kg (estimated from age — no weight recorded; 18 kg for this age, reduced by 15% "
       "because it is a guess) x 15 mg/kg = 230 mg per dose of paracetamol. 9.5 ml of 120 mg / "
       "5 ml syrup delivers 228 mg, 4 times a day (912 mg in 24 hours)."},
      {aged("FRM-AMOXCLAV625", 8), "10 ml (400 mg)", "200 mg / 5 ml suspension", true, true,
       "21.7 kg (estimated from age — no weight recorded; 25.5 kg for this age, reduced by 15% "
       "because it is a guess) x 22.5 mg/kg = 488 mg per dose, capped at the 400 mg maximum "
       "single dose, so 400 mg of amoxicillin component. 10 ml of 200 mg / 5 ml suspension "
       "delivers 400 mg, 2 times a day (800 mg in 24 hours)."},
      {measured("FRM-AMOXCLAV625", 20, 1), "5 ml (400 mg)", "400 mg / 5 ml suspension", false, true,
       "(800 mg in 24 hours).", true},
      {measured("FRM-AMOXCLAV625", 20, 7), "10 ml (400 mg)", "200 mg / 5 ml suspension", false,
       true, "(800 mg in 24 hours).", true},
      {measured("FRM-AMOX500", 30), "9 ml (450 mg)", "250 mg / 5 ml syrup", false, false,
       "30 kg x 15 mg/kg = 450 mg per dose of amoxicillin. 9 ml of 250 mg / 5 ml syrup delivers "
       "450 mg, 3 times a day (1350 mg in 24 hours)."},
      {aged("FRM-METRO400", 3), "2 ml (80 mg)", "200 mg / 5 ml suspension", true, false,
       "x 7.5 mg/kg = 89 mg per dose of metronidazole. 2 ml of 200 mg / 5 ml suspension "
       "delivers 80 mg, 3 times a day (240 mg in 24 hours).",
       true},
      {measured("FRM-CLINDA300", 23), "7.5 ml (112 mg)", "75 mg / 5 ml suspension", false, false,
       "(338 mg in 24 hours).", true},
      {measured("FRM-CLINDA300", 39.9), "13 ml (195 mg)", "75 mg / 5 ml suspension", false, false,
       "39.9 kg x 5 mg/kg = 200 mg per dose of clindamycin. 13 ml of 75 mg / 5 ml suspension "
       "delivers 195 mg, 3 times a day (585 mg in 24 hours)."},
      {measured("FRM-AZITHRO500", 8.5), "2 ml (80 mg)", "200 mg / 5 ml suspension", false, false,
       "1 times a day (80 mg in 24 hours).", true},
      {measured("FRM-IBU", 16.4), "8 ml (160 mg)", "100 mg / 5 ml syrup", false, false,
       "16.4 kg x 10 mg/kg = 164 mg per dose of ibuprofen. 8 ml of 100 mg / 5 ml syrup delivers "
       "160 mg, 3 times a day (480 mg in 24 hours)."},
      {aged("FRM-IBU", 1), "4 ml (80 mg)", "100 mg / 5 ml syrup", true, false,
       "8.5 kg (estimated from age — no weight recorded; 10 kg for this age, reduced by 15% "
       "because it is a guess) x 10 mg/kg = 85 mg per dose of ibuprofen. 4 ml of 100 mg / 5 ml "
       "syrup delivers 80 mg, 3 times a day (240 mg in 24 hours)."},
      {aged("FRM-AZITHRO500", 12), "8 ml (320 mg)", "200 mg / 5 ml suspension", true, false,
       "33.6 kg (estimated from age — no weight recorded; 39.5 kg for this age, reduced by 15% "
       "because it is a guess) x 10 mg/kg = 336 mg per dose of azithromycin. 8 ml of 200 mg / "
       "5 ml suspension delivers 320 mg, 1 times a day (320 mg in 24 hours)."},
      // 10.2 x 22.5 and 16.6 x 7.5 are decimal halves (binary puts them just
      // below and just above): both go to the even neighbour.
      {aged("FRM-AMOXCLAV625", 2), "5.5 ml (220 mg)", "200 mg / 5 ml suspension", true, false,
       "10.2 kg (estimated from age — no weight recorded; 12 kg for this age, reduced by 15% "
       "because it is a guess) x 22.5 mg/kg = 230 mg per dose of amoxicillin component. 5.5 ml "
       "of 200 mg / 5 ml suspension delivers 220 mg, 2 times a day (440 mg in 24 hours)."},
      {measured("FRM-METRO400", 16.6), "3 ml (120 mg)", "200 mg / 5 ml suspension", false, false,
       "16.6 kg x 7.5 mg/kg = 124 mg per dose of metronidazole. 3 ml of 200 mg / 5 ml suspension "
       "delivers 120 mg, 3 times a day (360 mg in 24 hours)."},
      {aged("FRM-AMOX500", 2), "6 ml (150 mg)", "125 mg / 5 ml syrup", true, false,
       "(450 mg in 24 hours).", true},
      // Exactly 20.5 ml, though binary division gives 20.499999999999996.
      {measured("FRM-PARA650", 32.8, 0), "20.5 ml (492 mg)", "120 mg / 5 ml syrup", false, false,
       "(1968 mg in 24 hours).", true},
      // Amoxicillin's 500 mg single-dose cap at 36 kg (540 mg wanted).
      {measured("FRM-AMOX500", 36), "10 ml (500 mg)", "250 mg / 5 ml syrup", false, true,
       "36 kg x 15 mg/kg = 540 mg per dose, capped at the 500 mg maximum single dose, so 500 mg "
       "of amoxicillin. 10 ml of 250 mg / 5 ml syrup delivers 500 mg, 3 times a day (1500 mg in "
       "24 hours)."},
  };
  // The mg actually delivered comes from the rounded-down volume, so it can sit below the wanted
  // mg. For example, 112 mg of clindamycin is given where 115 mg is wanted.
  for (const auto& c : cases) {
    const auto r = dosed(c.request);
    // Putting the full working in every failure message shows the whole calculation behind a wrong
    // dose.
    const auto label = c.request.code + " " + r.working;
    EXPECT_EQ(r.dose, c.dose) << label;
    EXPECT_EQ(r.liquid, c.liquid) << label;
    EXPECT_EQ(r.estimated, c.estimated) << label;
    EXPECT_EQ(r.capped, c.capped) << label;
    if (c.ends) {
      const std::string end = c.working;
      // The size check comes first because subtracting a longer expected tail from the size would
      // wrap the unsigned value.
      EXPECT_TRUE(r.working.size() >= end.size() &&
                  r.working.compare(r.working.size() - end.size(), end.size(), end) == 0)
          << label;
    } else {
      EXPECT_EQ(r.working, c.working) << label;
    }
  }
}

// Comparing against parsed JSON checks every key and value, and boost::json object equality does
// not depend on key order.
TEST_F(Paediatric, TheResultCarriesTheLineForTheComposer) {
  const auto para = dosed(measured("FRM-PARA650", 13));
  EXPECT_EQ(result_json(para), json::parse(R"j({
              "code": "FRM-PARA650", "estimated": false, "weight_kg": 13,
              "dose": "8 ml (192 mg)", "frequency": "SOS", "duration": "3 days",
              "route": "oral", "timing": "after food",
              "instructions": "For pain or fever. Not more than 4 doses in 24 hours, and at least 4 hours apart.",
              "strength": "120 mg / 5 ml", "form": "syrup", "basis": "paracetamol",
              "liquid": "120 mg / 5 ml syrup",
              "liquid_options": ["120 mg / 5 ml syrup", "250 mg / 5 ml syrup"],
              "mg_per_dose": 192, "mg_per_day": 768, "capped": false,
              "working": "13 kg x 15 mg/kg = 195 mg per dose of paracetamol. 8 ml of 120 mg / 5 ml syrup delivers 192 mg, 4 times a day (768 mg in 24 hours)."
})j"));
  const auto clinda = dosed(measured("FRM-CLINDA300", 23));
  // The mg fields keep the unrounded product, 23 x 5 x 3 giving 337.5 a day, while the working
  // text shows the halves rounded to even as 112 and 338.
  EXPECT_DOUBLE_EQ(clinda.mg_per_dose, 112.5);
  EXPECT_DOUBLE_EQ(clinda.mg_per_day, 337.5);
  // The recorded weight is kept to one decimal, so 16.45 kg is stored as 16.4 kg.
  EXPECT_DOUBLE_EQ(*dosed(measured("FRM-IBU", 16.45)).weight_kg, 16.4);

  // Both an age and a weight are given here, and the weight wins, so estimated is false and 24.06
  // is rounded to 24.1. A drug that is not weight-based gives no mg fields and no liquid options.
  auto chx = aged("FRM-CHX02", 8);
  chx.weight_kg = 24.06;
  EXPECT_EQ(result_json(dosed(chx)), json::parse(R"j({
              "code": "FRM-CHX02", "estimated": false, "weight_kg": 24.1,
              "dose": "5 ml, diluted with an equal amount of water", "frequency": "0-1-1",
              "duration": "5 days", "route": "rinse", "timing": "",
              "instructions": "Swill and spit out. Do not swallow. Only for a child old enough to spit reliably.",
              "liquid": "", "liquid_options": [], "capped": false,
              "working": "Not weight-based. Not used below about six years, because it depends on the child spitting rather than swallowing."
            })j"));
  // An age-only request for a drug that is not weight-based is still dosed, and no weight is
  // invented, so weight_kg is null.
  EXPECT_TRUE(result_json(dosed(aged("FRM-SALINE", 6))).at("weight_kg").is_null());
}

// 16.4 x 10 x 3 exceeds 16.4 x 30 in binary; neither cap may apply to
// paracetamol or ibuprofen anywhere below adult weight.
TEST_F(Paediatric, PerKilogramCeilingsNeverApplyThroughRoundingError) {
  // Sweeps 5.0 to 39.9 kg in tenths. Dividing integer tenths by 10.0 gives the same doubles a
  // user's decimal entry would produce.
  for (int tenths = 50; tenths < 400; ++tenths) {
    const double kg = tenths / 10.0;
    for (const char* code : {"FRM-PARA650", "FRM-IBU"}) {
      const auto r = dosed(measured(code, kg));
      EXPECT_FALSE(r.capped) << code << " at " << kg << ": " << r.working;
    }
  }
}

// Every weight-based drug, at every tenth of a kilogram, must give a volume on the ML_STEP grid.
// It must also never deliver more than the lesser of weight times mg/kg and the single-dose
// maximum.
TEST_F(Paediatric, VolumesRoundDownToTheMeasurableStep) {
  for (int tenths = 50; tenths < 400; ++tenths) {
    const double kg = tenths / 10.0;
    for (const auto& code : available_codes()) {
      if (!DRUGS.at(code).weight_based) continue;
      const auto r = dosed(measured(code.c_str(), kg));
      // stod reads the leading number of a dose text such as "8 ml (192 mg)" and stops at the
      // space.
      const double volume = std::stod(r.dose);
      EXPECT_EQ(std::fmod(volume, ML_STEP), 0.0) << code << " at " << kg;
      EXPECT_LE(
          r.mg_per_dose,
          std::min(kg * DRUGS.at(code).mg_per_kg_per_dose, DRUGS.at(code).max_mg_per_dose) + 1e-9)
          << code << " at " << kg;
    }
  }
}

// Each refusal has a fixed sentence, and these cases also fix the order of the checks. A drug's
// own minimum age is reported before the general six-month floor: 2 months hits paracetamol's
// 3-month limit, while 4 months hits the 6-month floor. An age given only in months, with no
// weight, is treated as nothing to calculate from. Weights below 5 kg, and from 40 kg up, are
// refused.
TEST_F(Paediatric, RefusalsCarryTheirSentence) {
  const std::string clinda_source = DRUGS.at("FRM-CLINDA300").source;
  const std::string para_source = DRUGS.at("FRM-PARA650").source;
  DoseRequest four_months = aged("FRM-PARA650", 0);
  four_months.age_months = 4;
  DoseRequest two_months = four_months;
  two_months.age_months = 2;
  DoseRequest months_only;
  months_only.code = "FRM-PARA650";
  months_only.age_months = 30;
  DoseRequest years_and_months = aged("FRM-CLINDA300", 3);
  years_and_months.age_months = 11;  // the months win over the years
  const std::pair<DoseRequest, std::string> cases[] = {
      {aged("FRM-IBUPARA", 8), REFUSED.at("FRM-IBUPARA")},
      {aged("FRM-LIGNOGEL", 8), REFUSED.at("FRM-LIGNOGEL")},
      {aged("FRM-CALD3", 8),
       "No paediatric dose is recorded for this drug. Write the line by hand."},
      {aged("FRM-NOSUCH", 8),
       "No paediatric dose is recorded for this drug. Write the line by hand."},
      {aged("FRM-CHX02", 5),
       "Not given below 6 years. Not used below about six years, because it depends on the "
       "child spitting rather than swallowing."},
      {aged("FRM-SALINE", 4),
       "Not given below 5 years. No dose to calculate. Age limit is the ability to spit."},
      {aged("FRM-CLINDA300", 0), "Not given below 1 year. " + clinda_source},
      {years_and_months, "Not given below 1 year. " + clinda_source},
      {four_months,
       "Not auto-dosed below 6 months of age. An infant needing this belongs with a "
       "paediatrician."},
      {two_months, "Not given below 3 months. " + para_source},
      {months_only,
       "Neither a weight nor an age is recorded, so there is nothing to calculate from."},
      {aged("FRM-PARA650", 13),
       "No weight recorded, and there is no weight estimate for age 13. Weigh the child, or "
       "write the line by hand."},
      {measured("FRM-PARA650", 4.5),
       "Not auto-dosed below 5 kg. Check the weight, and write the line by hand if it is right."},
      {measured("FRM-PARA650", 40),
       "At 40 kg this patient takes the ordinary adult dose. Pick the drug from the list as usual "
       "— no paediatric calculation applies."},
      {measured("FRM-AMOX500", 52.5),
       "At 52.5 kg this patient takes the ordinary adult dose. Pick the drug from the list as "
       "usual — no paediatric calculation applies."},
  };
  for (const auto& [request, sentence] : cases)
    EXPECT_EQ(refusal(request), sentence) << request.code;
  // Just inside the edges.
  EXPECT_TRUE(calculate(measured("FRM-PARA650", 39.9)).ok());
  EXPECT_TRUE(calculate(measured("FRM-PARA650", 5.0)).ok());
  auto six_months = four_months;
  six_months.age_months = 6;
  six_months.weight_kg = 7;
  EXPECT_TRUE(calculate(six_months).ok());
}

// With dosing switched off, every code is refused with the same message, including an unknown one,
// so the sign-off is checked before the code is looked up.
TEST_F(Paediatric, SwitchedOffRefusesEveryCodeFirst) {
  set_sign_off({"", std::nullopt});
  EXPECT_FALSE(is_reviewed());
  for (const char* code : {"FRM-PARA650", "FRM-IBUPARA", "FRM-CHX02", "FRM-NOSUCH"})
    EXPECT_EQ(refusal(measured(code, 13)), NOT_REVIEWED_MESSAGE) << code;
  set_sign_off({"KDC-1234", std::nullopt});  // a signer without a date is not a sign-off
  EXPECT_FALSE(is_reviewed());
}

// An explicit off entry clears both signer and date. A complete entry with a parseable date
// replaces the shipped sign-off. A null entry, an empty entry, or a date that cannot be parsed
// falls back to the shipped pair.
TEST_F(Paediatric, TheStoredProfileEntryDecidesTheSignOff) {
  const auto from = [](const char* text) { return sign_off_from_entry(json::parse(text)); };
  const auto shipped = shipped_sign_off();
  EXPECT_EQ(shipped.reviewed_by, "Vellumcrest Labs");
  EXPECT_EQ(core::iso_date(*shipped.reviewed_on), "2026-08-09");

  const auto off = from(R"({"off": true, "by_user": "USR-AAAAAA", "on": "2026-09-01"})");
  EXPECT_EQ(off.reviewed_by, "");
  EXPECT_FALSE(off.reviewed_on);

  const auto signed_by =
      from(R"({"reviewed_by": "A-12345", "reviewed_on": "2026-09-02", "by_user": "USR-AAAAAA"})");
  EXPECT_EQ(signed_by.reviewed_by, "A-12345");
  EXPECT_EQ(core::iso_date(*signed_by.reviewed_on), "2026-09-02");

  for (const char* shipped_text :
       {"null", "{}", R"({"reviewed_by": "A-12345", "reviewed_on": "2 Sept"})"}) {
    const auto s = from(shipped_text);
    EXPECT_EQ(s.reviewed_by, shipped.reviewed_by) << shipped_text;
    EXPECT_EQ(s.reviewed_on, shipped.reviewed_on) << shipped_text;
  }
}

// state_line pairs the on/off flag with the start-up text, and the text names the signer and date
// when dosing is on.
TEST_F(Paediatric, TheStartUpLineStatesTheSignOff) {
  EXPECT_EQ(state_line(),
            std::make_pair(true, std::string("paediatric dosing: ON (table signed off by reg. "
                                             "Vellumcrest Labs on 2026-08-09)")));
  set_sign_off({"", std::nullopt});
  EXPECT_EQ(state_line().first, false);
  EXPECT_EQ(state_line().second,
            "paediatric dosing: OFF — the mg/kg table in paediatric has not been signed off. "
            "Doses will not be filled in automatically. Set REVIEWED_BY and REVIEWED_ON to switch "
            "it on.");
}

// age_phrase takes months and drops a zero part, so 12 reads "1 year" and 30 reads "2 years 6
// months".
TEST_F(Paediatric, AgePhrasesAndStaleWeights) {
  EXPECT_EQ(age_phrase(3), "3 months");
  EXPECT_EQ(age_phrase(12), "1 year");
  EXPECT_EQ(age_phrase(60), "5 years");
  EXPECT_EQ(age_phrase(30), "2 years 6 months");

  const auto today = *core::parse_date("2026-08-10");
  // A missing weight counts as stale. A weight 180 days old is still usable, and one 181 days old
  // is stale.
  EXPECT_TRUE(weight_is_stale(std::nullopt, today));
  EXPECT_FALSE(weight_is_stale(core::parse_date("2026-02-11"), today));  // 180 days
  EXPECT_TRUE(weight_is_stale(core::parse_date("2026-02-10"), today));   // 181 days
  // available_codes lists only drugs with a child dose, sorted by code. The rinse and saline are
  // included even though they are not weight-based.
  EXPECT_EQ(available_codes(),
            (std::vector<std::string>{"FRM-AMOX500", "FRM-AMOXCLAV625", "FRM-AZITHRO500",
                                      "FRM-CHX02", "FRM-CLINDA300", "FRM-IBU", "FRM-METRO400",
                                      "FRM-PARA650", "FRM-SALINE"}));
}

}  // namespace
}  // namespace vc::clinical::paediatric
