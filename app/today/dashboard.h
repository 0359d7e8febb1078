// The front desk's picture of the day, worked from IST dates: who is
// waiting, in the chair and done, what was collected, what today's patients
// still owe, the messages waiting, and the week's no-shows.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>

#include "app/core/clock.h"
#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::today {

// No-shows as a percentage of decided visits (completed plus no-shows), to
// one decimal place with a tie going to the even digit; nullopt below 5
// decided visits.
std::optional<double> no_show_rate(std::int64_t completed, std::int64_t no_shows);

// The Monday (IST) that begins the week of `day`.
core::Date week_start(core::Date day);

// The whole dashboard for the scope's clinic at the IST moment `now`.
boost::json::object dashboard(db::Unit& db, const db::Scope& scope, core::DateTime now_ist);

}  // namespace vc::today
