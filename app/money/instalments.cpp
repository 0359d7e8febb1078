/*
 * Creates, reads, cancels and reminds about instalment plans that split a bill's balance into
 * dated instalments. create_plan takes either typed rows or a schedule from generate_schedule,
 * passes them through check_schedule against the bill's balance, then inserts the plan and its
 * instalments. plan_state works out each instalment's paid amount and state at read time. It does
 * this from the bill's current total and balance, minus what was settled when the plan was made.
 * plan_json, remind_instalment and due_list all read through plan_state. Writes are staged in the
 * given unit, and nothing here commits.
 */
#include "app/money/instalments.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/core/audit.h"
#include "app/core/errors.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/messaging/outbox.h"
#include "app/messaging/templates.h"
#include "app/money/bills.h"
#include "app/money/money.h"
#include "app/money/quotations.h"
#include "app/patients/tables.h"

namespace vc::money {

namespace json = boost::json;

namespace {

// Template slug for reminders. When the clinic has no active template under it, remind_instalment
// inserts the default and reads it again.
constexpr const char* REMINDER_SLUG = "instalment_reminder";
constexpr const char* PLAN_RANGE = "A plan has between 2 and 24 instalments";

// UTC timestamp text used for created_at, cancelled_at and reminded_at.
std::string now_text() { return core::iso_datetime(core::utcnow()); }

// Ordered by seq, so plan_state applies settled money to the earliest instalment first.
std::vector<Instalment> instalments_of(db::Unit& db, const db::Scope& scope,
                                       const std::string& plan_id) {
  return db::from_rows<Instalment>(
      db::select(db, scope, instalments_table(), "plan_id = ?", {plan_id}, "ORDER BY seq"));
}

// Runs on typed and generated schedules alike. Checks run in this order: count, positive amounts,
// strictly rising dates, first date not before today, last date within MAX_PLAN_DAYS, and the sum
// equal to the balance. For example, rows 5000 and 4000 against a 10000 balance are refused as
// "₹9,000 but ₹10,000 is owed".
void check_schedule(const std::vector<ScheduleRow>& rows, std::int64_t balance, core::Date today) {
  if (rows.size() < static_cast<std::size_t>(MIN_INSTALMENTS) ||
      rows.size() > static_cast<std::size_t>(MAX_INSTALMENTS))
    throw core::Refusal(422, PLAN_RANGE);
  for (const auto& r : rows)
    if (r.amount <= 0) throw core::Refusal(422, "Every instalment must be more than zero");
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].due_on <= rows[i - 1].due_on)
      throw core::Refusal(422, "Due dates must be different and in order");
  // front() and back() are safe here because at least MIN_INSTALMENTS rows passed the first check.
  if (rows.front().due_on < today)
    throw core::Refusal(422, "The first instalment cannot be due in the past");
  if (rows.back().due_on > core::add_days(today, MAX_PLAN_DAYS))
    throw core::Refusal(422, "A plan cannot run longer than three years");
  std::int64_t sum = 0;
  for (const auto& r : rows) sum += r.amount;
  if (sum != balance)
    throw core::Refusal(422, fmt::format("The instalments add up to {} but {} is owed on this bill",
                                         inr(sum), inr(balance)));
}

}  // namespace

// Each call counts from the original date, so a schedule starting 31 Jan gives 28 or 29 Feb, then
// 31 Mar, with no drift.
core::Date add_months(core::Date date, int months) {
  using namespace std::chrono;
  const year_month ym = year_month(date.year(), date.month()) + std::chrono::months(months);
  // For 31 Jan plus one month, ym is February and last is 28 (29 in a leap year), so the day
  // becomes 28.
  const auto last = year_month_day_last(ym.year(), month_day_last(ym.month())).day();
  return {ym.year(), ym.month(), std::min(date.day(), last)};
}

// count is checked before `every`, and the upper bound after it. Duplicate or past dates are left
// for check_schedule.
std::vector<ScheduleRow> generate_schedule(std::int64_t balance, std::int64_t count,
                                           core::Date first, const std::string& every) {
  if (count < MIN_INSTALMENTS) throw core::Refusal(422, "Split into at least 2 instalments");
  if (every != "week" && every != "2weeks" && every != "month")
    throw core::Refusal(422, "every must be week, 2weeks or month");
  if (count > MAX_INSTALMENTS) throw core::Refusal(422, PLAN_RANGE);
  std::vector<ScheduleRow> rows;
  for (int i = 0; i < count; ++i) {
    const auto due = every == "week"     ? core::add_days(first, 7 * i)
                     : every == "2weeks" ? core::add_days(first, 14 * i)
                                         : add_months(first, i);
    rows.push_back({due, 0});
  }
  // Large balances get round hundreds. For 10000 in 3, each is 10000/3=3333 → 3300, and the first
  // row takes the 100 left over, giving 3400, 3300, 3300.
  if (balance >= count * 100) {
    const auto each = balance / count / 100 * 100;
    for (auto& r : rows) r.amount = each;
    rows.front().amount += balance - each * count;
  } else {
    // Small balances are split by the rupee. For 250 in 3 the rows are 84, 83, 83. A balance below
    // count leaves zeros, for example 1 in 2 gives 1 and 0, which check_schedule then refuses.
    for (std::int64_t i = 0; i < count; ++i)
      rows[i].amount = balance / count + (i < balance % count ? 1 : 0);
  }
  return rows;
}

// The newest uncancelled plan of the bill. The id breaks ties between equal created_at values, so
// the choice is the same on every call.
std::optional<InstalmentPlan> active_plan(db::Unit& db, const db::Scope& scope,
                                          const std::string& bill_id) {
  const auto rows = db::from_rows<InstalmentPlan>(
      db::select(db, scope, instalment_plans_table(), "bill_id = ? AND cancelled_at IS NULL",
                 {bill_id}, "ORDER BY created_at DESC, id DESC LIMIT 1"));
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

// settled is the money put against the bill since the plan began. For example, with total 10000,
// settled_at_start 2000 and a current balance of 5000, settled is 3000. Against instalments of
// 4000 and 4000, that leaves 3000 paid on the first and 0 on the second. A balance at or below
// zero counts the whole plan as settled. A missing bill counts nothing settled.
PlanState plan_state(db::Unit& db, const db::Scope& scope, const InstalmentPlan& plan,
                     core::Date today) {
  PlanState s{plan, false, 0, {}};
  std::int64_t settled = 0;
  if (const auto bill = db::find<Bill>(db, scope, bills_table(), plan.bill_id)) {
    s.bill_voided = bill->status == VOIDED;
    settled =
        bill->balance <= 0 ? plan.amount : (bill->total - bill->balance) - plan.settled_at_start;
  }
  // Goes negative when less is settled now than at the start, for example after a payment is
  // deleted. It is floored so no instalment shows a negative paid.
  settled = std::max<std::int64_t>(settled, 0);
  for (auto& row : instalments_of(db, scope, plan.id)) {
    InstalmentState i{std::move(row), 0, ""};
    i.paid = std::min(settled, i.row.amount);
    settled -= i.paid;
    // A due date that does not parse is treated as today, so an unpaid row shows "due".
    const auto due = core::parse_date(i.row.due_on).value_or(today);
    i.state = i.paid >= i.row.amount ? "paid"
              : due < today          ? "overdue"
              : due == today         ? "due"
                                     : "upcoming";
    // remaining is the unpaid part of every instalment, part-paid ones included.
    s.remaining += i.row.amount - i.paid;
    s.instalments.push_back(std::move(i));
  }
  return s;
}

// part_paid is true only when some but not all of the amount is paid. reminded_at is empty until a
// reminder is sent.
json::object instalment_json(const InstalmentState& i) {
  return json::object{{"id", i.row.id},
                      {"seq", i.row.seq},
                      {"due_on", i.row.due_on},
                      {"amount", i.row.amount},
                      {"paid", i.paid},
                      {"state", i.state},
                      {"part_paid", i.paid > 0 && i.paid < i.row.amount},
                      {"reminded_at", i.row.reminded_at.value_or("")}};
}

// next is the first instalment in seq order that is not paid. It is null when all are paid.
json::object plan_json(const PlanState& s) {
  json::array items;
  json::value next = nullptr;
  for (const auto& i : s.instalments) {
    items.push_back(instalment_json(i));
    if (next.is_null() && i.state != "paid") next = instalment_json(i);
  }
  return json::object{{"id", s.plan.id},
                      {"bill_id", s.plan.bill_id},
                      {"patient_id", s.plan.patient_id},
                      {"amount", s.plan.amount},
                      {"note", s.plan.note},
                      {"cancelled", s.plan.cancelled_at.has_value()},
                      {"bill_voided", s.bill_voided},
                      {"remaining", s.remaining},
                      {"instalments", std::move(items)},
                      {"next", std::move(next)}};
}

// Refuses with 409 when the bill is voided, written off or has nothing owed, or when it already
// has an active plan. The plan's amount is the balance at this moment, and settled_at_start is the
// baseline that plan_state subtracts later.
InstalmentPlan create_plan(db::Unit& db, const auth::User& by, const Bill& bill, const PlanIn& in,
                           const std::string& ip) {
  const auto scope = auth::scope(by);
  if (bill.status == VOIDED || bill.status == WRITTEN_OFF || bill.balance <= 0)
    throw core::Refusal(409, "Nothing is owed on this bill");
  if (active_plan(db, scope, bill.id))
    throw core::Refusal(409, "This bill already has a payment plan. Cancel it to make a new one.");
  const auto today = core::today_ist();
  std::vector<ScheduleRow> rows;
  // Typed rows take precedence, and count, first_due and every are then ignored. Each typed amount
  // goes through rupees with zero disallowed, so a bad amount raises MoneyError.
  if (!in.rows.empty()) {
    for (const auto& [due, amount] : in.rows) {
      const auto d = core::parse_date(due);
      if (!d) throw core::Refusal(422, "Every instalment needs a due date");
      rows.push_back({*d, rupees(amount, "instalment", false)});
    }
  } else {
    rows = generate_schedule(bill.balance, in.count, in.first_due.value_or(today), in.every);
  }
  // A generated schedule can still fail here, for example when first_due is in the past or the
  // balance is too small to fill every row.
  check_schedule(rows, bill.balance, today);
  InstalmentPlan plan;
  plan.bill_id = bill.id;
  plan.patient_id = bill.patient_id;
  plan.amount = bill.balance;
  plan.settled_at_start = bill.total - bill.balance;
  // The note is trimmed, then cut with core::first_chars to 200.
  plan.note = core::first_chars(core::trim(in.note), 200);
  plan.created_by = by.id;
  plan.created_at = now_text();
  db::insert(db, scope, instalment_plans_table(), plan);
  // Instalments are inserted after the plan and carry its id. seq starts at 1 in schedule order.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Instalment row;
    row.plan_id = plan.id;
    row.seq = static_cast<std::int64_t>(i + 1);
    row.due_on = core::iso_date(rows[i].due_on);
    row.amount = rows[i].amount;
    db::insert(db, scope, instalments_table(), row);
  }
  core::audit(db, by.actor(), "plan.create", "bill", bill.id,
              {{"plan_id", plan.id},
               {"instalments", static_cast<std::int64_t>(rows.size())},
               {"amount", plan.amount}},
              ip);
  return plan;
}

// An already cancelled plan is reported as not found. Cancelling stamps the plan and leaves its
// instalment rows in place. active_plan and due_list skip it from then on.
void cancel_plan(db::Unit& db, const auth::User& by, const std::string& plan_id,
                 const std::string& ip) {
  const auto scope = auth::scope(by);
  const auto plan = db::find<InstalmentPlan>(db, scope, instalment_plans_table(), plan_id);
  if (!plan || plan->cancelled_at) throw core::Refusal(404, "No such plan");
  if (by.role != "owner" && plan->created_by != by.id)
    throw core::Refusal(403, "Only the owner, or whoever made the plan, can cancel it");
  db::update(db, scope, instalment_plans_table(), "id", plan->id,
             {{"cancelled_at", now_text()}, {"cancelled_by", by.id}});
  core::audit(db, by.actor(), "plan.cancel", "bill", plan->bill_id, {{"plan_id", plan->id}}, ip);
}

// Refuses with 404 when the instalment or its plan is missing, or the plan is cancelled. The
// patient's contactability is checked before any template work. No audit row is written.
messaging::Message remind_instalment(db::Unit& db, const auth::User& by,
                                     const std::string& instalment_id) {
  const auto scope = auth::scope(by);
  const auto row = db::find<Instalment>(db, scope, instalments_table(), instalment_id);
  const auto plan =
      row ? db::find<InstalmentPlan>(db, scope, instalment_plans_table(), row->plan_id)
          : std::nullopt;
  if (!row || !plan || plan->cancelled_at) throw core::Refusal(404, "Instalment not found");
  // The one consent rule: the patient must have agreed to be contacted.
  const auto patient = contactable_patient(db, scope, plan->patient_id);
  auto tpl = messaging::active_template(db, scope, REMINDER_SLUG);
  if (!tpl) {
    messaging::insert_default_template(db, scope, *messaging::default_template(REMINDER_SLUG));
    tpl = messaging::active_template(db, scope, REMINDER_SLUG);
  }
  const auto today = core::today_ist();
  const auto state = plan_state(db, scope, *plan, today);
  // The instalment is looked up in the derived state, not the stored row, because only the state
  // carries paid.
  const auto it = std::find_if(state.instalments.begin(), state.instalments.end(),
                               [&](const auto& i) { return i.row.id == row->id; });
  if (it == state.instalments.end()) throw core::Refusal(404, "Instalment not found");
  if (it->state == "paid") throw core::Refusal(409, "This instalment is already paid");
  // owed is what is left on this instalment. remaining excludes it and is floored at zero. For
  // example, remaining 7000 with owed 3000 shows ₹4,000.
  const auto owed = it->row.amount - it->paid;
  const json::object vars{{"amount", inr(owed)},
                          {"due_on", day_month_year(it->row.due_on)},
                          {"seq", std::to_string(it->row.seq)},
                          {"count", std::to_string(state.instalments.size())},
                          {"remaining", inr(std::max<std::int64_t>(state.remaining - owed, 0))}};
  auto message = messaging::compose(db, scope, *tpl, patient, vars,
                                    {"bill", plan->bill_id, core::iso_date(today)});
  // compose returning nothing is refused as not consented. reminded_at is stamped only after a
  // message exists.
  if (!message) throw core::Refusal(403, NOT_CONSENTED);
  db::update(db, scope, instalments_table(), "id", row->id, {{"reminded_at", now_text()}});
  return std::move(*message);
}

// Lists every unpaid instalment due on or before today plus `days`. It skips plans whose bill is
// missing or voided, and returns the count of overdue items and the sum owed.
json::object due_list(db::Unit& db, const db::Scope& scope, int days, core::Date today) {
  const auto until = core::add_days(today, days);
  // Plans with an instalment due by then; their states are worked out whole.
  const auto plans = db::from_rows<InstalmentPlan>(db.query(
      "SELECT p.* FROM instalment_plans p WHERE p.clinic_id = ? AND p.cancelled_at IS NULL "
      "AND EXISTS (SELECT 1 FROM instalments i WHERE i.clinic_id = p.clinic_id AND "
      "i.plan_id = p.id AND i.due_on <= ?) ORDER BY p.created_at, p.id",
      {scope.clinic_id(), core::iso_date(until)}));
  struct Item {
    std::string due_on;
    std::size_t plan_order;
    std::int64_t seq;
    json::object body;
  };
  std::vector<Item> items;
  std::int64_t overdue = 0, owed = 0;
  for (std::size_t p = 0; p < plans.size(); ++p) {
    const auto& plan = plans[p];
    const auto bill = db::find<Bill>(db, scope, bills_table(), plan.bill_id);
    // Written-off bills are not skipped here. Only a missing or voided bill drops the plan.
    if (!bill || bill->status == VOIDED) continue;
    const auto patient = patients::find_patient(db, scope, plan.patient_id);
    const auto s = plan_state(db, scope, plan, today);
    for (const auto& i : s.instalments) {
      // ISO date text compares in date order, so later instalments are filtered without parsing.
      if (i.state == "paid" || i.row.due_on > core::iso_date(until)) continue;
      auto body = instalment_json(i);
      body["count"] = static_cast<std::int64_t>(s.instalments.size());
      body["owed"] = i.row.amount - i.paid;
      body["plan_id"] = plan.id;
      body["bill_id"] = plan.bill_id;
      body["patient_id"] = plan.patient_id;
      // A patient that cannot be found leaves name and phone empty rather than dropping the item.
      body["patient_name"] = patient ? patient->name : "";
      body["phone"] = patient ? patient->phone : "";
      overdue += i.state == "overdue" ? 1 : 0;
      owed += i.row.amount - i.paid;
      items.push_back({i.row.due_on, p, i.row.seq, std::move(body)});
    }
  }
  // Items are pushed in plan-creation order, then seq. The stable sort keeps that order among
  // items with the same due date.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.due_on < b.due_on; });
  json::array out;
  for (auto& i : items) out.push_back(std::move(i.body));
  return json::object{{"items", std::move(out)}, {"overdue", overdue}, {"owed", owed}};
}

}  // namespace vc::money
