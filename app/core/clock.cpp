/*
 * Keeps the program's single wall clock and monotonic clock, and converts, parses and formats
 * dates. now_utc checks an atomic pin before the system clock, and the IST helpers add the fixed
 * offset to that result, so a pinned UTC moves now_ist and today_ist as well. mono_now is the
 * steady clock plus an offset that advance_mono adds to.
 */
#include "app/core/clock.h"

#include <atomic>
#include <climits>

#include <fmt/format.h>

namespace vc::core {

using namespace std::chrono;

namespace {

// LLONG_MIN means "not pinned": the real wall clock is used.
constexpr long long UNPINNED = LLONG_MIN;
std::atomic<long long> pinned_utc{UNPINNED};
std::atomic<double> mono_offset{0.0};

constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`; nullopt when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
  // Short text fails before any indexing: digits("2025", 2, 4) would need positions 2 to 5, so it
  // returns nullopt.
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

DateTime now_utc() {
  long long pinned = pinned_utc.load(std::memory_order_relaxed);
  if (pinned != UNPINNED) return DateTime{seconds{pinned}};
  // Floored to whole seconds, so two calls within one second compare equal and iso_datetime never
  // sees a fraction.
  return floor<seconds>(system_clock::now());
}

DateTime utcnow() { return now_utc(); }

DateTime now_ist() { return now_utc() + IST_OFFSET; }

Date today_ist() { return date_of(now_ist()); }

void set_test_now(std::optional<DateTime> utc) {
  // nullopt stores the sentinel, so the next now_utc reads the system clock again.
  pinned_utc.store(utc ? utc->time_since_epoch().count() : UNPINNED, std::memory_order_relaxed);
}

double mono_now() {
  double real = duration<double>(steady_clock::now().time_since_epoch()).count();
  return real + mono_offset.load(std::memory_order_relaxed);
}

void advance_mono(double seconds) { mono_offset.fetch_add(seconds, std::memory_order_relaxed); }

Date date_of(DateTime dt) { return Date{floor<days>(dt)}; }

DateTime at_midnight(Date d) { return DateTime{sys_days{d}}; }

DateTime make_datetime(Date d, int hour, int minute, int second) {
  return at_midnight(d) + hours{hour} + minutes{minute} + std::chrono::seconds{second};
}

Date add_days(Date d, int n) { return Date{sys_days{d} + days{n}}; }

std::string iso_date(Date d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

std::string iso_datetime(DateTime dt) {
  // Time since that day's midnight, split into hours, minutes and seconds; floor rather than
  // truncation keeps this right for dates before 1970.
  hh_mm_ss hms{dt - floor<days>(dt)};
  return fmt::format("{}T{:02}:{:02}:{:02}", iso_date(date_of(dt)), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<Date> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = digits(text, 0, 4);
  auto m = digits(text, 5, 2);
  auto d = digits(text, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  // year_month_day accepts any numbers, so ok() is what refuses "2025-02-30" or month 13.
  Date date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<DateTime> parse_datetime(std::string_view text) {
  if (text.size() < 16 || (text[10] != 'T' && text[10] != ' ')) return std::nullopt;
  auto date = parse_date(text.substr(0, 10));
  if (!date || text[13] != ':') return std::nullopt;
  auto h = digits(text, 11, 2);
  auto m = digits(text, 14, 2);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;

  int s = 0;
  std::size_t pos = 16;
  if (pos < text.size()) {
    // Anything after the minutes must start a seconds field: "2025-08-05T11:30Z" has 'Z' here and
    // is refused, which is how zone suffixes are kept out.
    if (text[pos] != ':') return std::nullopt;
    auto sec = digits(text, pos + 1, 2);
    if (!sec || *sec > 59) return std::nullopt;
    s = *sec;
    pos += 3;
    if (pos < text.size()) {
      // Fractions are dropped, but must still be well formed (up to nanoseconds).
      if (text[pos] != '.') return std::nullopt;
      std::size_t n = 0;
      while (pos + 1 + n < text.size() && is_digit(text[pos + 1 + n])) ++n;
      // The digits must run to the end: ".123456" gives n = 6 and passes, while "." gives n = 0
      // and ".5Z" leaves a character over, so both are refused.
      if (n == 0 || n > 9 || pos + 1 + n != text.size()) return std::nullopt;
    }
  }
  return make_datetime(*date, *h, *m, s);
}

std::string fmt_date(Date d) {
  weekday wd{sys_days{d}};
  // c_encoding counts Sunday as 0, matching WEEKDAYS; months run 1 to 12, hence the minus one.
  return fmt::format("{}, {} {}", WEEKDAYS[wd.c_encoding()], static_cast<unsigned>(d.day()),
                     MONTHS[static_cast<unsigned>(d.month()) - 1]);
}

std::string fmt_date(DateTime dt) { return fmt_date(date_of(dt)); }

std::string fmt_time(DateTime dt) {
  hh_mm_ss hms{dt - floor<days>(dt)};
  long h = hms.hours().count();
  long m = hms.minutes().count();
  const char* suffix = h < 12 ? "AM" : "PM";
  // Hour 0 shows as 12 AM and hour 12 as 12 PM; hour 13 gives 13 % 12 = 1, so 13:00 prints "1 PM".
  long shown = h % 12 == 0 ? 12 : h % 12;
  if (m == 0) return fmt::format("{} {}", shown, suffix);
  return fmt::format("{}:{:02} {}", shown, m, suffix);
}

bool overlaps(DateTime a_start, long long a_min, DateTime b_start, long long b_min) {
  // Strict comparisons make touching intervals disjoint: 10:00 for 30 minutes and 10:30 for 15
  // minutes give 10:30 < 10:30, which is false.
  return a_start < b_start + minutes{b_min} && b_start < a_start + minutes{a_min};
}

}  // namespace vc::core
