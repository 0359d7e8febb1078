/*
 * Builds one JSON report of a clinic's money, visits, patients and lab work over a date window.
 * resolve turns a preset or explicit dates into an inclusive window, and a previous window of the
 * same length is placed just before it. Queries scoped to the clinic feed the totals, the daily
 * and monthly series and the rankings. The facts section then reads those same locals to write
 * short sentences tagged good, watch or neutral. Payments, bills and appointments are bounded by
 * local-midnight text; patients.created_at is bounded by the same days shifted by IST_OFFSET.
 */
#include "app/insights/analytics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "app/core/errors.h"
#include "app/core/record.h"
#include "app/insights/revenue.h"
#include "app/lab/tables.h"
#include "app/money/money.h"

namespace vc::insights {

namespace json = boost::json;
using money::inr;
using std::chrono::sys_days;

namespace {

// key is matched against WindowIn::preset; days 0 marks the all-time preset, which resolve handles
// on its own path.
struct Preset {
  const char* key;
  const char* label;
  int days;  // 0: all time
};
constexpr Preset PRESETS[] = {{"30", "Last 30 days", 30},
                              {"90", "Last 90 days", 90},
                              {"365", "Last 12 months", 365},
                              {"all", "All time", 0}};
// The order starts on Monday. (c_encoding() + 6) % 7 turns C's Sunday-first numbering into this
// index: Sunday 0 becomes 6 and Monday 1 becomes 0.
constexpr const char* WEEKDAYS[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                    "Friday", "Saturday", "Sunday"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// This status list is pasted into the SQL text. Bills in any other status are left out of every
// billing figure below, the monthly series and the treatments list included.
constexpr const char* LIVE = "('unpaid', 'partial', 'paid', 'written_off')";

// The lab register's cases billed on days from `from` to `to`, both included.
std::vector<LabCaseFacts> lab_cases(db::Unit& db, const db::Scope& scope, core::Date from,
                                    core::Date to) {
  // Rows come back ordered by billed_on, created_at and id, so the per-lab list later meets labs
  // in that order. fitted_on stays empty when no fitting is stored.
  std::vector<LabCaseFacts> out;
  for (auto& c : db::from_rows<lab::LabCase>(db::select(
           db, scope, lab::lab_cases_table(), "billed_on >= ? AND billed_on <= ?",
           {core::iso_date(from), core::iso_date(to)}, "ORDER BY billed_on, created_at, id")))
    out.push_back({std::move(c.lab_name), std::move(c.stage), c.billed_amount, c.lab_cost,
                   core::parse_date(c.billed_on),
                   c.fitted_on ? core::parse_date(*c.fitted_on) : std::nullopt, c.remakes});
  return out;
}

// The two bounds are used as half-open ranges: [midnight of the first day, midnight after the last
// day). midnight gives the stored wall-clock form. utc_midnight subtracts IST_OFFSET and is used
// only for patients.created_at.
std::string midnight(core::Date d) { return core::iso_datetime(core::at_midnight(d)); }
std::string utc_midnight(core::Date d) {
  return core::iso_datetime(core::at_midnight(d) - core::IST_OFFSET);
}

// The IST calendar day (or month) of a stored wall-clock column, as text. The
// two dialects keep date-times differently (text in SQLite, timestamp in
// PostgreSQL); the column name is always one of this file's constants.
std::string day_of(db::Dialect d, const char* column) {
  // The SQLite forms cut characters from the stored text: characters 1–10 are YYYY-MM-DD, 1–7 are
  // YYYY-MM and 12–13 are the hour. This assumes the text begins "YYYY-MM-DD" with the hour right
  // after the separator.
  return d == db::Dialect::Sqlite ? fmt::format("substr({}, 1, 10)", column)
                                  : fmt::format("to_char({}, 'YYYY-MM-DD')", column);
}
std::string month_of(db::Dialect d, const char* column) {
  return d == db::Dialect::Sqlite ? fmt::format("substr({}, 1, 7)", column)
                                  : fmt::format("to_char({}, 'YYYY-MM')", column);
}
std::string hour_of(db::Dialect d, const char* column) {
  return d == db::Dialect::Sqlite ? fmt::format("substr({}, 12, 2)", column)
                                  : fmt::format("to_char({}, 'HH24')", column);
}

// The raw integer goes out with its inr display text, so a client never has to format money
// itself.
json::object pair_of(std::int64_t amount) {
  return json::object{{"amount", amount}, {"display", inr(amount)}};
}

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

// The percentage as a double (for the text), when the denominator is not 0.
std::optional<double> pct(std::int64_t num, std::int64_t den) {
  const auto v = percentage(num, den);
  if (v.is_null()) return std::nullopt;
  return v.as_double();
}

// Below MIN_SAMPLE the value is null and a note gives what is needed and what there is, so a rate
// on too few cases is never shown. The facts section tests for that null.
json::object rate_json(std::int64_t num, std::int64_t sample) {
  if (sample < MIN_SAMPLE)
    return json::object{
        {"value", nullptr},
        {"sample", sample},
        {"note", fmt::format("Not enough yet — needs {}, has {}.", MIN_SAMPLE, sample)}};
  return json::object{{"value", percentage(num, sample)}, {"sample", sample}};
}

// The count is b minus a in whole days, negative when b comes first; 1 Aug to 3 Aug gives 2.
long long days_between(core::Date a, core::Date b) { return (sys_days(b) - sys_days(a)).count(); }

// Only the first 10 characters of a date-time are read. Text that is shorter, absent or does not
// parse gives nullopt.
std::optional<core::Date> date_of_text(const std::optional<std::string>& text) {
  if (!text || text->size() < 10) return std::nullopt;
  return core::parse_date(std::string_view(*text).substr(0, 10));
}

// start and end are both included in the window.
struct Window {
  core::Date start, end;
  std::string label;
  bool all_time = false;
};

// A preset is checked first, and an unknown one is refused with 422. Explicit from/to then
// override any preset: a missing from falls back to the first activity, or to today, and a missing
// to falls back to today. With no dates, "all" runs from the first activity to today; otherwise
// the window is the last `days` days ending today. For example, days 30 with today 30 Sep starts
// on 1 Sep.
Window resolve(const WindowIn& in, std::optional<core::Date> first, core::Date today) {
  int days = in.days;
  bool all = false;
  if (!in.preset.empty()) {
    const auto* p = std::find_if(std::begin(PRESETS), std::end(PRESETS),
                                 [&](const Preset& x) { return in.preset == x.key; });
    if (p == std::end(PRESETS))
      throw core::Refusal(422, "Unknown preset. Use one of: 30, 90, 365, all.");
    if (p->days == 0)
      all = true;
    else
      days = p->days;
  }
  if (!in.from.empty() || !in.to.empty()) {
    const auto parse = [](const std::string& text) {
      // Only a 10-character text is passed to parse_date; any other length is refused outright.
      const auto d = text.size() == 10 ? core::parse_date(text) : std::nullopt;
      if (!d) throw core::Refusal(422, "Dates must look like 2026-08-14.");
      return *d;
    };
    Window w;
    w.start = !in.from.empty() ? parse(in.from) : first.value_or(today);
    w.end = !in.to.empty() ? parse(in.to) : today;
    if (w.end < w.start) throw core::Refusal(422, "The end date is before the start date.");
    // The span is checked before the label is built, so an over-long range is refused with its
    // limit given in whole years.
    if (days_between(w.start, w.end) > MAX_WINDOW_DAYS)
      throw core::Refusal(
          422, fmt::format("That range is over {} years. Check the year.", MAX_WINDOW_DAYS / 365));
    w.label = core::fmt_date(w.start) + " – " + core::fmt_date(w.end);
    return w;
  }
  if (all) return {first.value_or(today), today, "All time", true};
  return {core::add_days(today, -(days - 1)), today, fmt::format("Last {} days", days), false};
}

struct Sums {
  std::int64_t amount = 0, count = 0;
};

// The sum runs from midnight of `from` to midnight after `to`, so the whole `to` day counts. With
// no payments it returns 0 and 0, through COALESCE and COUNT.
Sums earned_between(db::Unit& db, const std::string& clinic, core::Date from, core::Date to) {
  const auto r = db.query_one(
      "SELECT COALESCE(SUM(amount), 0) AS amount, COUNT(*) AS n FROM payments WHERE clinic_id = ? "
      "AND received_at >= ? AND received_at < ?",
      {clinic, midnight(from), midnight(core::add_days(to, 1))});
  return {r->i64("amount"), r->i64("n")};
}

std::string weekday_name(core::Date d) {
  const std::chrono::weekday wd{sys_days(d)};
  return WEEKDAYS[(wd.c_encoding() + 6) % 7];
}

// Hour 0 gives "12 am", 12 gives "12 pm" and 13 gives "1 pm".
std::string hour_label(int h) {
  const int twelve = h % 12 == 0 ? 12 : h % 12;
  return fmt::format("{} {}", twelve, h < 12 ? "am" : "pm");
}

std::string plural_s(std::int64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// The all-time preset's days is sent as null rather than 0.
json::array presets_json() {
  json::array out;
  for (const auto& p : PRESETS)
    out.push_back({{"key", p.key},
                   {"label", p.label},
                   {"days", p.days ? json::value(p.days) : json::value(nullptr)}});
  return out;
}

json::object analytics(db::Unit& db, const db::Scope& scope, const WindowIn& in, core::Date today) {
  const auto& clinic = scope.clinic_id();
  const auto dialect = db.dialect();

  // First activity.
  std::optional<core::Date> first;
  // First activity is the earlier of the first bill issued and the first payment received. A
  // clinic with neither leaves `first` empty, and later code checks that.
  for (const char* sql : {"SELECT MIN(issued_at) AS m FROM bills WHERE clinic_id = ?",
                          "SELECT MIN(received_at) AS m FROM payments WHERE clinic_id = ?"})
    if (const auto r = db.query_one(sql, {clinic}); r && !r->is_null("m"))
      if (const auto d = date_of_text(r->opt_str("m")); d && (!first || *d < *first)) first = d;

  const auto w = resolve(in, first, today);
  // span counts both end days. The previous window has the same length and ends the day before:
  // 1–30 Sep has span 30, so the previous window runs from 2 Aug to 31 Aug.
  const auto span = days_between(w.start, w.end) + 1;
  const auto prev_end = core::add_days(w.start, -1);
  const auto prev_start = core::add_days(w.start, -static_cast<int>(span));
  const auto lo = midnight(w.start), hi = midnight(core::add_days(w.end, 1));

  const auto earned = earned_between(db, clinic, w.start, w.end);
  const auto previous = earned_between(db, clinic, prev_start, prev_end);

  const auto b = db.query_one(
      std::string("SELECT COALESCE(SUM(total), 0) AS amount, COUNT(*) AS n, "
                  "COALESCE(SUM(discount), 0) AS discount FROM bills WHERE clinic_id = ? AND "
                  "issued_at >= ? AND issued_at < ? AND status IN ") +
          LIVE,
      {clinic, lo, hi});
  const auto billed = b->i64("amount"), bills = b->i64("n");
  // Concessions are filtered on granted_on as date text, both ends included. Their count of
  // distinct bills is what the facts quote.
  const auto c = db.query_one(
      "SELECT COALESCE(SUM(amount), 0) AS amount, COUNT(*) AS n, COUNT(DISTINCT bill_id) AS "
      "bills, COALESCE(MAX(amount), 0) AS largest FROM bill_concessions WHERE clinic_id = ? AND "
      "granted_on >= ? AND granted_on <= ?",
      {clinic, core::iso_date(w.start), core::iso_date(w.end)});
  const auto conceded = c->i64("amount"), conceded_bills = c->i64("bills");

  // All time.
  const auto all_paid = db.query_one(
      "SELECT COALESCE(SUM(amount), 0) AS amount, COUNT(*) AS n FROM payments WHERE clinic_id = ?",
      {clinic});
  const auto all_billed = db.query_one(
      std::string("SELECT COALESCE(SUM(total), 0) AS amount, COUNT(*) AS n FROM bills WHERE "
                  "clinic_id = ? AND status IN ") +
          LIVE,
      {clinic});
  // Months of activity are the days since first activity divided by 30.44 and rounded, with at
  // least 1; 100 days gives 3.29, so 3. With no activity months stays 0, and per_month reports 0.
  std::int64_t months = 0;
  if (first) {
    const auto d = std::max<long long>(days_between(*first, today), 1);
    months = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::nearbyint(static_cast<double>(d) / 30.44)));
  }

  // Daily series.
  std::map<std::string, std::int64_t> per_day;
  // per_day is keyed by day text. The loop below walks every day of the window, so days without
  // payments appear with 0. quiet counts those days. best uses a strict >, so on a tie it keeps
  // the earlier day.
  for (const auto& r : db.query("SELECT " + day_of(dialect, "received_at") +
                                    " AS d, COALESCE(SUM(amount), 0) AS amount FROM payments "
                                    "WHERE clinic_id = ? AND received_at >= ? AND received_at < ? "
                                    "GROUP BY " +
                                    day_of(dialect, "received_at"),
                                {clinic, lo, hi}))
    per_day[r.str("d")] = r.i64("amount");
  json::array daily;
  std::int64_t quiet = 0, best = 0;
  std::optional<core::Date> best_day;
  for (auto d = w.start; d <= w.end; d = core::add_days(d, 1)) {
    const auto it = per_day.find(core::iso_date(d));
    const auto amount = it == per_day.end() ? 0 : it->second;
    if (amount == 0) ++quiet;
    if (amount > best) best = amount, best_day = d;
    daily.push_back(json::object{{"date", core::iso_date(d)},
                                 {"label", core::fmt_date(d)},
                                 {"weekday", weekday_name(d)},
                                 {"amount", amount},
                                 {"display", inr(amount)}});
  }

  // Monthly series from the first activity on.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> per_month;
  // The monthly series covers all time, not just the window. Its keys are YYYY-MM, which sort as
  // text in calendar order, so begin and rbegin are the first and last months seen in payments or
  // bills. The loop fills any month between them with zeros.
  for (const auto& r : db.query("SELECT " + month_of(dialect, "received_at") +
                                    " AS m, COALESCE(SUM(amount), 0) AS amount FROM payments "
                                    "WHERE clinic_id = ? GROUP BY " +
                                    month_of(dialect, "received_at"),
                                {clinic}))
    per_month[r.str("m")].first = r.i64("amount");
  for (const auto& r : db.query("SELECT " + month_of(dialect, "issued_at") +
                                    " AS m, COALESCE(SUM(total), 0) AS amount FROM bills WHERE "
                                    "clinic_id = ? AND status IN " +
                                    LIVE + " GROUP BY " + month_of(dialect, "issued_at"),
                                {clinic}))
    per_month[r.str("m")].second = r.i64("amount");
  json::array monthly;
  if (!per_month.empty()) {
    const auto ym = [](const std::string& m) {
      return std::chrono::year_month{std::chrono::year(std::stoi(m.substr(0, 4))),
                                     std::chrono::month(std::stoul(m.substr(5, 2)))};
    };
    for (auto m = ym(per_month.begin()->first); m <= ym(per_month.rbegin()->first);
         m += std::chrono::months(1)) {
      const auto key =
          fmt::format("{:04}-{:02}", static_cast<int>(m.year()), static_cast<unsigned>(m.month()));
      const auto it = per_month.find(key);
      const auto e = it == per_month.end() ? 0 : it->second.first;
      const auto bl = it == per_month.end() ? 0 : it->second.second;
      monthly.push_back(json::object{
          {"month", key},
          {"label", fmt::format("{} {:02}", MONTHS[static_cast<unsigned>(m.month()) - 1],
                                static_cast<int>(m.year()) % 100)},
          {"earned", e},
          {"earned_display", inr(e)},
          {"billed", bl}});
    }
  }

  // Treatments.
  struct Group {
    // Rows come per slug and label, ordered by first issue. A group is appended when its slug is
    // first met, and an empty slug is collected under "(not recorded)".
    std::string slug;
    std::int64_t billed = 0, items = 0, units = 0;
    std::vector<std::pair<std::string, std::int64_t>> labels;  // in order first met
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> group_at;
  for (const auto& r : db.query(
           std::string("SELECT i.treatment_slug AS slug, i.label AS label, "
                       "COALESCE(SUM(i.line_total), 0) AS billed, COUNT(*) AS n, "
                       "COALESCE(SUM(i.qty), 0) AS units, MIN(b.issued_at) AS seen "
                       "FROM bill_items i JOIN bills b ON b.id = i.bill_id WHERE b.clinic_id = ? "
                       "AND b.issued_at >= ? AND b.issued_at < ? AND b.status IN ") +
               LIVE +
               " GROUP BY i.treatment_slug, i.label ORDER BY MIN(b.issued_at), "
               "i.treatment_slug, i.label",
           {clinic, lo, hi})) {
    auto slug = r.str("slug");
    if (slug.empty()) slug = "(not recorded)";
    auto [it, fresh] = group_at.emplace(slug, groups.size());
    if (fresh) {
      Group g;
      g.slug = slug;
      groups.push_back(std::move(g));
    }
    auto& g = groups[it->second];
    g.billed += r.i64("billed");
    g.items += r.i64("n");
    g.units += r.i64("units");
    // Only labels that are not empty are kept. The top label is the one on the most items; the
    // strict > keeps the first one met on a tie.
    if (!r.str("label").empty()) g.labels.emplace_back(r.str("label"), r.i64("n"));
  }
  // The stable sort by billed, largest first, leaves groups with equal billing in the order they
  // were first met.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.billed > b.billed; });
  std::int64_t treatments_total = 0;
  for (const auto& g : groups) treatments_total += g.billed;
  json::array treatments;
  std::string top_name;
  std::optional<double> top_share;
  for (const auto& g : groups) {
    std::string top;
    std::int64_t most = 0;
    for (const auto& [label, n] : g.labels)
      if (n > most) top = label, most = n;
    // With nothing billed the denominator becomes 1, so each share is a number instead of null.
    const auto share = percentage(g.billed, treatments_total == 0 ? 1 : treatments_total);
    // After the sort the first group is the largest earner. Its name for the facts is its top
    // label, or else its slug with hyphens turned into spaces.
    if (!top_share) {
      top_share = share.as_double();
      top_name = top;
      if (top_name.empty()) {
        top_name = g.slug;
        std::replace(top_name.begin(), top_name.end(), '-', ' ');
      }
    }
    treatments.push_back(json::object{{"slug", g.slug},
                                      {"billed", g.billed},
                                      {"billed_display", inr(g.billed)},
                                      {"items", g.items},
                                      {"units", g.units},
                                      {"top_label", top},
                                      {"share_pct", share}});
  }

  // Methods.
  struct Method {
    std::string method;
    std::int64_t amount = 0, count = 0;
  };
  std::vector<Method> methods_found;
  for (const auto& r :
       db.query("SELECT method, COALESCE(SUM(amount), 0) AS amount, COUNT(*) AS n FROM payments "
                "WHERE clinic_id = ? AND received_at >= ? AND received_at < ? GROUP BY method "
                "ORDER BY method",
                {clinic, lo, hi}))
    methods_found.push_back({r.str("method").empty() ? "(not recorded)" : r.str("method"),
                             r.i64("amount"), r.i64("n")});
  // SQL orders the methods by name, so after this stable sort methods with equal amounts stay in
  // alphabetical order.
  std::stable_sort(methods_found.begin(), methods_found.end(),
                   [](const Method& a, const Method& b) { return a.amount > b.amount; });
  json::array methods;
  for (const auto& m : methods_found)
    methods.push_back(
        json::object{{"method", m.method},
                     {"amount", m.amount},
                     {"count", m.count},
                     {"display", inr(m.amount)},
                     {"share_pct", percentage(m.amount, earned.amount == 0 ? 1 : earned.amount)}});

  // Visits.
  std::int64_t booked = 0, completed = 0, no_shows = 0, cancelled = 0, chair_minutes = 0;
  // booked counts appointments in every status, while chair minutes add up only for completed
  // ones.
  for (const auto& r :
       db.query("SELECT status, COUNT(*) AS n, COALESCE(SUM(duration_min), 0) AS minutes FROM "
                "appointments WHERE clinic_id = ? AND starts_at >= ? AND starts_at < ? GROUP BY "
                "status",
                {clinic, lo, hi})) {
    const auto n = r.i64("n");
    booked += n;
    const auto& s = r.str("status");
    if (s == "completed") completed += n, chair_minutes += r.i64("minutes");
    if (s == "no_show") no_shows += n;
    if (s == "cancelled") cancelled += n;
  }
  std::int64_t by_weekday[7] = {};
  // Completed visits are counted per day text and folded onto Monday-first weekdays. A day text
  // that does not parse is skipped.
  for (const auto& r : db.query("SELECT " + day_of(dialect, "starts_at") +
                                    " AS d, COUNT(*) AS n FROM appointments WHERE clinic_id = ? "
                                    "AND starts_at >= ? AND starts_at < ? AND status = "
                                    "'completed' GROUP BY " +
                                    day_of(dialect, "starts_at"),
                                {clinic, lo, hi}))
    if (const auto d = core::parse_date(r.str("d"))) {
      const std::chrono::weekday wd{sys_days(*d)};
      by_weekday[(wd.c_encoding() + 6) % 7] += r.i64("n");
    }
  std::map<int, std::int64_t> by_hour_found;
  // A missing hour reads as 0 through operator[]. Only hours 9 to 21 are sent, so completed visits
  // starting at other hours are left out of by_hour.
  for (const auto& r : db.query("SELECT " + hour_of(dialect, "starts_at") +
                                    " AS h, COUNT(*) AS n FROM appointments WHERE clinic_id = ? "
                                    "AND starts_at >= ? AND starts_at < ? AND status = "
                                    "'completed' GROUP BY " +
                                    hour_of(dialect, "starts_at"),
                                {clinic, lo, hi}))
    by_hour_found[std::stoi(r.str("h"))] += r.i64("n");
  json::array weekdays, hours;
  // busiest is the first day with strictly the most visits, so ties go to the earlier weekday.
  // With no visits it stays at Monday, which is why the fact below also needs a count above 0.
  int busiest = 0;
  for (int i = 0; i < 7; ++i) {
    weekdays.push_back({{"day", WEEKDAYS[i]}, {"visits", by_weekday[i]}});
    if (by_weekday[i] > by_weekday[busiest]) busiest = i;
  }
  for (int h = 9; h <= 21; ++h)
    hours.push_back({{"hour", h}, {"label", hour_label(h)}, {"visits", by_hour_found[h]}});
  // Cancellations are left out: the rate is no-shows over visits that either happened or were
  // missed.
  const auto no_show_rate = rate_json(no_shows, completed + no_shows);

  // Patients.
  const auto ulo = utc_midnight(w.start), uhi = utc_midnight(core::add_days(w.end, 1));
  // A query that returns no row counts as 0.
  const auto count1 = [&](const std::string& sql, const db::Params& params) {
    const auto r = db.query_one(sql, params);
    return r ? r->i64("n") : 0;
  };
  const auto seen = count1(
      "SELECT COUNT(DISTINCT patient_id) AS n FROM appointments WHERE clinic_id = ? AND "
      "starts_at >= ? AND starts_at < ? AND status = 'completed'",
      {clinic, lo, hi});
  const auto registered = count1(
      "SELECT COUNT(*) AS n FROM patients WHERE clinic_id = ? AND created_at >= ? AND "
      "created_at < ?",
      {clinic, ulo, uhi});
  // fresh counts patients who both registered in the window and had a completed visit in it.
  const auto fresh = count1(
      "SELECT COUNT(DISTINCT a.patient_id) AS n FROM appointments a JOIN patients p ON p.id = "
      "a.patient_id AND p.clinic_id = a.clinic_id WHERE a.clinic_id = ? AND a.starts_at >= ? AND "
      "a.starts_at < ? AND a.status = 'completed' AND p.created_at >= ? AND p.created_at < ?",
      {clinic, lo, hi, ulo, uhi});
  const auto paying = count1(
      "SELECT COUNT(DISTINCT b.patient_id) AS n FROM payments p JOIN bills b ON b.id = p.bill_id "
      "AND b.clinic_id = p.clinic_id WHERE p.clinic_id = ? AND p.received_at >= ? AND "
      "p.received_at < ?",
      {clinic, lo, hi});
  // SQL sorts sources by name, and the stable sort by count keeps that order between sources with
  // equal counts.
  json::array sources;
  {
    std::vector<std::pair<std::string, std::int64_t>> found;
    for (const auto& r : db.query(
             "SELECT source, COUNT(*) AS n FROM patients WHERE clinic_id = ? AND created_at >= ? "
             "AND created_at < ? GROUP BY source ORDER BY source",
             {clinic, ulo, uhi}))
      found.emplace_back(r.str("source").empty() ? "(not asked)" : r.str("source"), r.i64("n"));
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [s, n] : found) sources.push_back({{"source", s}, {"patients", n}});
  }
  json::array spenders;
  // The eight largest payers are ranked by amount, with ties broken by patient id. A patient with
  // no name falls back to their id.
  for (const auto& r : db.query(
           "SELECT b.patient_id, MAX(pt.name) AS name, COALESCE(SUM(p.amount), 0) AS amount "
           "FROM payments p JOIN bills b ON b.id = p.bill_id AND b.clinic_id = p.clinic_id "
           "LEFT JOIN patients pt ON pt.id = b.patient_id AND pt.clinic_id = b.clinic_id "
           "WHERE p.clinic_id = ? AND p.received_at >= ? AND p.received_at < ? "
           "GROUP BY b.patient_id ORDER BY COALESCE(SUM(p.amount), 0) DESC, b.patient_id LIMIT 8",
           {clinic, lo, hi})) {
    auto name = r.opt_str("name").value_or("");
    if (name.empty()) name = r.str("patient_id");
    spenders.push_back(json::object{{"patient_id", r.str("patient_id")},
                                    {"name", name},
                                    {"amount", r.i64("amount")},
                                    {"display", inr(r.i64("amount"))}});
  }

  // Lab.
  const auto cases = lab_cases(db, scope, w.start, w.end);
  std::int64_t charged = 0, lab_cost = 0, priced = 0, uncovered = 0, billed_all = 0, fitted = 0,
               open = 0, lab_cancelled = 0, remakes = 0;
  std::vector<long long> fit_days;
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> labs;
  // priced counts cases with a lab cost and a non-zero billed amount, and only those feed the
  // margin. uncovered is what was billed on non-cancelled cases with no lab cost recorded.
  for (const auto& k : cases) {
    billed_all += k.billed_amount;
    remakes += k.remakes;
    if (k.lab_cost && k.billed_amount != 0) {
      ++priced;
      charged += k.billed_amount;
      lab_cost += *k.lab_cost;
    }
    if (!k.lab_cost && k.stage != "cancelled") uncovered += k.billed_amount;
    if (k.stage == "fitted") {
      ++fitted;
      // Days to fit are counted only when both dates are known.
      if (k.billed_on && k.fitted_on) fit_days.push_back(days_between(*k.billed_on, *k.fitted_on));
    }
    if (k.stage == "pending" || k.stage == "at_lab" || k.stage == "trial" || k.stage == "ready")
      ++open;
    if (k.stage == "cancelled") ++lab_cancelled;
    if (!k.lab_name.empty()) {
      // A linear search keeps labs in the order first met, and the stable sort below keeps that
      // order between labs with equal case counts.
      auto it = std::find_if(labs.begin(), labs.end(),
                             [&](const auto& l) { return l.first == k.lab_name; });
      if (it == labs.end()) {
        labs.emplace_back(k.lab_name, std::pair<std::int64_t, std::int64_t>{0, 0});
        it = labs.end() - 1;
      }
      it->second.first += 1;
      it->second.second += k.remakes;
    }
  }
  std::stable_sort(labs.begin(), labs.end(),
                   [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  // The median takes the element at size/2, so for an even count it is the upper middle: [3, 5, 8,
  // 10] gives 8.
  std::sort(fit_days.begin(), fit_days.end());
  json::array by_lab;
  for (const auto& [name, n] : labs)
    by_lab.push_back({{"lab", name}, {"cases", n.first}, {"remakes", n.second}});
  const auto margin = charged - lab_cost;
  const auto margin_pct = percentage(margin, charged);
  const auto total_cases = static_cast<std::int64_t>(cases.size());

  // Debt now.
  const auto debt = debt_now(db, scope, today);

  // Facts.
  json::array facts;
  const auto fact = [&](const char* kind, std::string text) {
    facts.push_back({{"kind", kind}, {"text", std::move(text)}});
  };
  // change exists only when the previous window took money. A fact is written only for a move of
  // at least 5%: 110,000 against 100,000 gives "up 10.0%".
  std::optional<double> change;
  if (previous.amount != 0) change = pct(earned.amount - previous.amount, previous.amount);
  if (earned.amount > 0 && previous.amount > 0 && change && std::abs(*change) >= 5.0)
    fact(*change > 0 ? "good" : "watch",
         fmt::format("Takings are {} {}% on the previous {} days — {} against {}.",
                     *change > 0 ? "up" : "down", one_decimal(std::abs(*change)), span,
                     inr(earned.amount), inr(previous.amount)));
  else if (earned.amount > 0 && previous.amount == 0)
    fact("neutral",
         fmt::format("Nothing came in during the {} days before this window, so there is nothing "
                     "to compare {} against.",
                     span, inr(earned.amount)));
  if (best_day && best > 0)
    fact("neutral", fmt::format("Best day was {} — {}.", core::fmt_date(*best_day), inr(best)));
  // Quiet days are reported only for windows of at least 14 days, as "watch" when more than half
  // were quiet: 8 of 14 gives 16 > 14.
  if (quiet > 0 && span >= 14)
    fact(quiet * 2 > span ? "watch" : "neutral",
         fmt::format("No money came in on {} of the {} days.", quiet, span));
  // billed > 0 is what makes dereferencing pct here valid, since pct is empty only when the
  // denominator is 0. At 10% of billing or more the fact turns to "watch".
  if (conceded > 0 && billed > 0) {
    const auto share = *pct(conceded, billed);
    const auto where = fmt::format("{} bill{}", conceded_bills, plural_s(conceded_bills));
    if (share >= 10.0)
      fact("watch", fmt::format("{} was conceded after billing, on {} — {}% of everything billed. "
                                "That is coming off the rate list at the counter.",
                                inr(conceded), where, one_decimal(share)));
    else
      fact("neutral", fmt::format("{} was conceded after billing, on {} — {}% of billing.",
                                  inr(conceded), where, one_decimal(share)));
  }
  if (top_share && *top_share >= 50.0)
    fact("watch", fmt::format("{} is {}% of everything billed. A quiet month for it is a quiet "
                              "month for the practice.",
                              top_name, one_decimal(*top_share)));
  else if (top_share && *top_share >= 20.0)
    fact("neutral", fmt::format("{} is your largest earner at {}% of billing.", top_name,
                                one_decimal(*top_share)));
  // This needs at least two methods, since one method at 100% says nothing. The leading method's
  // name has underscores turned into spaces.
  if (methods_found.size() > 1) {
    const auto share = *pct(methods_found.front().amount, earned.amount == 0 ? 1 : earned.amount);
    if (share >= 50.0) {
      auto name = methods_found.front().method;
      std::replace(name.begin(), name.end(), '_', ' ');
      fact("neutral", fmt::format("{}% of takings came in by {}.", one_decimal(share), name));
    }
  }
  if (completed >= 8 && by_weekday[busiest] > 0)
    fact("neutral", fmt::format("{} is your busiest day — {} of {} completed visits.",
                                WEEKDAYS[busiest], by_weekday[busiest], completed));
  // The value is present only once completed visits plus no-shows reach MIN_SAMPLE. At 15% or more
  // the fact is "watch".
  if (!no_show_rate.at("value").is_null()) {
    const auto v = no_show_rate.at("value").as_double();
    fact(v >= 15.0 ? "watch" : "good",
         fmt::format("No-shows ran at {}%, across {} appointments that either happened or were "
                     "missed.",
                     one_decimal(v), completed + no_shows));
  }
  // seen >= 8 keeps the denominator non-zero, so dereferencing pct is valid.
  if (seen >= 8) {
    const auto share = *pct(fresh, seen);
    fact(share >= 25.0 ? "good" : "neutral",
         fmt::format("{} of the {} patients treated were first-timers ({}%).", fresh, seen,
                     one_decimal(share)));
  }
  // Registered minus fresh is the number of patients who registered in the window without a
  // completed visit in it.
  if (registered > fresh) {
    const auto waiting = registered - fresh;
    fact("watch", fmt::format("{} patient{} registered in this window but {} not been treated yet.",
                              waiting, plural_s(waiting), waiting == 1 ? "has" : "have"));
  }
  // The margin is reported only with at least three priced cases and a non-null percentage. It is
  // "good" at 50% or more.
  if (!margin_pct.is_null() && priced >= 3) {
    const auto v = margin_pct.as_double();
    fact(v >= 50.0 ? "good" : "watch",
         fmt::format("You keep {}% of what you charge for lab work — {} on {} of {} cases where "
                     "the lab's price is recorded.",
                     one_decimal(v), inr(margin), priced, total_cases));
  }
  if (remakes > 0)
    fact("watch", fmt::format("{} lab case{} went back for a remake.", remakes, plural_s(remakes)));
  // aged[2] is the bucket this report also sends as over_60.
  if (debt.aged[2] > 0)
    fact("watch", fmt::format("{} has been owed for over 60 days. That is a phone call, not "
                              "another WhatsApp.",
                              inr(debt.aged[2])));

  auto concession = pair_of(conceded);
  concession["count"] = c->i64("n");
  concession["bills"] = conceded_bills;
  concession["largest"] = c->i64("largest");
  auto earned_block = pair_of(earned.amount);
  earned_block["payments"] = earned.count;
  // change_pct is null when the previous window took nothing, matching the guard on the fact
  // above.
  earned_block["change_pct"] = previous.amount == 0
                                   ? json::value(nullptr)
                                   : percentage(earned.amount - previous.amount, previous.amount);
  earned_block["per_day"] = pair_of(round_half_even(earned.amount, span));
  auto billed_block = pair_of(billed);
  billed_block["bills"] = bills;
  billed_block["discount"] = pair_of(b->i64("discount"));
  billed_block["concession"] = std::move(concession);
  billed_block["average"] = pair_of(round_half_even(billed, bills));
  // The average bill is always sent, but it is flagged as meaningful only from MIN_SAMPLE bills
  // on.
  billed_block["average_is_meaningful"] = bills >= MIN_SAMPLE;
  auto debt_block = pair_of(debt.amount);
  debt_block["bills"] = debt.bills;
  debt_block["aged"] = aged_json(debt);
  debt_block["over_60"] = pair_of(debt.aged[2]);
  const auto all_earned = all_paid->i64("amount");
  auto prev_block = pair_of(previous.amount);
  prev_block["from"] = core::iso_date(prev_start);
  prev_block["to"] = core::iso_date(prev_end);

  // chair_hours rounds to one decimal: 125 minutes / 6 = 20.83, which rounds to 21, then / 10
  // gives 2.1 hours.
  return json::object{
      {"window",
       {{"from", core::iso_date(w.start)},
        {"to", core::iso_date(w.end)},
        {"from_display", core::fmt_date(w.start)},
        {"to_display", core::fmt_date(w.end)},
        {"days", span},
        {"label", w.label},
        {"is_all_time", w.all_time}}},
      {"previous", std::move(prev_block)},
      {"earned", std::move(earned_block)},
      {"billed", std::move(billed_block)},
      {"collection_rate",
       {{"value", percentage(earned.amount, billed)},
        {"is_approximate", true},
        {"note",
         "Money in during this window against invoices raised during it. A payment can settle an "
         "older bill, so over a short window this can exceed 100%."}}},
      {"all_time",
       {{"earned", pair_of(all_earned)},
        {"billed", pair_of(all_billed->i64("amount"))},
        {"payments", all_paid->i64("n")},
        {"bills", all_billed->i64("n")},
        {"since", first ? json::value(core::iso_date(*first)) : json::value(nullptr)},
        {"since_display", first ? core::fmt_date(*first) : std::string()},
        {"months", months},
        {"per_month", pair_of(months == 0 ? 0 : round_half_even(all_earned, months))}}},
      {"daily", std::move(daily)},
      {"monthly", std::move(monthly)},
      {"treatments", std::move(treatments)},
      {"methods", std::move(methods)},
      {"visits",
       {{"booked", booked},
        {"completed", completed},
        {"no_shows", no_shows},
        {"cancelled", cancelled},
        {"no_show_pct", no_show_rate},
        {"chair_minutes", chair_minutes},
        {"chair_hours", std::round(static_cast<double>(chair_minutes) / 6.0) / 10.0},
        {"by_weekday", std::move(weekdays)},
        {"by_hour", std::move(hours)}}},
      {"patients",
       {{"seen", seen},
        {"registered", registered},
        {"new", fresh},
        {"returning", seen - fresh},
        {"paying", paying},
        {"sources", std::move(sources)},
        {"top_spenders", std::move(spenders)}}},
      {"lab",
       {{"charged", pair_of(charged)},
        {"lab_cost", pair_of(lab_cost)},
        {"margin", pair_of(margin)},
        {"margin_pct", margin_pct},
        {"uncovered", pair_of(uncovered)},
        {"billed_all", pair_of(billed_all)},
        {"raised", total_cases},
        {"fitted", fitted},
        {"open", open},
        {"cancelled", lab_cancelled},
        {"margin_coverage",
         {{"priced", priced}, {"total", total_cases}, {"unpriced", total_cases - priced}}},
        {"median_days_to_fit",
         fit_days.empty() ? json::value(nullptr) : json::value(fit_days[fit_days.size() / 2])},
        {"fitted_sample", static_cast<std::int64_t>(fit_days.size())},
        {"by_lab", std::move(by_lab)},
        {"remakes", remakes}}},
      {"outstanding_now", std::move(debt_block)},
      {"facts", std::move(facts)},
      {"presets", presets_json()}};
}

}  // namespace vc::insights
