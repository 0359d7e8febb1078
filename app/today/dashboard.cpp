/*
 * Builds the front desk's JSON picture of one day for the scope's clinic: today's appointments
 * with counts by status, payments received today, the open balances of today's patients, messages
 * queued for today, and the week's bookings with a no-show rate. Every range is half-open, running
 * from one midnight up to but not including the next, so a row stamped exactly at the next
 * midnight falls into the following day or week.
 */
#include "app/today/dashboard.h"

#include "app/diary/diary.h"
#include "app/diary/tables.h"
#include "app/messaging/tables.h"

namespace vc::today {

namespace json = boost::json;

namespace {

// Reads column "n" from the single row the query returns; when no row comes back the result is 0.
std::int64_t number(db::Unit& db, std::string_view sql, const db::Params& params) {
  const auto row = db.query_one(sql, params);
  return row ? row->i64("n") : 0;
}

// Text of the midnight that starts day d, used as a bound in the SQL range comparisons below.
std::string midnight(core::Date d) { return core::iso_datetime(core::at_midnight(d)); }

}  // namespace

// Integer arithmetic keeps the rounding exact. Example: 13 completed and 3 no-shows give 16
// decided, n 3000, tenths 187, rest 8; 2×8 equals 16, a tie, and 187 is odd, so it becomes 188,
// which is 18.8. One no-show in 16 gives 62 rest 8, also a tie, but 62 is even, so the result
// stays 6.2.
std::optional<double> no_show_rate(std::int64_t completed, std::int64_t no_shows) {
  const auto decided = completed + no_shows;
  if (decided < 5) return std::nullopt;
  // Tenths of a per cent, exactly, then half to even.
  const auto n = no_shows * 1000;
  auto tenths = n / decided;
  const auto rest = n % decided;
  if (2 * rest > decided || (2 * rest == decided && tenths % 2 == 1)) ++tenths;
  return static_cast<double>(tenths) / 10.0;
}

// iso_encoding numbers Monday 1 through Sunday 7, so the day steps back that number minus one: a
// Sunday steps back 6 days and a Monday stays put.
core::Date week_start(core::Date day) {
  const std::chrono::weekday wd{std::chrono::sys_days(day)};
  return core::add_days(day, -static_cast<int>(wd.iso_encoding() - 1));
}

json::object dashboard(db::Unit& db, const db::Scope& scope, core::DateTime now) {
  const auto today = core::date_of(now);
  const auto from = midnight(today), to = midnight(core::add_days(today, 1));
  const auto& clinic = scope.clinic_id();

  // Status tallies for the desk block. "arrived" counts as waiting, and statuses other than the
  // three tested are listed but not counted.
  std::int64_t waiting = 0, in_chair = 0, done = 0;
  json::array appointments;
  for (const auto& listed : diary::list_between(db, scope, core::at_midnight(today),
                                                core::at_midnight(core::add_days(today, 1)))) {
    const auto& a = listed.appointment;
    if (a.status == "arrived") ++waiting;
    if (a.status == "in_chair") ++in_chair;
    if (a.status == diary::COMPLETED) ++done;
    json::object item{{"id", a.id},
                      {"starts_at", a.starts_at},
                      {"duration_min", a.duration_min},
                      {"treatment_slug", a.treatment_slug},
                      {"status", a.status}};
    // The patient object is added only when the listing found one, so an item can lack the
    // "patient" key.
    if (listed.patient)
      item["patient"] = json::object{{"id", listed.patient->id},
                                     {"name", listed.patient->name},
                                     {"phone", listed.patient->phone}};
    appointments.push_back(std::move(item));
  }

  // Totals payments received in today's range. coalesce turns an empty sum into 0 instead of null.
  const auto paid = db.query_one(
      "SELECT coalesce(sum(amount), 0) AS total, count(*) AS n FROM payments "
      "WHERE clinic_id = ? AND received_at >= ? AND received_at < ?",
      {clinic, from, to});
  // Open balance on unpaid or partial bills of any patient with an appointment starting today.
  // Bills from any date count, and the IN subquery counts a patient with two visits today only
  // once.
  const auto due = number(db,
                          "SELECT coalesce(sum(balance), 0) AS n FROM bills "
                          "WHERE clinic_id = ? AND status IN ('unpaid', 'partial') "
                          "AND patient_id IN (SELECT patient_id FROM appointments "
                          "WHERE clinic_id = ? AND starts_at >= ? AND starts_at < ?)",
                          {clinic, clinic, from, to});
  // Messages whose queued_for is today's date and whose status is still QUEUED or OPENED.
  const auto pending =
      number(db,
             "SELECT count(*) AS n FROM messages WHERE clinic_id = ? "
             "AND queued_for = ? AND status IN (?, ?)",
             {clinic, core::iso_date(today), messaging::QUEUED, messaging::OPENED});

  const auto monday = week_start(today);
  // One pass over the week's appointments: booked counts every status, and the two conditional
  // sums count COMPLETED and NO_SHOW.
  const auto week = db.query_one(
      "SELECT count(*) AS booked, "
      "coalesce(sum(CASE WHEN status = ? THEN 1 ELSE 0 END), 0) AS completed, "
      "coalesce(sum(CASE WHEN status = ? THEN 1 ELSE 0 END), 0) AS no_shows "
      "FROM appointments WHERE clinic_id = ? AND starts_at >= ? AND starts_at < ?",
      {diary::COMPLETED, diary::NO_SHOW, clinic, midnight(monday),
       midnight(core::add_days(monday, 7))});
  const auto completed = week->i64("completed"), no_shows = week->i64("no_shows");
  const auto rate = no_show_rate(completed, no_shows);
  const auto patients =
      number(db, "SELECT count(*) AS n FROM patients WHERE clinic_id = ? AND active = ?",
             {clinic, db::val(true)});

  // A rate of nullopt, meaning fewer than 5 decided visits, is sent as JSON null.
  return json::object{
      {"desk", json::object{{"waiting", waiting},
                            {"in_chair", in_chair},
                            {"done", done},
                            {"collected", paid->i64("total")},
                            {"payments", paid->i64("n")},
                            {"due_from_today", due}}},
      {"date", core::iso_date(today)},
      {"now", core::iso_datetime(now)},
      {"today",
       json::object{{"appointments", std::move(appointments)}, {"messages_pending", pending}}},
      {"week", json::object{{"booked", week->i64("booked")},
                            {"completed", completed},
                            {"no_shows", no_shows},
                            {"no_show_rate", rate ? json::value(*rate) : json::value(nullptr)}}},
      {"totals", json::object{{"patients", patients}}}};
}

}  // namespace vc::today
