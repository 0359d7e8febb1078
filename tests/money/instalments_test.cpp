// Generated instalment schedules: the split adds up to the balance to the
// rupee, and monthly dates keep their day, clamped to the month's end.
#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/money/instalments.h"

namespace vc::money {
namespace {

using namespace std::chrono;

// Builds a calendar date from plain year, month and day numbers so the case tables read as dates.
// No range check happens here.
core::Date d(int y, unsigned m, unsigned day) {
  return year_month_day{year(y), month(m), std::chrono::day(day)};
}

TEST(InstalmentSchedule, SplitsAddUpToTheBalance) {
  struct Case {
    std::int64_t balance, count;
    std::vector<std::int64_t> amounts;
  };
  // The table pins two patterns. Small balances spread the leftover rupee over the first
  // instalments: 299 in 3 gives 100, 100, 99. Larger balances give round later instalments and put
  // the rest in the first: 12345 in 4 gives 3345 and then three of 3000.
  const std::vector<Case> cases = {
      {10000, 3, {3400, 3300, 3300}},
      {299, 3, {100, 100, 99}},
      {250, 3, {84, 83, 83}},
      {199, 2, {100, 99}},
      {300, 3, {100, 100, 100}},
      {12345, 4, {3345, 3000, 3000, 3000}},
      {1, 2, {1, 0}},  // refused later: every instalment must be more than zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.balance) + " in " + std::to_string(c.count));
    std::vector<std::int64_t> got;
    // Only the amounts are compared here, so the start date and the "week" interval are fixed; due
    // dates are checked in the next test.
    for (const auto& r : generate_schedule(c.balance, c.count, d(2027, 1, 5), "week"))
      got.push_back(r.amount);
    EXPECT_EQ(got, c.amounts);
  }
}

TEST(InstalmentSchedule, DueDatesByIntervalWithMonthEndsClamped) {
  struct Case {
    core::Date first;
    std::string every;
    std::vector<core::Date> due;
  };
  // Monthly dates keep the first date's day and clamp only where a month is short. 31 Jan 2027
  // gives 28 Feb, then 31 Mar again, and in leap 2028 it gives 29 Feb. Weekly and two-weekly steps
  // run across the year end.
  const std::vector<Case> cases = {
      {d(2027, 1, 31), "month", {d(2027, 1, 31), d(2027, 2, 28), d(2027, 3, 31)}},
      {d(2028, 1, 31), "month", {d(2028, 1, 31), d(2028, 2, 29), d(2028, 3, 31)}},
      {d(2027, 11, 30), "month", {d(2027, 11, 30), d(2027, 12, 30), d(2028, 1, 30)}},
      {d(2027, 12, 28), "week", {d(2027, 12, 28), d(2028, 1, 4), d(2028, 1, 11)}},
      {d(2027, 12, 28), "2weeks", {d(2027, 12, 28), d(2028, 1, 11), d(2028, 1, 25)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::iso_date(c.first) + " " + c.every);
    std::vector<core::Date> got;
    for (const auto& r : generate_schedule(900, 3, c.first, c.every)) got.push_back(r.due_on);
    EXPECT_EQ(got, c.due);
  }
}

TEST(InstalmentSchedule, RefusalsComeBeforeAnyDateIsWorkedOut) {
  // Gives back the refusal text, or "none" when the call succeeds, so each expectation names the
  // exact message.
  const auto refusal = [](std::int64_t n, const std::string& every) {
    try {
      generate_schedule(1000, n, d(2027, 1, 5), every);
    } catch (const core::Refusal& e) {
      return std::string(e.what());
    }
    return std::string("none");
  };
  EXPECT_EQ(refusal(1, "month"), "Split into at least 2 instalments");
  EXPECT_EQ(refusal(3, "day"), "every must be week, 2weeks or month");
  // 24 instalments is the highest count accepted and 25 the lowest refused.
  EXPECT_EQ(refusal(25, "month"), "A plan has between 2 and 24 instalments");
  EXPECT_EQ(refusal(24, "month"), "none");
}

}  // namespace
}  // namespace vc::money
