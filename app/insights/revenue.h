// Revenue: where the clinic's money stands now, at known stages of
// commitment. Estimates say so (`is_estimate`); nothing is forecast.
#pragma once

#include <boost/json.hpp>
#include <cstdint>

#include "app/core/clock.h"
#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::insights {

inline constexpr std::int64_t MIN_SAMPLE = 8;

// What is owed now (bills "unpaid" or "partial"), with its ageing by due date:
// "0-30" (not yet due included), "31-60" and "60+".
struct Debt {
  std::int64_t amount = 0;
  std::int64_t bills = 0;
  std::int64_t aged[3] = {0, 0, 0};
};
Debt debt_now(db::Unit& db, const db::Scope& scope, core::Date today);
boost::json::object aged_json(const Debt& d);

// A whole-rupee quotient rounded to the nearest rupee, an exact half to the even one.
std::int64_t round_half_even(std::int64_t num, std::int64_t den);
// numerator / denominator × 100 to one decimal place (as a number), or null.
boost::json::value percentage(std::int64_t num, std::int64_t den);

boost::json::object revenue_summary(db::Unit& db, const db::Scope& scope, int days,
                                    core::Date today);
boost::json::object revenue_rates(db::Unit& db, const db::Scope& scope, int days, core::Date today);
boost::json::object revenue_by_area(db::Unit& db, const db::Scope& scope, int days,
                                    core::Date today);
boost::json::object revenue_recalls(db::Unit& db, const db::Scope& scope, core::Date today);

}  // namespace vc::insights
