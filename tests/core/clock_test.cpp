/*
 * Unit-tests the clock helpers: display formatting of dates and times, strict parsing of ISO-style
 * strings, day arithmetic, and half-open overlap of slots measured in minutes. It also covers the
 * UTC and IST views of a wall clock that tests can pin, and a monotonic counter that can be
 * advanced by hand. ClockTest only unpins the wall clock after each test that pins it; the other
 * tests need no fixture.
 */
#include "app/core/clock.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vc::core {
namespace {

using namespace std::chrono;

// Builds a calendar date from plain numbers so the tables below stay short.
constexpr Date ymd(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

// Releases the pinned wall clock whatever a test did.
class ClockTest : public ::testing::Test {
 protected:
  // Passing nullopt unpins the clock, so later tests see system time.
  void TearDown() override { set_test_now(std::nullopt); }
};

TEST(ClockFormat, FmtDate) {
  // Cases include a leap day and both ends of the year; the day number is not zero-padded.
  const std::pair<Date, const char*> cases[] = {
      {ymd(2025, 8, 5), "Tue, 5 Aug"},    {ymd(2025, 8, 15), "Fri, 15 Aug"},
      {ymd(2024, 2, 29), "Thu, 29 Feb"},  {ymd(2025, 1, 1), "Wed, 1 Jan"},
      {ymd(2025, 12, 31), "Wed, 31 Dec"}, {ymd(2023, 10, 1), "Sun, 1 Oct"},
      {ymd(2000, 3, 1), "Wed, 1 Mar"},
  };
  for (const auto& [d, expected] : cases) EXPECT_EQ(fmt_date(d), expected) << iso_date(d);
}

TEST(ClockFormat, FmtDateOfDatetimeUsesItsDate) {
  EXPECT_EQ(fmt_date(make_datetime(ymd(2025, 8, 5), 23, 59, 59)), "Tue, 5 Aug");
  EXPECT_EQ(fmt_date(make_datetime(ymd(2025, 8, 5), 0, 0)), "Tue, 5 Aug");
}

TEST(ClockFormat, FmtTime) {
  struct Case {
    int h, m, s;
    const char* expected;
  };
  // Whole hours drop the minutes, midnight and noon read 12 AM and 12 PM, and seconds are ignored:
  // 13:30:59 gives 1:30 PM and 9:00:45 gives 9 AM.
  const Case cases[] = {
      {0, 0, 0, "12 AM"},    {0, 5, 0, "12:05 AM"},    {11, 0, 0, "11 AM"}, {11, 30, 0, "11:30 AM"},
      {12, 0, 0, "12 PM"},   {12, 30, 0, "12:30 PM"},  {13, 0, 0, "1 PM"},  {13, 30, 59, "1:30 PM"},
      {21, 5, 0, "9:05 PM"}, {23, 59, 59, "11:59 PM"}, {9, 0, 45, "9 AM"},  {10, 10, 0, "10:10 AM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_time(make_datetime(ymd(2025, 8, 5), c.h, c.m, c.s)), c.expected)
        << c.h << ":" << c.m << ":" << c.s;
  }
}

TEST(ClockOverlap, HalfOpenIntervals) {
  const Date d = ymd(2025, 8, 5);
  auto at = [&](int h, int m) { return make_datetime(d, h, m); };
  struct Case {
    DateTime a;
    long long a_min;
    DateTime b;
    long long b_min;
    bool expected;
    const char* why;
  };
  // Intervals are half-open: 11:00 for 30 minutes and 11:30 for 30 minutes do not overlap, but a
  // one-minute slot at 11:29 does. The midnight case shows the comparison uses full date-times.
  const Case cases[] = {
      {at(11, 0), 30, at(11, 30), 30, false, "ends exactly where the other starts"},
      {at(11, 0), 30, at(11, 29), 1, true, "last minute shared"},
      {at(11, 0), 30, at(11, 0), 30, true, "same start"},
      {at(11, 0), 1, at(11, 0), 90, true, "same start, different lengths"},
      {at(11, 0), 120, at(11, 30), 15, true, "one inside the other"},
      {at(11, 30), 15, at(11, 0), 120, true, "the other inside one"},
      {at(10, 0), 30, at(11, 0), 30, false, "apart"},
      {at(11, 30), 30, at(11, 0), 30, false, "touching, other way round"},
      {at(23, 30), 60, make_datetime(ymd(2025, 8, 6), 0, 15), 10, true, "across midnight"},
  };
  for (const auto& c : cases) {
    // Every case is also checked with its arguments swapped, so overlaps must be symmetric.
    EXPECT_EQ(overlaps(c.a, c.a_min, c.b, c.b_min), c.expected) << c.why;
    EXPECT_EQ(overlaps(c.b, c.b_min, c.a, c.a_min), c.expected) << c.why << " (swapped)";
  }
}

TEST(ClockParse, DatetimeAccepted) {
  // Seconds are optional, a space may replace T, and any fraction is dropped rather than rounded,
  // so 23:59:59.999 stays 23:59:59.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-08-05T11:30", "2025-08-05T11:30:00"},
      {"2025-08-05T11:30:45", "2025-08-05T11:30:45"},
      {"2025-08-05T11:30:45.123456", "2025-08-05T11:30:45"},
      {"2025-08-05T11:30:45.9", "2025-08-05T11:30:45"},
      {"2025-08-05 11:30", "2025-08-05T11:30:00"},
      {"2025-08-05 23:59:59.999", "2025-08-05T23:59:59"},
      {"2024-02-29T00:00:00", "2024-02-29T00:00:00"},
  };
  for (const auto& [text, expected] : cases) {
    auto dt = parse_datetime(text);
    ASSERT_TRUE(dt.has_value()) << text;
    EXPECT_EQ(iso_datetime(*dt), expected) << text;
  }
}

TEST(ClockParse, DatetimeRefused) {
  // Refused inputs include a date alone, any zone suffix, a ten-digit fraction, a trailing space,
  // a lower-case t, impossible days or times, and fields with too few digits.
  const char* cases[] = {
      "",
      "2025-08-05",
      "2025-08-05T",
      "2025-08-05T11",
      "2025-08-05T11:3",
      "2025-08-05T11:30Z",
      "2025-08-05T11:30:00Z",
      "2025-08-05T11:30:00+05:30",
      "2025-08-05T11:30:00.123Z",
      "2025-08-05T11:30:00-0100",
      "2025-08-05T11:30:",
      "2025-08-05T11:30:00.",
      "2025-08-05T11:30:00.1234567890",
      "2025-08-05T11:30:00 ",
      "2025-08-05x11:30",
      "2025-08-05t11:30",
      "2025-02-30T10:00",
      "2023-02-29T10:00",
      "2025-13-01T10:00",
      "2025-08-05T24:00",
      "2025-08-05T12:60",
      "2025-08-05T12:00:60",
      "2025-8-05T11:30",
      "25-08-05T11:30",
      "2025-08-05T1:30:00",
      "2025-08-05T+1:30",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_datetime(text).has_value()) << text;
}

TEST(ClockParse, DateAcceptedAndRefused) {
  EXPECT_EQ(parse_date("2025-08-05"), ymd(2025, 8, 5));
  EXPECT_EQ(parse_date("2024-02-29"), ymd(2024, 2, 29));
  EXPECT_EQ(parse_date("2000-02-29"), ymd(2000, 2, 29));
  // 1900 was not a leap year but 2000 was, so only the 2000 leap day is accepted; a leading sign
  // or space is refused.
  const char* refused[] = {
      "",           "2025-02-30",  "2023-02-29",       "1900-02-29",  "2025-00-10",
      "2025-13-01", "2025-08-00",  "2025-08-32",       "2025-8-5",    "2025/08/05",
      "20250805",   " 2025-08-05", "2025-08-05T00:00", "2025-08-05 ", "2025-0a-05",
      "+025-08-05",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_date(text).has_value()) << text;
}

TEST(ClockParse, IsoRoundTrips) {
  // A year below 1000 round-trips with a leading zero.
  for (const char* text : {"2025-08-05", "2024-02-29", "1999-12-31", "0999-01-09"}) {
    auto d = parse_date(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(iso_date(*d), text);
  }
  for (const char* text : {"2025-08-05T00:00:00", "2025-08-05T09:05:07", "2024-12-31T23:59:59"}) {
    auto dt = parse_datetime(text);
    ASSERT_TRUE(dt) << text;
    EXPECT_EQ(iso_datetime(*dt), text);
  }
}

TEST(ClockArithmetic, BuildingAndShiftingDates) {
  const Date d = ymd(2025, 8, 5);
  EXPECT_EQ(iso_datetime(at_midnight(d)), "2025-08-05T00:00:00");
  EXPECT_EQ(iso_datetime(make_datetime(d, 13, 7)), "2025-08-05T13:07:00");
  EXPECT_EQ(iso_datetime(make_datetime(d, 13, 7, 9)), "2025-08-05T13:07:09");
  EXPECT_EQ(date_of(make_datetime(d, 23, 59, 59)), d);
  EXPECT_EQ(date_of(at_midnight(d)), d);

  // The shifts cross month, leap-day and year boundaries in both directions.
  const std::tuple<Date, int, Date> shifts[] = {
      {d, 0, d},
      {d, 1, ymd(2025, 8, 6)},
      {ymd(2025, 1, 31), 1, ymd(2025, 2, 1)},
      {ymd(2024, 2, 28), 1, ymd(2024, 2, 29)},
      {ymd(2025, 2, 28), 1, ymd(2025, 3, 1)},
      {ymd(2025, 12, 31), 1, ymd(2026, 1, 1)},
      {ymd(2025, 1, 1), -1, ymd(2024, 12, 31)},
      {ymd(2025, 3, 1), -1, ymd(2025, 2, 28)},
      {d, 365, ymd(2026, 8, 5)},
  };
  for (const auto& [from, n, expected] : shifts)
    EXPECT_EQ(add_days(from, n), expected) << iso_date(from) << " + " << n;
}

TEST_F(ClockTest, PinnedNowAcrossIstMidnight) {
  // IST midnight is 18:30 UTC of the previous day.
  set_test_now(make_datetime(ymd(2025, 8, 4), 18, 29, 59));
  // now_utc and utcnow both return the pinned instant. now_ist adds 5 h 30 min, so one second
  // before 18:30 UTC is still 23:59:59 IST.
  EXPECT_EQ(iso_datetime(now_utc()), "2025-08-04T18:29:59");
  EXPECT_EQ(utcnow(), now_utc());
  EXPECT_EQ(iso_datetime(now_ist()), "2025-08-04T23:59:59");
  EXPECT_EQ(today_ist(), ymd(2025, 8, 4));

  // At 18:30:00 UTC the IST date has rolled over to the next day while the UTC date has not.
  set_test_now(make_datetime(ymd(2025, 8, 4), 18, 30, 0));
  EXPECT_EQ(iso_datetime(now_ist()), "2025-08-05T00:00:00");
  EXPECT_EQ(today_ist(), ymd(2025, 8, 5));
  EXPECT_EQ(date_of(now_utc()), ymd(2025, 8, 4));

  // New Year's Eve: IST has turned the year while UTC has not.
  set_test_now(make_datetime(ymd(2025, 12, 31), 20, 0, 0));
  EXPECT_EQ(today_ist(), ymd(2026, 1, 1));
}

TEST_F(ClockTest, ReleasedClockFollowsTheSystem) {
  // Pinning and then unpinning must leave no trace. The system readings are floored to seconds, so
  // now_utc is expected at one-second resolution.
  set_test_now(make_datetime(ymd(2001, 1, 1), 0, 0));
  set_test_now(std::nullopt);
  auto before = floor<seconds>(system_clock::now());
  auto now = now_utc();
  auto after = floor<seconds>(system_clock::now());
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_EQ(now_ist() - now_utc(), IST_OFFSET);
}

TEST(ClockMono, AdvanceMovesForwardByTheAmount) {
  double t0 = mono_now();
  // Advancing by 90 moves the reading by at least 90 and by less than 91, which leaves room for
  // real time passing.
  advance_mono(90.0);
  double t1 = mono_now();
  EXPECT_GE(t1 - t0, 90.0);
  EXPECT_LT(t1 - t0, 91.0);
  EXPECT_GE(mono_now(), t1);
}

TEST(ClockMono, ConcurrentAdvancesAreAllCounted) {
  double t0 = mono_now();
  std::vector<std::thread> threads;
  // Four threads each add 100000 one-second steps; a total below 400000 would mean lost updates.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 100000; ++j) advance_mono(1.0);
    });
  for (auto& t : threads) t.join();
  double moved = mono_now() - t0;
  EXPECT_GE(moved, 400000.0);
  EXPECT_LT(moved, 400001.0);
}

}  // namespace
}  // namespace vc::core
