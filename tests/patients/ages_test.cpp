/*
 * Checks the patient age helpers on fixed dates. age_from_dob counts completed birthdays, and
 * age_from_record carries a stated age forward by whole years from the day it was recorded.
 * effective_age_years chooses between the two for a patient, and stamp_age dates or clears the
 * stated age.
 */
#include <gtest/gtest.h>

#include "app/patients/ages.h"

namespace vc::patients {
namespace {

// Dereferences without a check, so every date string in these tests must parse.
core::Date d(const char* text) { return *core::parse_date(text); }

TEST(AgeFromDob, CountsBirthdaysTheWayAPersonDoes) {
  struct Case {
    const char* dob;
    const char* on;
    std::optional<int> age;
  } cases[] = {
      {"1990-06-15", "2026-06-14", 35},  // the day before the birthday
      {"1990-06-15", "2026-06-15", 36},  // on the birthday
      {"1990-06-15", "2026-12-31", 36},
      {"1990-12-31", "2027-01-01", 36},  // a new year is not a birthday
      {"2016-02-29", "2027-02-28", 10},  // leap-day births turn over on 1 March
      {"2016-02-29", "2027-03-01", 11},
      {"2016-02-29", "2028-02-29", 12},
      {"2026-01-10", "2026-01-10", 0},             // born today
      {"2026-01-11", "2026-01-10", std::nullopt},  // a birth date in the future
  };
  // The optional is compared directly, so nullopt is expected only for a future birth date here
  // and for a missing one below.
  for (const auto& c : cases)
    EXPECT_EQ(age_from_dob(d(c.dob), d(c.on)), c.age) << c.dob << " on " << c.on;
  EXPECT_EQ(age_from_dob(std::nullopt, d("2026-01-10")), std::nullopt);
}

TEST(AgeFromRecord, CarriesAStatedAgeForwardFromTheDayItWasStated) {
  struct Case {
    std::optional<std::int64_t> age;
    std::optional<const char*> recorded_on;
    const char* on;
    std::optional<int> expected;
  } cases[] = {
      {42, "2026-08-10", "2026-08-10", 42},
      {42, "2026-08-10", "2027-08-09", 42},
      {42, "2026-08-10", "2027-08-10", 43},
      {42, "2026-08-10", "2036-08-10", 52},
      {42, "2026-08-10", "2025-01-01", 42},  // stated "in the future": unchanged
      {0, "2024-02-29", "2025-03-01", 1},
      {42, std::nullopt, "2026-08-10", std::nullopt},  // an undated age is never fresh
      {std::nullopt, "2026-08-10", "2026-08-10", std::nullopt},
  };
  // The stated age grows on each anniversary of the recorded day. Recorded as 42 on 2026-08-10, it
  // is still 42 on 2027-08-09 and 52 ten years on; 0 recorded on 2024-02-29 is 1 on 2025-03-01.
  // Unlike a future birth date, a recording date after the day leaves the age unchanged.
  for (const auto& c : cases) {
    std::optional<core::Date> recorded;
    if (c.recorded_on) recorded = d(*c.recorded_on);
    EXPECT_EQ(age_from_record(c.age, recorded, d(c.on)), c.expected)
        << c.recorded_on.value_or("undated") << " on " << c.on;
  }
}

TEST(EffectiveAge, PrefersTheDateOfBirthOverAStatedAge) {
  const auto patient = [](std::optional<std::string> dob) {
    Patient p;
    p.dob = std::move(dob);
    p.age_years = 30;
    p.age_recorded_on = std::string("2020-01-01");
    return p;
  };
  const auto on = d("2026-01-01");
  // With no birth date, the stated 30 from 2020-01-01 has grown to 36 by 2026-01-01. The birth
  // date 2000-07-01 gives 25, because the July birthday has not yet come.
  EXPECT_EQ(effective_age_years(patient(std::nullopt), on), 36);
  EXPECT_EQ(effective_age_years(patient("2000-07-01"), on), 25);
  // A birth date after `on` gives no age at all, not the stated one.
  EXPECT_EQ(effective_age_years(patient("2027-01-01"), on), std::nullopt);
  EXPECT_EQ(effective_age_years(Patient{}, on), std::nullopt);
}

TEST(StampAge, DatesAStatedAgeWithTheServersDayAndLetsABirthDateClearIt) {
  const auto today = d("2026-08-10");
  struct Case {
    const char* name;
    std::optional<std::string> dob;
    std::optional<std::int64_t> age;
    std::optional<std::string> recorded_on;
    std::optional<std::int64_t> age_after;
    std::optional<std::string> recorded_after;
  } cases[] = {
      {"stated age", std::nullopt, 42, "1999-01-01", 42, "2026-08-10"},
      {"birth date clears a stated age", "1984-02-01", 42, "2020-01-01", std::nullopt,
       std::nullopt},
      {"nothing known", std::nullopt, std::nullopt, "2020-01-01", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Patient p;
    p.dob = c.dob;
    p.age_years = c.age;
    p.age_recorded_on = c.recorded_on;
    // A stated age without a birth date is restamped with today, replacing the old 1999 date. A
    // birth date clears both stated fields, and with no age the stale recorded date is cleared.
    // The birth date itself is never changed.
    stamp_age(p, today);
    EXPECT_EQ(p.age_years, c.age_after) << c.name;
    EXPECT_EQ(p.age_recorded_on, c.recorded_after) << c.name;
    EXPECT_EQ(p.dob, c.dob) << c.name;
  }
}

}  // namespace
}  // namespace vc::patients
