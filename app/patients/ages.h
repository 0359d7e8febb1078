// A patient's age: the one rule every part of the clinic reads it through.
#pragma once

#include <optional>
#include <string>

#include "app/core/clock.h"
#include "app/patients/tables.h"

namespace vc::patients {

inline constexpr int MAX_AGE_YEARS = 120;

// Whole years from `dob` to `on`, as a person says their age; nullopt without
// a date of birth or when `on` comes before it.
std::optional<int> age_from_dob(const std::optional<core::Date>& dob, core::Date on);

// A stated age carried forward from the day it was stated. An undated age is
// never treated as fresh (nullopt); a statement dated after `on` is returned
// unchanged.
std::optional<int> age_from_record(std::optional<std::int64_t> age_years,
                                   const std::optional<core::Date>& recorded_on, core::Date on);

// The date of birth when there is one, otherwise the stated age, otherwise nullopt.
std::optional<int> effective_age_years(const Patient& patient, core::Date on);

// Re-derives the stated-age pair after the date of birth or the stated age
// changed: a date of birth clears any stated age; a stated age is dated with
// the server's `today`, never the caller's.
void stamp_age(Patient& patient, core::Date today);

}  // namespace vc::patients
