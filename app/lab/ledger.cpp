/*
 * Works out, on every read, what the clinic owes each lab month by month, and writes the standard
 * rates and the payments that feed it. ledger reads cases sent since ledger_horizon and buckets
 * them into one Row per (sent month, lab), adds the settlements filed under those months to the
 * same Rows, then groups the Rows by month, newest first, and renders them with row_out and
 * state_of. apply_standard_rates fills lab_cost from the labwork rates, and record_settlement and
 * delete_settlement add and remove payment rows, each writing an audit entry. None of these
 * commit; the route handlers do.
 */
#include "app/lab/ledger.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "app/core/audit.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/lab/labwork.h"
#include "app/money/money.h"

namespace vc::lab {

namespace json = boost::json;
using money::inr;

namespace {

constexpr std::array<std::string_view, 12> MONTH_NAMES = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Keeps the first seven characters of the ISO date, the "YYYY-MM" form that case periods and
// settlement periods share.
std::string period_of(core::Date d) { return core::iso_date(d).substr(0, 7); }

// Anything not seven characters long, or whose month part is outside 1..12, comes back unchanged;
// atoi yields 0 for non-digits, so those fall back too. A period ending "-09" becomes "September"
// followed by its four-digit year.
std::string period_label(const std::string& period) {
  if (period.size() != 7) return period;
  const int m = std::atoi(period.substr(5, 2).c_str());
  if (m < 1 || m > 12) return period;
  return std::string(MONTH_NAMES[static_cast<std::size_t>(m - 1)]) + " " + period.substr(0, 4);
}

// One cell of the ledger for a (period, lab) pair. cost sums only priced cases that are not
// cancelled; cancelled cases are counted and costed apart; paid sums the settlements;
// unpriced_labels holds each distinct label once.
struct Row {
  std::string period, lab_name;
  std::int64_t cost = 0, cases = 0, unpriced = 0, cancelled = 0, cancelled_cost = 0, paid = 0;
  std::vector<std::string> unpriced_labels;
  std::vector<LabSettlement> payments;
};

// The order of the checks decides the state. Any unpriced case makes the row "incomplete" even
// when the payments cover the known cost. Otherwise, cost 5000 with paid 5000 or 6000 is
// "settled", with paid 2000 it is "part_paid", and with paid 0 it is "unpaid". Cost 0 with paid 0
// is "nothing", while cost 0 with paid 500 is "settled".
std::string state_of(const Row& r) {
  const auto due = r.cost - r.paid;
  if (r.unpriced > 0) return "incomplete";
  if (r.cost == 0 && r.paid == 0) return "nothing";
  if (due <= 0 && r.paid > 0) return "settled";
  if (r.paid > 0) return "part_paid";
  return "unpaid";
}

// Takes the Row by reference because it sorts the payments in place, by paid_on, then created_at,
// then id, so that payments on the same day keep a stable order.
json::object row_out(Row& r) {
  std::sort(r.payments.begin(), r.payments.end(), [](const auto& a, const auto& b) {
    return std::tie(a.paid_on, a.created_at, a.id) < std::tie(b.paid_on, b.created_at, b.id);
  });
  json::array payments, labels;
  for (const auto& p : r.payments)
    payments.push_back(json::object{{"id", p.id},
                                    {"amount", p.amount},
                                    {"amount_display", inr(p.amount)},
                                    {"paid_on", p.paid_on ? json::value(*p.paid_on) : nullptr},
                                    {"invoice_no", p.invoice_no},
                                    {"method", p.method},
                                    {"note", p.note}});
  for (const auto& l : r.unpriced_labels) labels.push_back(json::string(l));
  // due stays signed, so an overpaid row shows a negative due. credit reports the same excess as a
  // positive number and is 0 otherwise.
  const auto due = r.cost - r.paid;
  return json::object{{"period", r.period},
                      {"lab_name", r.lab_name},
                      {"cost", r.cost},
                      {"cases", r.cases},
                      {"unpriced_cases", r.unpriced},
                      {"unpriced_labels", std::move(labels)},
                      {"cancelled_cases", r.cancelled},
                      {"cancelled_cost", r.cancelled_cost},
                      {"paid", r.paid},
                      {"payments", std::move(payments)},
                      {"period_label", period_label(r.period)},
                      {"cost_display", inr(r.cost)},
                      {"paid_display", inr(r.paid)},
                      {"due", due},
                      {"due_display", inr(due)},
                      {"credit", due < 0 ? -due : 0},
                      {"state", state_of(r)}};
}

}  // namespace

// Skips cancelled cases, and cases already priced unless overwrite is set. The tooth count passed
// to standard_cost is the size of tooth_numbers.
RatesApplied apply_standard_rates(db::Unit& db, const auth::User& by, bool overwrite,
                                  const std::string& ip) {
  const auto scope = auth::scope(by);
  RatesApplied out;
  for (const auto& c : db::from_rows<LabCase>(
           db::select(db, scope, lab_cases_table(), "stage <> ?", {db::val("cancelled")}))) {
    if (c.lab_cost && !overwrite) continue;
    const auto rate =
        standard_cost(c.rate_code, c.units, static_cast<std::int64_t>(c.tooth_numbers.size()));
    // A null rate is counted only for cases still unpriced. If the code has a rate, standard_cost
    // still needed something, so the case counts under rate_needs_teeth; otherwise it counts under
    // no_standard_rate. Under overwrite, a priced case with no rate keeps its cost and is not
    // counted.
    if (!rate) {
      if (!c.lab_cost) {
        if (has_rate(c.rate_code))
          ++out.rate_needs_teeth;
        else
          ++out.no_standard_rate;
      }
      continue;
    }
    // An unchanged cost is not rewritten, so filled counts only real changes and a rerun with
    // nothing new writes no audit row.
    if (c.lab_cost == rate) continue;
    // Not marked reviewed: a rate is an assumption until someone looks.
    db::update(db, scope, lab_cases_table(), "id", c.id, {{"lab_cost", *rate}});
    ++out.filled;
  }
  if (out.filled > 0)
    core::audit(db, by.actor(), "labcase.apply_standard_rates", "clinic", scope.clinic_id(),
                {{"filled", out.filled},
                 {"overwrite", overwrite},
                 {"no_rate", out.no_standard_rate},
                 {"needs_teeth", out.rate_needs_teeth}},
                ip);
  return out;
}

// A months value below 1 is treated as 1. With months = 12, the window starts on the first day of
// the month eleven months before today's month. With months = 1, it starts on the first of the
// current month. year_month arithmetic carries back across years.
core::Date ledger_horizon(core::Date today, int months) {
  using namespace std::chrono;
  const year_month first{today.year(), today.month()};
  const auto back = first - std::chrono::months(std::max(months, 1) - 1);
  return year_month_day{back.year(), back.month(), day{1}};
}

json::object ledger(db::Unit& db, const db::Scope& scope, int months, core::Date today) {
  const auto horizon = ledger_horizon(today, months);
  std::map<std::pair<std::string, std::string>, Row> rows;
  // operator[] creates an empty Row the first time a key is seen. Setting the key fields on every
  // call makes sure new Rows carry them.
  const auto row = [&](const std::string& period, const std::string& lab) -> Row& {
    auto& r = rows[{period, lab}];
    r.period = period;
    r.lab_name = lab;
    return r;
  };
  // Cases never sent are left out, and a case falls in the month it was sent, not the month it was
  // billed.
  for (const auto& c : db::from_rows<LabCase>(
           db::select(db, scope, lab_cases_table(), "sent_on IS NOT NULL AND sent_on >= ?",
                      {core::iso_date(horizon)}, "ORDER BY sent_on, created_at, id"))) {
    auto& r = row(c.sent_on->substr(0, 7), c.lab_name);
    if (c.stage == "cancelled") {
      // Nobody knows whether the lab had started: shown apart, neither added
      // nor dropped.
      ++r.cancelled;
      // A cancelled case with no cost adds 0 to cancelled_cost.
      r.cancelled_cost += c.lab_cost.value_or(0);
      continue;
    }
    ++r.cases;
    if (c.lab_cost) {
      r.cost += *c.lab_cost;
      continue;
    }
    ++r.unpriced;
    // Uses the case's own label, then the catalogue label for its rate code. It can stay empty
    // when neither exists. Duplicates are dropped by a linear search.
    std::string label = c.label;
    if (label.empty())
      if (const auto* item = lab_item(c.rate_code)) label = item->label;
    if (std::find(r.unpriced_labels.begin(), r.unpriced_labels.end(), label) ==
        r.unpriced_labels.end())
      r.unpriced_labels.push_back(label);
  }
  // Comparing "YYYY-MM" strings sorts them in date order, so this keeps the settlements filed from
  // the horizon's month on. A settlement with no matching cases still gets a Row, with cost 0,
  // which shows up as a credit.
  for (auto& p : db::from_rows<LabSettlement>(
           db::select(db, scope, lab_settlements_table(), "period >= ?", {period_of(horizon)}))) {
    auto& r = row(p.period, p.lab_name);
    r.paid += p.amount;
    r.payments.push_back(std::move(p));
  }

  // std::greater lists the newest month first. The labs set leaves out empty lab names and keeps
  // the rest sorted. The Row pointers stay valid because nodes in a std::map do not move.
  std::map<std::string, std::vector<Row*>, std::greater<>> by_month;
  std::set<std::string> labs;
  for (auto& [key, r] : rows) {
    by_month[key.first].push_back(&r);
    if (!r.lab_name.empty()) labs.insert(r.lab_name);
  }
  json::array month_list;
  std::int64_t total_due = 0;
  for (auto& [period, list] : by_month) {
    // Within a month, the lab owed most comes first; labs owed the same amount are ordered by
    // name.
    std::sort(list.begin(), list.end(), [](const Row* a, const Row* b) {
      const auto da = a->cost - a->paid, db_ = b->cost - b->paid;
      return da != db_ ? da > db_ : a->lab_name < b->lab_name;
    });
    std::int64_t cost = 0, paid = 0, cases = 0, unpriced = 0, cancelled = 0;
    json::array lab_rows;
    for (auto* r : list) {
      cost += r->cost;
      paid += r->paid;
      cases += r->cases;
      unpriced += r->unpriced;
      cancelled += r->cancelled;
      lab_rows.push_back(row_out(*r));
    }
    // Each month's due adds up signed dues, so one lab's overpayment offsets another lab's debt,
    // both here and in total_due.
    const auto due = cost - paid;
    total_due += due;
    month_list.push_back(json::object{{"period", period},
                                      {"label", period_label(period)},
                                      {"labs", std::move(lab_rows)},
                                      {"cost", cost},
                                      {"paid", paid},
                                      {"cases", cases},
                                      {"unpriced_cases", unpriced},
                                      {"cancelled_cases", cancelled},
                                      {"due", due},
                                      {"cost_display", inr(cost)},
                                      {"paid_display", inr(paid)},
                                      {"due_display", inr(due)}});
  }
  json::array lab_list;
  for (const auto& l : labs) lab_list.push_back(json::string(l));
  return json::object{{"months", std::move(month_list)},
                      {"total_due", total_due},
                      {"total_due_display", inr(total_due)},
                      {"window_months", months},
                      {"grouped_by", "sent_on"},
                      {"labs", std::move(lab_list)}};
}

// paid_on defaults to today in IST. A supplied date that cannot be parsed, or that lies after
// today, is refused with 422. Text fields are trimmed and cut to 120, 60, 40 and 500 characters.
// period and amount are stored as given, since the settlement schema in the routes checks them.
LabSettlement record_settlement(db::Unit& db, const auth::User& by, const SettlementIn& in,
                                const std::string& ip) {
  const auto today = core::today_ist();
  auto paid_on = today;
  if (in.paid_on) {
    const auto d = core::parse_date(*in.paid_on);
    if (!d) throw core::Refusal(422, "paid_on must be YYYY-MM-DD.");
    if (*d > today) throw core::Refusal(422, "A payment cannot be dated in the future.");
    paid_on = *d;
  }
  LabSettlement s;
  s.lab_name = core::first_chars(core::trim(in.lab_name), 120);
  s.period = in.period;
  s.amount = in.amount;
  s.paid_on = core::iso_date(paid_on);
  s.invoice_no = core::first_chars(core::trim(in.invoice_no), 60);
  s.method = core::first_chars(core::trim(in.method), 40);
  s.note = core::first_chars(core::trim(in.note), 500);
  s.created_by = by.id;
  db::insert(db, auth::scope(by), lab_settlements_table(), s);
  core::audit(db, by.actor(), "lab.payment", "clinic", by.clinic_id,
              {{"settlement_id", s.id},
               {"lab_name", s.lab_name},
               {"period", s.period},
               {"amount", s.amount},
               {"invoice_no", s.invoice_no}},
              ip);
  return s;
}

void delete_settlement(db::Unit& db, const auth::User& by, const std::string& id,
                       const std::string& ip) {
  const auto scope = auth::scope(by);
  // The lookup is made within the caller's scope, so a payment from another clinic reads as not
  // found.
  const auto s = db::find<LabSettlement>(db, scope, lab_settlements_table(), id);
  if (!s) throw core::Refusal(404, "Payment not found");
  core::audit(db, by.actor(), "lab.payment.delete", "clinic", scope.clinic_id(),
              {{"settlement_id", s->id},
               {"lab_name", s->lab_name},
               {"period", s->period},
               {"amount", s->amount}},
              ip);
  // The delete also filters on clinic_id, so it can only remove the row that the scoped lookup
  // found.
  db.exec("DELETE FROM lab_settlements WHERE clinic_id = ? AND id = ?", {scope.clinic_id(), s->id});
}

}  // namespace vc::lab
