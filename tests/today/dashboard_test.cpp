// The dashboard's arithmetic: the no-show rate's rounding and threshold, and
// the IST week.
#include "app/today/dashboard.h"

#include <gtest/gtest.h>

namespace vc::today {
namespace {

// The rate is no_shows / (completed + no_shows) × 100 to one decimal, and null below five decided
// visits. For example 5/1 gives 16.67 → 16.7; 15/1 gives 6.25 → 6.2 and 13/3 gives 18.75 → 18.8,
// both rounded to the even digit.
TEST(Dashboard, NoShowRateRoundsHalfToEvenAndNeedsFiveDecidedVisits) {
  const struct {
    std::int64_t completed, no_shows;
    std::optional<double> rate;
  } cases[] = {
      {4, 1, 20.0}, {3, 1, std::nullopt}, {0, 4, std::nullopt}, {0, 5, 100.0}, {5, 0, 0.0},
      {5, 1, 16.7}, {15, 1, 6.2},         {13, 3, 18.8},        {31, 1, 3.1},  {199, 1, 0.5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(no_show_rate(c.completed, c.no_shows), c.rate) << c.completed << "/" << c.no_shows;
}

// Every day from Monday to Sunday maps to that Monday. The 17th is itself a Monday, and Friday 1
// January 2027 maps back across the year to 28 December 2026.
TEST(Dashboard, TheWeekBeginsOnMonday) {
  const auto monday = *core::parse_date("2026-08-10");
  for (const char* day : {"2026-08-10", "2026-08-12", "2026-08-16"})
    EXPECT_EQ(week_start(*core::parse_date(day)), monday) << day;
  EXPECT_EQ(week_start(*core::parse_date("2026-08-17")), *core::parse_date("2026-08-17"));
  EXPECT_EQ(week_start(*core::parse_date("2027-01-01")), *core::parse_date("2026-12-28"));
}

}  // namespace
}  // namespace vc::today
