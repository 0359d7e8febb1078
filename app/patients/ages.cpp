/*
 * Works out a patient's age in whole years on a given day. It prefers a parseable date of birth,
 * and otherwise carries a stated age forward from the day it was recorded. years_between is the
 * anniversary rule used by both paths, and stamp_age keeps the stored pair consistent after edits.
 */
#include "app/patients/ages.h"

namespace vc::patients {

namespace {

// Full years from `from` to `to`; negative when `to` is earlier.
int years_between(core::Date from, core::Date to) {
  int years = static_cast<int>(to.year()) - static_cast<int>(from.year());
  // From 2000-06-15 to 2024-06-14 the year difference is 24, but the anniversary is still a day
  // away, so the result is 23.
  const bool before_anniversary =
      to.month() < from.month() || (to.month() == from.month() && to.day() < from.day());
  return before_anniversary ? years - 1 : years;
}

std::optional<core::Date> opt_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::parse_date(*text);
}

}  // namespace

std::optional<int> age_from_dob(const std::optional<core::Date>& dob, core::Date on) {
  if (!dob) return std::nullopt;
  const int years = years_between(*dob, on);
  if (years < 0) return std::nullopt;
  return years;
}

std::optional<int> age_from_record(std::optional<std::int64_t> age_years,
                                   const std::optional<core::Date>& recorded_on, core::Date on) {
  if (!age_years || !recorded_on) return std::nullopt;
  const int stated = static_cast<int>(*age_years);
  const int elapsed = years_between(*recorded_on, on);
  // A recording date later than `on` gives a negative elapsed count, so the stated age is kept
  // rather than shrunk.
  return elapsed < 0 ? stated : stated + elapsed;
}

std::optional<int> effective_age_years(const Patient& patient, core::Date on) {
  // A dob string that fails to parse falls through to the stated age.
  if (auto dob = opt_date(patient.dob)) return age_from_dob(dob, on);
  return age_from_record(patient.age_years, opt_date(patient.age_recorded_on), on);
}

void stamp_age(Patient& patient, core::Date today) {
  if (patient.dob) {
    patient.age_years.reset();
    patient.age_recorded_on.reset();
  } else if (patient.age_years) {
    patient.age_recorded_on = core::iso_date(today);
  } else {
    patient.age_recorded_on.reset();
  }
}

}  // namespace vc::patients
