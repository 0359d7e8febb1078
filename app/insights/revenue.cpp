/*
 * Computes the revenue tab's figures straight from the clinic's payments, bills, quotations,
 * appointments and recalls, with every query filtered by the scope's clinic id. Windowed figures
 * use a start bound of midnight `days` before `today`. Debt, quotations awaiting action, upcoming
 * visits and recalls are read as they stand now. pair_of pairs each amount with its rupee display,
 * rate and percentage hold a ratio back as null until MIN_SAMPLE cases exist, and round_half_even
 * gives whole-rupee averages. Each public function runs its own queries and returns a finished
 * JSON object, so they can be called in any order.
 */
#include "app/insights/revenue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "app/money/money.h"
#include "app/money/rate_list.h"

namespace vc::insights {

namespace json = boost::json;
using money::inr;

namespace {

// Gives the start of day d as ISO datetime text with no offset applied. It is compared as text
// against the stored payment, appointment and bill timestamps.
std::string midnight(core::Date d) { return core::iso_datetime(core::at_midnight(d)); }

// A machine (UTC) timestamp bound for the start of an IST day.
std::string utc_midnight(core::Date d) {
  // Subtracting the offset turns IST midnight into the UTC instant at which it falls; in this file
  // only quotation created_at is bounded this way.
  return core::iso_datetime(core::at_midnight(d) - core::IST_OFFSET);
}

// Keys in `more` are copied after amount and display, so a key of the same name would replace
// them.
json::object pair_of(std::int64_t amount, json::object more = {}) {
  json::object out{{"amount", amount}, {"display", inr(amount)}};
  for (auto& [k, v] : more) out[k] = v;
  return out;
}

// Below MIN_SAMPLE the value is null and the note explains why. The note is a runtime format
// string whose two placeholders take MIN_SAMPLE and then the sample, e.g. "needs 8, has 5".
json::object rate(std::int64_t num, std::int64_t sample, std::string_view note) {
  if (sample < MIN_SAMPLE)
    return json::object{{"value", nullptr},
                        {"sample", sample},
                        {"note", fmt::format(fmt::runtime(note), MIN_SAMPLE, sample)}};
  return json::object{{"value", percentage(num, sample)}, {"sample", sample}};
}

}  // namespace

// Divides with floor first, then lets the remainder decide. 7/2 gives q 3, r 1, an exact half with
// odd q, so the result is 4. 5/2 gives 2, since 2 is even. -7/2 starts at q -3, r -1, is shifted
// to q -4, r 1, and stays -4. A zero denominator yields 0 rather than failing.
std::int64_t round_half_even(std::int64_t num, std::int64_t den) {
  if (den == 0) return 0;
  if (den < 0) num = -num, den = -den;
  auto q = num / den, r = num % den;
  // C++ division truncates toward zero; this turns it into floor division with 0 <= r < den.
  if (r < 0) --q, r += den;
  if (2 * r > den || (2 * r == den && q % 2 != 0)) ++q;
  return q;
}

// Returns null for a zero denominator, so an empty sample reads as no figure rather than 0%.
json::value percentage(std::int64_t num, std::int64_t den) {
  if (den == 0) return nullptr;
  // Tenths of a percent, rounded half away from zero on the exact decimal.
  const auto tenths = std::llround(static_cast<long double>(num) * 1000.0L / den);
  // Example: 1 of 3 gives 1000/3 = 333.3 tenths, rounded to 333, returned as 33.3.
  return static_cast<double>(tenths) / 10.0;
}

// Sums every unpaid or partial bill's balance, one row per due date, and files each group by the
// number of days past due.
Debt debt_now(db::Unit& db, const db::Scope& scope, core::Date today) {
  Debt d;
  for (const auto& r :
       db.query("SELECT due_on, COALESCE(SUM(balance), 0) AS owed, COUNT(*) AS n FROM bills "
                "WHERE clinic_id = ? AND status IN ('unpaid', 'partial') GROUP BY due_on",
                {scope.clinic_id()})) {
    // A missing or unparsable due date leaves age at 0, so that debt lands in "0-30".
    long long age = 0;
    if (const auto due = r.opt_str("due_on"))
      if (const auto parsed = core::parse_date(*due))
        age = (std::chrono::sys_days(today) - std::chrono::sys_days(*parsed)).count();
    const auto owed = r.i64("owed");
    d.amount += owed;
    d.bills += r.i64("n");
    // Not-yet-due bills have a negative age and also fall in bucket 0. A bill 45 days past due
    // goes to "31-60", and one 61 days past due goes to "60+".
    d.aged[age <= 30 ? 0 : age <= 60 ? 1 : 2] += owed;
  }
  return d;
}

json::object aged_json(const Debt& d) {
  return json::object{{"0-30", d.aged[0]}, {"31-60", d.aged[1]}, {"60+", d.aged[2]}};
}

// Only collected is bounded by the window. Outstanding, accepted-not-billed, open quotations and
// scheduled are read as of today whatever days is.
json::object revenue_summary(db::Unit& db, const db::Scope& scope, int days, core::Date today) {
  const auto& clinic = scope.clinic_id();
  // With days = 30 the bound is midnight thirty days before today, so today's payments and the
  // last thirty full days count.
  const auto start = midnight(core::add_days(today, -days));
  json::object by_method;
  std::int64_t collected = 0, payments = 0;
  for (const auto& r :
       db.query("SELECT method, COALESCE(SUM(amount), 0) AS amount, COUNT(*) AS n FROM payments "
                "WHERE clinic_id = ? AND received_at >= ? GROUP BY method ORDER BY method",
                {clinic, start})) {
    by_method[r.str("method")] = r.i64("amount");
    collected += r.i64("amount");
    payments += r.i64("n");
  }
  const auto debt = debt_now(db, scope, today);

  // Accepted quotations count only while no bill of the clinic points at them through
  // quotation_id; once billed they leave this figure.
  const auto accepted = db.query_one(
      "SELECT COALESCE(SUM(q.total), 0) AS amount, COUNT(*) AS n FROM quotations q "
      "WHERE q.clinic_id = ? AND q.status = 'accepted' AND NOT EXISTS (SELECT 1 FROM bills b "
      "WHERE b.clinic_id = q.clinic_id AND b.quotation_id = q.id)",
      {clinic});
  const auto open = db.query_one(
      "SELECT COALESCE(SUM(total), 0) AS amount, COUNT(*) AS n FROM quotations "
      "WHERE clinic_id = ? AND status = 'sent'",
      {clinic});

  // Upcoming visits at the lowest published price of their treatment.
  std::int64_t scheduled = 0, appointments = 0;
  const auto version = money::current_version(db, scope);
  for (const auto& r :
       db.query("SELECT treatment_slug, COUNT(*) AS n FROM appointments WHERE clinic_id = ? AND "
                "starts_at >= ? AND status IN ('scheduled', 'confirmed') GROUP BY treatment_slug",
                {clinic, midnight(today)})) {
    std::optional<std::int64_t> lowest;
    // Only int64 prices are considered. A treatment with no such price keeps lowest empty and is
    // valued at 0, though its appointments are still counted.
    for (const auto& item : money::for_treatment(r.str("treatment_slug"), version)) {
      const auto* p = item.as_object().if_contains("price");
      if (p && p->is_int64() && (!lowest || p->as_int64() < *lowest)) lowest = p->as_int64();
    }
    appointments += r.i64("n");
    // E.g. three upcoming visits whose cheapest listed price is 1500 add 4500.
    scheduled += lowest.value_or(0) * r.i64("n");
  }

  return json::object{
      {"collected",
       pair_of(collected,
               {{"payments", payments}, {"by_method", by_method}, {"is_estimate", false}})},
      {"outstanding",
       pair_of(debt.amount,
               {{"bills", debt.bills}, {"aged", aged_json(debt)}, {"is_estimate", false}})},
      {"accepted_not_billed",
       pair_of(accepted->i64("amount"),
               {{"quotations", accepted->i64("n")},
                {"note", "Work the patient has agreed to. Real, but not yet invoiced."},
                {"is_estimate", false}})},
      {"scheduled",
       pair_of(scheduled, {{"appointments", appointments},
                           {"note",
                            "Upcoming appointments valued at the lowest published price for each "
                            "treatment. Actual bills are usually higher."},
                           {"is_estimate", true}})},
      {"open_quotations",
       pair_of(open->i64("amount"),
               {{"count", open->i64("n")},
                {"note",
                 "Quoted, not yet accepted. Shown on its own and deliberately not added to any "
                 "total — acceptance rates vary too much by treatment to forecast from."},
                {"is_estimate", true}})},
      {"period_days", days},
      {"as_of", core::iso_date(today)}};
}

// Works out three figures over the window: quotation acceptance among decided quotations, no-shows
// among settled appointments, and the average bill.
json::object revenue_rates(db::Unit& db, const db::Scope& scope, int days, core::Date today) {
  const auto& clinic = scope.clinic_id();
  const auto from = core::add_days(today, -days);
  constexpr std::string_view note = "Not enough data yet — needs {}, has {}.";
  // Only accepted, declined or expired quotations form the sample, so ones still awaiting an
  // answer don't pull the rate down.
  const auto q = db.query_one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(CASE WHEN status = 'accepted' THEN 1 ELSE 0 END), 0) "
      "AS yes FROM quotations WHERE clinic_id = ? AND created_at >= ? AND status IN "
      "('accepted', 'declined', 'expired')",
      {clinic, utc_midnight(from)});
  const auto a = db.query_one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(CASE WHEN status = 'no_show' THEN 1 ELSE 0 END), 0) "
      "AS missed FROM appointments WHERE clinic_id = ? AND starts_at >= ? AND status IN "
      "('completed', 'no_show')",
      {clinic, midnight(from)});
  const auto b = db.query_one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(total), 0) AS amount FROM bills WHERE clinic_id = ? "
      "AND issued_at >= ?",
      {clinic, midnight(from)});
  const auto bills = b->i64("n");
  // With no bills the quotient is 0; 3 bills totalling 1000 give 333.
  const auto average = round_half_even(b->i64("amount"), bills);
  // average_bill always carries amount and display, but its value stays null until MIN_SAMPLE
  // bills exist, in line with rate().
  return json::object{
      {"quotation_acceptance_pct", rate(q->i64("yes"), q->i64("n"), note)},
      {"no_show_pct", rate(a->i64("missed"), a->i64("n"), note)},
      {"average_bill",
       json::object{{"amount", average},
                    {"display", inr(average)},
                    {"sample", bills},
                    {"value", bills >= MIN_SAMPLE ? json::value(average) : json::value(nullptr)}}},
      {"period_days", days}};
}

// Groups the window's bills by the patient's recorded area, totalling billed and paid amounts and
// counting distinct patients.
json::object revenue_by_area(db::Unit& db, const db::Scope& scope, int days, core::Date today) {
  struct Group {
    std::string area;
    std::int64_t billed = 0, collected = 0;
    std::set<std::string> patients;
  };
  std::vector<Group> groups;
  // Maps an area to its index in groups, so groups keeps first-seen order (by issue time) for the
  // sort below.
  std::map<std::string, std::size_t> at;
  for (const auto& r : db.query(
           "SELECT b.patient_id, b.total, b.amount_paid, p.area FROM bills b LEFT JOIN patients p "
           "ON p.id = b.patient_id AND p.clinic_id = b.clinic_id WHERE b.clinic_id = ? AND "
           "b.issued_at >= ? ORDER BY b.issued_at, b.id",
           {scope.clinic_id(), midnight(core::add_days(today, -days))})) {
    // A bill whose patient row is not found, or has no area, is filed under "(not recorded)".
    auto area = r.opt_str("area").value_or("");
    if (area.empty()) area = "(not recorded)";
    auto [it, fresh] = at.emplace(area, groups.size());
    if (fresh) {
      Group g;
      g.area = area;
      groups.push_back(std::move(g));
    }
    auto& g = groups[it->second];
    g.billed += r.i64("total");
    g.collected += r.i64("amount_paid");
    g.patients.insert(r.str("patient_id"));
  }
  // The sort is stable, so areas with equal billed totals keep the order in which their first bill
  // was issued.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.billed > b.billed; });
  json::array items;
  for (const auto& g : groups)
    items.push_back(json::object{{"area", g.area},
                                 {"billed", g.billed},
                                 {"billed_display", inr(g.billed)},
                                 {"collected", g.collected},
                                 {"patients", static_cast<std::int64_t>(g.patients.size())}});
  return json::object{
      {"items", std::move(items)},
      {"period_days", days},
      {"note", "Area is where the patient said they came from, recorded at registration."}};
}

// Counts open recalls (pending or messaged) against today, split by whether they are due yet;
// these counts are not windowed.
json::object revenue_recalls(db::Unit& db, const db::Scope& scope, core::Date today) {
  std::int64_t due_now = 0, upcoming = 0, urgent = 0;
  json::object by_kind;
  const auto today_iso = core::iso_date(today);
  for (const auto& r :
       db.query("SELECT kind, due_on, COUNT(*) AS n FROM recalls WHERE clinic_id = ? AND "
                "status IN ('pending', 'messaged') GROUP BY kind, due_on ORDER BY kind, due_on",
                {scope.clinic_id()})) {
    const auto n = r.i64("n");
    // ISO dates compare correctly as text, so a due date after today's is upcoming, and today's or
    // earlier is due now.
    if (r.str("due_on") > today_iso) {
      upcoming += n;
      continue;
    }
    due_now += n;
    const auto& kind = r.str("kind");
    // Rows are grouped by kind and due date, so one kind spans several rows and its count
    // accumulates here.
    by_kind[kind] = (by_kind.contains(kind) ? by_kind[kind].as_int64() : 0) + n;
    // Only due-now recalls of these two kinds count as urgent.
    if (kind == "rct_crown" || kind == "implant_review") urgent += n;
  }
  return json::object{{"due_now", due_now},
                      {"upcoming", upcoming},
                      {"by_kind", std::move(by_kind)},
                      {"urgent", urgent},
                      {"note",
                       "rct_crown recalls are the clinically urgent ones — a root-treated back "
                       "tooth without a crown often fractures beyond saving."}};
}

}  // namespace vc::insights
