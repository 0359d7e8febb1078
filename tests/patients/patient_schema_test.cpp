/*
 * Checks the patient request schemas directly, without a server: phone cleaning, how gender and
 * language are normalised, weight rounding and bounds, name length and age range, defaults for a
 * new patient, what a null means in a patch, and the bounds of a search query. Each test passes a
 * body to http::validate, then either reads the validated values or turns the thrown
 * ValidationError into a string it can compare.
 */
#include <gtest/gtest.h>

#include "app/patients/schemas.h"

namespace vc::patients {
namespace {

namespace json = boost::json;

http::Validated create(json::object body) {
  // emplace leaves keys the body already has, so callers can override name or phone while every
  // body still carries both required fields.
  body.emplace("name", "Asha Rao");
  body.emplace("phone", "9876543210");
  return http::validate(patient_in_schema(), body, "body");
}

// The one error of a body that must fail, as "field: message".
std::string failure(const http::Schema& schema, const json::object& body) {
  // Each error is named by the last element of its location path, and several errors are joined
  // with a semicolon. A body that validates returns the word accepted, which the tests compare
  // against.
  try {
    http::validate(schema, body, "body");
  } catch (const http::ValidationError& e) {
    std::string out;
    for (const auto& err : e.errors)
      out += (out.empty() ? "" : "; ") + std::string(err.loc.back().as_string()) + ": " + err.msg;
    return out;
  }
  return "accepted";
}

TEST(PhoneCleaning, KeepsTenDigitIndianMobilesAndRefusesTheRest) {
  // Digits are kept and a 91 prefix is dropped only from twelve digits. For example, +91
  // 98765-43210 gives 919876543210 and then 9876543210, while (0) 98765 43210 leaves eleven digits
  // and is refused.
  struct Case {
    const char* typed;
    std::optional<std::string> cleaned;  // nullopt: refused
  } cases[] = {
      {"9876543210", "9876543210"},
      {"+91 98765-43210", "9876543210"},
      {"919876543210", "9876543210"},
      {"(0) 98765 43210", std::nullopt},  // eleven digits
      {"6000000000", "6000000000"},
      {"5876543210", std::nullopt},  // mobiles start 6 to 9
      {"98765", std::nullopt},
      {"+1 415 555 26710", std::nullopt},  // twelve digits not starting 91
      {"9198765432", "9198765432"},        // ten digits that merely begin 91 keep them
      {"", ""},
      {"n/a", ""},  // no digits at all: empty, not an error
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_phone(c.typed), c.cleaned) << c.typed;
    // Each value is also checked in both phone fields. Phone starts out valid, so an alt_phone
    // case reports only alt_phone.
    for (const char* field : {"phone", "alt_phone"}) {
      json::object body{{"name", "Asha Rao"}, {"phone", "9876543210"}};
      body[field] = c.typed;
      if (c.cleaned) {
        EXPECT_EQ(http::validate(patient_in_schema(), body, "body").str(field), *c.cleaned)
            << field << " " << c.typed;
      } else {
        EXPECT_EQ(failure(patient_in_schema(), body),
                  std::string(field) + ": Enter a 10-digit Indian mobile number")
            << c.typed;
      }
    }
  }
}

TEST(PatientIn, NormalisesGenderAndLanguageWithoutComplaint) {
  // Gender is trimmed and lowercased, and only f, m or other survive. Anything else, such as
  // female, becomes empty rather than an error.
  struct Case {
    const char* gender;
    const char* gender_after;
  } genders[] = {{" F ", "f"}, {"M", "m"}, {"Other", "other"}, {"female", ""}, {"", ""}};
  for (const auto& c : genders)
    EXPECT_EQ(create({{"gender", c.gender}}).str("gender"), c.gender_after) << c.gender;

  // Language is matched exactly: HI is not folded to hi and falls back to en, as does any other
  // value.
  struct LangCase {
    const char* sent;
    const char* stored;
  } langs[] = {{"hi", "hi"}, {"en", "en"}, {"HI", "en"}, {"ta", "en"}, {"", "en"}};
  for (const auto& c : langs)
    EXPECT_EQ(create({{"lang_pref", c.sent}}).str("lang_pref"), c.stored) << c.sent;
}

TEST(PatientIn, RoundsWeightToOneDecimalWithinItsBounds) {
  // Weights round to one decimal and must lie from 1 to 250. 12.36 becomes 12.4, 70.05 rounds down
  // because its double is just below it, and 250.01 is refused even though rounding would give
  // 250.0.
  struct Case {
    double sent;
    std::optional<double> stored;  // nullopt: refused
  } cases[] = {
      {12.34, 12.3},          {12.36, 12.4},        {1, 1.0},
      {250, 250.0},           {70.05, 70.0},  // 70.05 is 70.0499..
      {0.5, std::nullopt},    {0.99, std::nullopt}, {251, std::nullopt},
      {250.01, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      EXPECT_DOUBLE_EQ(create({{"weight_kg", c.sent}}).num("weight_kg"), *c.stored) << c.sent;
    } else {
      EXPECT_NE(failure(patient_in_schema(),
                        {{"name", "Asha Rao"}, {"phone", "9876543210"}, {"weight_kg", c.sent}}),
                "accepted")
          << c.sent;
    }
  }
}

TEST(PatientIn, ChecksNameLengthAndAgeRange) {
  const json::object ok{{"name", "Asha Rao"}, {"phone", "9876543210"}};
  // Names must be 2 to 120 characters, counted as characters, not bytes: 120 Devanagari letters
  // take 360 UTF-8 bytes and are accepted. Age must be a whole number from 0 to 120.
  struct Case {
    const char* name;
    json::object changes;
    bool accepted;
  } cases[] = {
      {"two-letter name", {{"name", "Al"}}, true},
      {"one-letter name", {{"name", "A"}}, false},
      {"120 characters", {{"name", std::string(120, 'a')}}, true},
      {"121 characters", {{"name", std::string(121, 'a')}}, false},
      {"120 Devanagari characters",
       {{"name",
         [] {
           std::string s;
           for (int i = 0; i < 120; ++i) s += "आ";
           return s;
         }()}},
       true},
      {"age 0", {{"age_years", 0}}, true},
      {"age 120", {{"age_years", 120}}, true},
      {"age 121", {{"age_years", 121}}, false},
      {"negative age", {{"age_years", -1}}, false},
      {"fractional age", {{"age_years", 4.5}}, false},
      {"bad date of birth", {{"dob", "2026-02-30"}}, false},
      {"flags must be an object", {{"medical_flags", json::array{"diabetes"}}}, false},
      {"missing phone", {{"phone", nullptr}}, false},
  };
  for (const auto& c : cases) {
    json::object body = ok;
    for (const auto& kv : c.changes) body[kv.key()] = kv.value();
    // A null phone among the changes means the case needs phone absent, so the key is removed
    // before validating.
    if (body.at("phone").is_null()) body.erase("phone");
    EXPECT_EQ(failure(patient_in_schema(), body) == "accepted", c.accepted) << c.name;
  }
}

TEST(PatientIn, FillsDefaultsForWhatWasNotSent) {
  // Only name and phone are sent. The checks show which defaults are filled in and which optional
  // values stay absent.
  const auto v = create({});
  EXPECT_EQ(v.str("lang_pref"), "en");
  EXPECT_TRUE(v.flag("consent_to_contact"));
  EXPECT_FALSE(v.flag("marketing_opt_in"));
  EXPECT_TRUE(v.at("medical_flags").is_object());
  EXPECT_FALSE(v.has("dob"));
  EXPECT_FALSE(v.has("weight_kg"));
  EXPECT_FALSE(v.has("age_years"));
}

TEST(PatientPatch, EveryFieldIsOptionalAndNullMeansNoChange) {
  const auto v = http::validate(patient_patch_schema(),
                                json::object{{"phone", nullptr},
                                             {"name", "A"},
                                             {"notes", nullptr},
                                             {"weight_kg", nullptr},
                                             {"alt_phone", "n/a"}},
                                "body");
  // Nulls become absent values here, yet sent lists every key in the body, nulls included.
  const auto f = patient_fields(v);
  EXPECT_EQ(f.name, "A");  // no length rule on a patch
  EXPECT_FALSE(f.phone);
  EXPECT_FALSE(f.notes);
  EXPECT_FALSE(f.weight_kg);
  EXPECT_EQ(f.alt_phone, "");  // sent, cleaned to empty: clears the stored number
  EXPECT_FALSE(f.lang_pref);   // not sent: no default is invented
  EXPECT_FALSE(f.consent_to_contact);
  EXPECT_EQ(f.sent, (std::set<std::string>{"alt_phone", "name", "notes", "phone", "weight_kg"}));

  // Phone rules and weight bounds still apply to a patch, and an empty patch is valid.
  EXPECT_EQ(failure(patient_patch_schema(), {{"phone", "12345"}}),
            "phone: Enter a 10-digit Indian mobile number");
  EXPECT_NE(failure(patient_patch_schema(), {{"weight_kg", 0.5}}), "accepted");
  EXPECT_EQ(failure(patient_patch_schema(), {}), "accepted");
}

TEST(PatientSearchQuery, BoundsTheTextAndThePage) {
  // Defaults are an empty q, limit 50 and offset 0. q may be up to 80 characters, limit up to 200,
  // and neither limit nor offset may be negative.
  const auto defaults = http::validate(patient_search_schema(), json::object{}, "query");
  EXPECT_EQ(defaults.str("q"), "");
  EXPECT_EQ(defaults.i64("limit"), 50);
  EXPECT_EQ(defaults.i64("offset"), 0);
  EXPECT_EQ(failure(patient_search_schema(), {{"q", std::string(80, 'a')}}), "accepted");
  EXPECT_NE(failure(patient_search_schema(), {{"q", std::string(81, 'a')}}), "accepted");
  EXPECT_EQ(failure(patient_search_schema(), {{"limit", 200}}), "accepted");
  EXPECT_NE(failure(patient_search_schema(), {{"limit", 201}}), "accepted");
  EXPECT_NE(failure(patient_search_schema(), {{"limit", -1}}), "accepted");
  EXPECT_NE(failure(patient_search_schema(), {{"offset", -1}}), "accepted");
}

}  // namespace
}  // namespace vc::patients
