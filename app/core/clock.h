// One clock for the whole program, settable in tests. IST is fixed at
// UTC+05:30 (India has no daylight saving).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vc::core {

using Date = std::chrono::year_month_day;
// A zone-less date and time to the second. Which zone it means depends on the
// column: IST wall-clock for diary times, UTC for machine timestamps.
using DateTime = std::chrono::sys_seconds;

inline constexpr std::chrono::minutes IST_OFFSET{330};

// How far back a visit, a bill or a payment may be entered: three years of 365
// days, the same for every record a desk back-dates.
inline constexpr int MAX_BACKDATE_DAYS = 1095;

DateTime now_utc();
DateTime utcnow();  // same as now_utc(): every machine timestamp
DateTime now_ist();
Date today_ist();

// Tests pin the wall clock (UTC) or release it with nullopt.
void set_test_now(std::optional<DateTime> utc);

// Monotonic seconds for throttles and limiters; tests advance it.
double mono_now();
void advance_mono(double seconds);  // tests only: moves the monotonic clock forward

Date date_of(DateTime dt);
DateTime at_midnight(Date d);
DateTime make_datetime(Date d, int hour, int minute, int second = 0);
Date add_days(Date d, int days);

// "YYYY-MM-DD" and "YYYY-MM-DDTHH:MM:SS": the one format in storage and JSON.
std::string iso_date(Date d);
std::string iso_datetime(DateTime dt);
std::optional<Date> parse_date(std::string_view text);
// Accepts "YYYY-MM-DDTHH:MM[:SS[.ffffff]]" (or a blank instead of "T"); a zone
// suffix is refused. Fractions of a second are dropped.
std::optional<DateTime> parse_datetime(std::string_view text);

// "Tue, 5 Aug"
std::string fmt_date(Date d);
std::string fmt_date(DateTime dt);
// "11 AM", "11:30 AM", "12:05 AM", "1 PM"
std::string fmt_time(DateTime dt);

// Half-open intervals [a, a+a_min) and [b, b+b_min) intersect.
bool overlaps(DateTime a_start, long long a_min, DateTime b_start, long long b_min);

}  // namespace vc::core
