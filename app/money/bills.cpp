/*
 * Runs a clinic's bills from creation to deletion. create_bill takes lines from an accepted
 * quotation, from typed entries priced on the current rate list, or from both, then inserts the
 * bill and its numbered items. Payments and concessions, and their deletions, each change one row
 * and then call recompute, which rereads every line, payment and concession to rebuild the stored
 * figures. Voiding keeps the bill and stamps a reason into its notes. Deletion is refused while
 * any mark listed by leaving_marks exists. All reads and writes go through the caller's db::Unit,
 * filtered by the clinic scope.
 */
#include "app/money/bills.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/core/audit.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/messaging/outbox.h"
#include "app/messaging/templates.h"
#include "app/money/money.h"
#include "app/money/rate_list.h"

namespace vc::money {

namespace json = boost::json;

namespace {

std::string now_text() { return core::iso_datetime(core::utcnow()); }

// Voided and written-off bills are closed: recompute leaves their status as it is, and
// record_payment refuses them.
bool closed_status(std::string_view status) { return status == VOIDED || status == WRITTEN_OFF; }

// ---- seams: steps of other areas join here as those areas are built --------

// The lab register raises a lab case for every billed line it classifies as
// lab work, in the caller's transaction. No lab register exists yet, so there
// is nothing to raise.
void raise_for_bill(db::Unit&, const auth::User&, const Bill&, const std::vector<BillItem>&) {}

// The lab register cancels the bill's open lab cases and says how many. No lab
// register exists yet, so no bill has lab cases to cancel.
std::int64_t cancel_for_bill(db::Unit&, const Bill&, const std::string& /*reason*/,
                             const std::string& /*by*/) {
  return 0;
}

// The marks of other areas that show a bill has left the desk. Bill documents
// (a printed copy) and the lab register (work sent to a lab) join here; until
// they exist no bill can carry either mark.
bool has_printed_copy(db::Unit&, const db::Scope&, const Bill&) { return false; }
bool has_lab_work_sent(db::Unit&, const db::Scope&, const Bill&) { return false; }

// The lab register deletes the bill's lab cases (only pending or cancelled
// ones can remain when a bill may be deleted). Nothing to delete yet.
void delete_lab_cases(db::Unit&, const db::Scope&, const Bill&) {}

// ---- rows ----------------------------------------------------------------------

std::vector<BillItem> bill_items(db::Unit& db, const db::Scope& scope, const std::string& bill_id) {
  // Items are inserted with insert_global and filtered here only through the joined bill, which is
  // where the clinic check comes from; they return in line_no order, the 0-based order create_bill
  // gave them.
  return db::from_rows<BillItem>(
      db.query("SELECT i.* FROM bill_items i JOIN bills b ON b.id = i.bill_id "
               "WHERE b.clinic_id = ? AND i.bill_id = ? ORDER BY i.line_no",
               {scope.clinic_id(), bill_id}));
}

std::vector<Payment> bill_payments(db::Unit& db, const db::Scope& scope,
                                   const std::string& bill_id) {
  // Oldest first; redate_bill relies on the front entry being the earliest payment received.
  return db::from_rows<Payment>(db::select(db, scope, payments_table(), "bill_id = ?", {bill_id},
                                           "ORDER BY received_at, id"));
}

std::vector<BillConcession> bill_concessions(db::Unit& db, const db::Scope& scope,
                                             const std::string& bill_id) {
  return db::from_rows<BillConcession>(db::select(db, scope, bill_concessions_table(),
                                                  "bill_id = ?", {bill_id},
                                                  "ORDER BY granted_on, created_at, id"));
}

// Reads only the amount column for one bill. The table name is spliced into the SQL text rather
// than bound, and recompute passes only the literal names "payments" and "bill_concessions".
std::vector<std::int64_t> amounts(db::Unit& db, const db::Scope& scope, const std::string& table,
                                  const std::string& bill_id) {
  std::vector<std::int64_t> out;
  for (const auto& r :
       db.query("SELECT amount FROM " + table + " WHERE clinic_id = ? AND bill_id = ?",
                {scope.clinic_id(), bill_id}))
    out.push_back(r.i64("amount"));
  return out;
}

// Copies a quotation line exactly as it was priced, keeping its list price and off-list flag
// instead of repricing it on the current rate list.
BillItem bill_line(const QuotationItem& q) {
  BillItem line;
  line.rate_code = q.rate_code;
  line.treatment_slug = q.treatment_slug;
  line.label = q.label;
  line.tooth_numbers = q.tooth_numbers;
  line.qty = q.qty;
  line.unit_price = q.unit_price;
  line.line_total = q.line_total;
  line.off_list = q.off_list;
  line.list_price = q.list_price;
  return line;
}

// Priced against `version`, the clinic's current rate list, as quotations are.
BillItem typed_line(const LineIn& in, const std::string& version) {
  BillItem line;
  line.rate_code = in.rate_code;
  line.treatment_slug = in.treatment_slug;
  line.label = in.label;
  line.tooth_numbers = in.tooth_numbers;
  line.qty = in.qty;
  line.unit_price = in.unit_price.value_or(0);
  line.line_total = line_total(line.unit_price, in.qty);
  // A list price is looked up only for a line that has a rate code.
  if (!in.rate_code.empty()) line.list_price = price(in.rate_code, version);
  // A line without a list price is always off-list. Example: the rate is 500 and the typed unit
  // price is 450, so off_list is true; a missing unit price counts as 0.
  line.off_list = !line.list_price || *line.list_price != line.unit_price;
  return line;
}

// The accepted quotation's lines, after every check that it may be billed.
std::vector<BillItem> quotation_lines(db::Unit& db, const db::Scope& scope,
                                      const patients::Patient& patient, const std::string& id,
                                      Quotation& out) {
  auto q = db::find<Quotation>(db, scope, quotations_table(), id);
  if (!q) throw core::Refusal(404, "Quotation not found");
  if (q->patient_id != patient.id)
    throw core::Refusal(422, "That quotation belongs to another patient");
  if (q->status != ACCEPTED)
    throw core::Refusal(409, "Quotation " + q->id + " is " + q->status +
                                 ". Only an accepted quotation can be billed.");
  // Any bill that already names this quotation blocks a second one, whatever its status, because
  // no status filter is applied.
  if (auto billed = db::select_one(db, scope, bills_table(), "quotation_id = ?", {q->id}))
    throw core::Refusal(409,
                        "Quotation " + q->id + " has already been billed as " + billed->str("id"));
  std::vector<BillItem> lines;
  for (const auto& item : quotation_items(db, scope, q->id)) lines.push_back(bill_line(item));
  // The quotation is moved out only after every check has passed, so create_bill can then read its
  // id and discount.
  out = std::move(*q);
  return lines;
}

// Collects each reason the bill may no longer be deleted and joins them with " and ". Example: a
// payment plus a concession gives "a payment has been recorded against it and a concession has
// been given on it". An empty result lets delete_bill go ahead.
std::string leaving_marks(db::Unit& db, const db::Scope& scope, const Bill& bill) {
  std::vector<std::string> marks;
  const auto any = [&](const db::Table& t) {
    return db::select_one(db, scope, t, "bill_id = ?", {bill.id}).has_value();
  };
  if (any(payments_table())) marks.emplace_back("a payment has been recorded against it");
  if (has_printed_copy(db, scope, bill)) marks.emplace_back("a copy has been printed");
  if (any(bill_concessions_table())) marks.emplace_back("a concession has been given on it");
  // A message still QUEUED is not a mark, since delete_bill removes those itself; a bill message
  // in any other status counts as sent.
  if (db.query_one("SELECT 1 AS n FROM messages WHERE clinic_id = ? AND related_type = ? AND "
                   "related_id = ? AND status <> ?",
                   {scope.clinic_id(), "bill", bill.id, messaging::QUEUED}))
    marks.emplace_back("it has been sent to the patient");
  if (has_lab_work_sent(db, scope, bill))
    marks.emplace_back("lab work has already been sent against it");
  std::string joined;
  for (const auto& m : marks) joined += (joined.empty() ? "" : " and ") + m;
  return joined;
}

// A stored time that does not parse is audited as an empty string rather than throwing.
std::string iso_or_empty(const std::optional<core::DateTime>& t) {
  return t ? core::iso_datetime(*t) : std::string();
}

}  // namespace

// With no value this returns now in IST. Otherwise the text must parse and lie between now minus
// MAX_BACKDATE_DAYS and now; the refusal gives that limit in whole years by integer division. A
// parseable not_before adds a lower bound, and one that does not parse is ignored.
core::DateTime money_date(const std::optional<std::string>& value, std::string_view word,
                          const std::optional<std::string>& not_before) {
  const auto now = core::now_ist();
  if (!value) return now;
  const auto when = core::parse_datetime(*value);
  if (!when) throw core::Refusal(422, fmt::format("The {} date is not a date and time.", word));
  if (*when > now) throw core::Refusal(422, fmt::format("The {} date is in the future.", word));
  if (*when < now - std::chrono::days(MAX_BACKDATE_DAYS))
    throw core::Refusal(422, fmt::format("That {} date is more than {} years ago. Check the year.",
                                         word, MAX_BACKDATE_DAYS / 365));
  if (not_before)
    if (const auto earliest = core::parse_datetime(*not_before); earliest && *when < *earliest)
      throw core::Refusal(422, "A payment cannot be dated before the bill it pays.");
  return *when;
}

// Rebuilds the figures from the rows. totals() turns the line totals and the discount into
// subtotal, discount and total, and the discount it returns is the one stored. settle() then
// applies payments and concessions to give the amount paid, the balance and the status. A closed
// bill still has its amounts refreshed. Both the in-memory bill and its row are updated.
void recompute(db::Unit& db, const db::Scope& scope, Bill& bill) {
  std::vector<std::int64_t> line_totals;
  for (const auto& line : bill_items(db, scope, bill.id)) line_totals.push_back(line.line_total);
  const auto sums = totals(line_totals, bill.discount);
  const auto s = settle(sums.total, amounts(db, scope, "payments", bill.id),
                        amounts(db, scope, "bill_concessions", bill.id));
  bill.subtotal = sums.subtotal;
  bill.discount = sums.discount;
  bill.total = sums.total;
  bill.amount_paid = s.amount_paid;
  bill.balance = s.balance;
  if (!closed_status(bill.status)) bill.status = s.status;
  db::update(
      db, scope, bills_table(), "id", bill.id,
      db::values_of(bill, {"subtotal", "discount", "total", "amount_paid", "balance", "status"}));
}

// True when any of the patient's bills that is not voided or written off has a line with one of
// the slugs, and, if since_ist is given, was issued at or after it; the comparison is on the
// stored text.
bool billed_since(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                  std::span<const std::string_view> treatment_slugs,
                  const std::optional<std::string>& since_ist) {
  // Returning early also keeps the query from ending in an empty "IN ()".
  if (treatment_slugs.empty()) return false;
  std::string sql =
      "SELECT b.id FROM bills b JOIN bill_items i ON i.bill_id = b.id "
      "WHERE b.clinic_id = ? AND b.patient_id = ? AND b.status NOT IN (?, ?) "
      "AND i.treatment_slug IN (";
  db::Params params{scope.clinic_id(), patient_id, std::string(VOIDED), std::string(WRITTEN_OFF)};
  // Adds one placeholder per slug; two slugs give "IN (?, ?)".
  for (std::size_t i = 0; i < treatment_slugs.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(std::string(treatment_slugs[i]));
  }
  sql += ")";
  if (since_ist) {
    sql += " AND b.issued_at >= ?";
    params.emplace_back(*since_ist);
  }
  return db.query_one(sql + " LIMIT 1", params).has_value();
}

BillView bill_view(db::Unit& db, const db::Scope& scope, Bill bill) {
  BillView v{std::move(bill), {}, {}, {}};
  v.items = bill_items(db, scope, v.bill.id);
  v.payments = bill_payments(db, scope, v.bill.id);
  v.concessions = bill_concessions(db, scope, v.bill.id);
  return v;
}

BillView create_bill(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                     const BillIn& in, const std::string& ip) {
  const auto scope = auth::scope(by);
  std::vector<BillItem> lines;
  std::optional<Quotation> quotation;
  std::int64_t discount = in.discount;
  if (!in.from_quotation.empty()) {
    quotation.emplace();
    lines = quotation_lines(db, scope, patient, in.from_quotation, *quotation);
    // A request discount of 0 counts as unset and is replaced by the quotation's.
    if (discount == 0) discount = quotation->discount;
  }
  // Typed lines go after any quotation lines and are priced against the clinic's current rate
  // list.
  if (!in.items.empty()) {
    const auto version = current_version(db, scope);
    for (const auto& typed : in.items) lines.push_back(typed_line(typed, version));
  }
  if (lines.empty()) throw core::Refusal(422, "A bill needs at least one item");
  std::vector<std::int64_t> line_totals;
  for (const auto& l : lines) line_totals.push_back(l.line_total);
  const auto sums = totals(line_totals, discount);
  // A total the arithmetic refuses would make every later payment fail to
  // recompute, leaving a bill nobody can settle: refuse it while it is typed.
  rupees(sums.total, "total");
  // Only the range check applies here; there is nothing earlier for a new bill's date to precede.
  const auto issued_at = money_date(in.issued_at, "bill");

  Bill bill;
  bill.patient_id = patient.id;
  bill.quotation_id = quotation ? quotation->id : "";
  bill.appointment_id = in.appointment_id;
  bill.subtotal = sums.subtotal;
  bill.discount = sums.discount;
  bill.total = sums.total;
  // Nothing has been paid yet, so the balance starts at the full total and the status at UNPAID.
  bill.balance = sums.total;
  bill.status = UNPAID;
  // The due date counts DUE_DAYS from today in IST, not from a backdated issued_at.
  bill.due_on = core::iso_date(core::add_days(core::today_ist(), DUE_DAYS));
  bill.notes = in.notes;
  bill.issued_at = core::iso_datetime(issued_at);
  bill.created_by = by.id;
  db::insert(db, scope, bills_table(), bill);
  // Items are inserted only after the bill insert has given the bill its id, and each line_no is
  // the line's 0-based position.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    lines[i].bill_id = bill.id;
    lines[i].line_no = static_cast<std::int64_t>(i);
    lines[i].id = db::insert_global(db, bill_items_table(), db::values_of(lines[i]));
  }
  core::audit(db, by.actor(), "bill.create", "bill", bill.id,
              {{"patient_id", bill.patient_id},
               {"total", bill.total},
               {"quotation_id", bill.quotation_id},
               {"lines", static_cast<std::int64_t>(lines.size())}},
              ip);
  // Runs last, so the bill and its items exist when the lab cases are raised.
  raise_for_bill(db, by, bill, lines);
  return {std::move(bill), std::move(lines), {}, {}};
}

BillList list_bills(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                    const std::string& status, bool overdue, core::Date today) {
  db::Params params;
  auto where = list_filter(patient_id, status, params);
  // Overdue means unpaid or part-paid with due_on before `today`; both are ISO dates, so comparing
  // the text gives date order.
  if (overdue) {
    where += " AND status IN (?, ?) AND due_on < ?";
    params.insert(params.end(), {db::val(UNPAID), db::val(PARTIAL), core::iso_date(today)});
  }
  // Bound last to match the trailing "LIMIT ?". The outstanding sum then covers only the listed
  // bills, at most MAX_LISTED of them.
  params.push_back(db::val(MAX_LISTED));
  BillList out;
  out.bills = db::from_rows<Bill>(db::select(db, scope, bills_table(), where, params,
                                             "ORDER BY issued_at DESC, id DESC LIMIT ?"));
  for (const auto& b : out.bills) out.outstanding += b.balance;
  return out;
}

Payment record_payment(db::Unit& db, const auth::User& by, Bill& bill, const PaymentIn& in,
                       const std::string& ip) {
  // The method must match an entry of PAYMENT_METHODS exactly, and the refusal lists every
  // accepted method, comma-separated.
  if (std::find(PAYMENT_METHODS.begin(), PAYMENT_METHODS.end(), in.method) ==
      PAYMENT_METHODS.end()) {
    std::string methods;
    for (auto m : PAYMENT_METHODS) methods += (methods.empty() ? "" : ", ") + std::string(m);
    throw core::Refusal(422, "Unknown payment method. Use one of: " + methods);
  }
  const auto amount = rupees(in.amount, "payment", false);
  // Money taken against a cancelled claim would count as revenue on a bill
  // nobody owes.
  if (closed_status(bill.status))
    throw core::Refusal(409, "This bill is " + bill.status + " — it cannot take a payment.");
  // A payment larger than the balance is refused, so a payment cannot drive the balance below
  // zero.
  if (amount > bill.balance)
    throw core::Refusal(
        422, inr(amount) + " is more than the outstanding balance of " + inr(bill.balance));
  // The bill's issue time is the lower bound, so a payment cannot be dated before its bill.
  const auto received_at = money_date(in.received_at, "payment", bill.issued_at);
  const auto scope = auth::scope(by);
  Payment p;
  p.bill_id = bill.id;
  p.amount = amount;
  p.method = in.method;
  // An over-long reference or note is cut to its limit without a refusal.
  p.reference = core::first_chars(in.reference, MAX_REFERENCE);
  p.note = core::first_chars(in.note, MAX_NOTE);
  p.received_at = core::iso_datetime(received_at);
  p.received_by = by.id;
  db::insert(db, scope, payments_table(), p);
  // recompute runs before the audit, so balance_after holds the new balance.
  recompute(db, scope, bill);
  core::audit(db, by.actor(), "payment.record", "bill", bill.id,
              {{"payment_id", p.id},
               {"amount", p.amount},
               {"method", p.method},
               {"balance_after", bill.balance}},
              ip);
  return p;
}

void delete_payment(db::Unit& db, const auth::User& by, Bill& bill, const std::string& payment_id,
                    const std::string& ip) {
  const auto scope = auth::scope(by);
  // The payment must belong to this bill as well as to the clinic. It is audited before deletion,
  // while its amount and method are still at hand, and recompute then restores the balance.
  const auto p = db::find<Payment>(db, scope, payments_table(), payment_id);
  if (!p || p->bill_id != bill.id) throw core::Refusal(404, "Payment not found on this bill");
  core::audit(db, by.actor(), "payment.delete", "bill", bill.id,
              {{"payment_id", p->id}, {"amount", p->amount}, {"method", p->method}}, ip);
  db.exec("DELETE FROM payments WHERE clinic_id = ? AND id = ?", {scope.clinic_id(), p->id});
  recompute(db, scope, bill);
}

BillConcession grant_concession(db::Unit& db, const auth::User& by, Bill& bill,
                                const ConcessionIn& in, const std::string& ip) {
  // Only voided bills are refused here, so a written-off bill that still has a balance can take a
  // concession.
  if (bill.status == VOIDED)
    throw core::Refusal(409, "This bill is voided — there is nothing left to concede.");
  const auto amount = rupees(in.amount, "concession", false);
  // A balance of zero or less means nothing is left to concede.
  if (bill.balance <= 0)
    throw core::Refusal(422,
                        bill.id +
                            " is already settled in full. Money that has been taken and is going "
                            "back is a refund, not a concession.");
  if (amount > bill.balance)
    throw core::Refusal(422, inr(amount) + " is more than the outstanding balance of " +
                                 inr(bill.balance) + ". Concede at most the balance.");
  const auto today = core::today_ist();
  // Concessions are dated by day. The default is today in IST; a date in the future, or before the
  // day the bill was issued, is refused. If issued_at does not parse, that last check is skipped.
  const auto day = in.granted_on ? core::parse_date(*in.granted_on) : today;
  if (!day) throw core::Refusal(422, "The concession date is not a date.");
  if (*day > today) throw core::Refusal(422, "A concession cannot be dated in the future.");
  const auto issued = core::parse_datetime(bill.issued_at);
  if (issued && *day < core::date_of(*issued))
    throw core::Refusal(422, bill.id + " was issued on " + core::fmt_date(*issued) +
                                 ", so nothing can be conceded off it before that.");
  const auto scope = auth::scope(by);
  BillConcession c;
  c.bill_id = bill.id;
  c.patient_id = bill.patient_id;
  c.amount = amount;
  // The reason is trimmed first and then cut to MAX_REASON.
  c.reason = core::first_chars(core::trim(in.reason), MAX_REASON);
  c.granted_on = core::iso_date(*day);
  c.granted_by = by.id;
  c.created_at = now_text();
  db::insert(db, scope, bill_concessions_table(), c);
  recompute(db, scope, bill);
  core::audit(db, by.actor(), "bill.concession", "bill", bill.id,
              {{"concession_id", c.id},
               {"amount", c.amount},
               {"reason", c.reason},
               {"balance_after", bill.balance}},
              ip);
  return c;
}

void delete_concession(db::Unit& db, const auth::User& by, Bill& bill,
                       const std::string& concession_id, const std::string& ip) {
  const auto scope = auth::scope(by);
  const auto c = db::find<BillConcession>(db, scope, bill_concessions_table(), concession_id);
  if (!c || c->bill_id != bill.id) throw core::Refusal(404, "Concession not found on this bill");
  core::audit(db, by.actor(), "bill.concession.delete", "bill", bill.id,
              {{"concession_id", c->id}, {"amount", c->amount}, {"reason", c->reason}}, ip);
  db.exec("DELETE FROM bill_concessions WHERE clinic_id = ? AND id = ?",
          {scope.clinic_id(), c->id});
  recompute(db, scope, bill);
}

std::int64_t void_bill(db::Unit& db, const auth::User& by, Bill& bill, const std::string& reason,
                       const std::string& ip) {
  if (bill.status == VOIDED) throw core::Refusal(409, "This bill is already voided.");
  const std::string why(core::trim(reason));
  // The stamp reads "VOIDED <date> by <name, or id when the name is empty>: <reason>" and goes on
  // its own line after any existing notes.
  const auto stamp = "VOIDED " + core::fmt_date(core::today_ist()) + " by " +
                     (by.name.empty() ? by.id : by.name) + ": " + why;
  const std::string notes(core::trim(bill.notes));
  bill.notes = core::trim(notes.empty() ? stamp : notes + "\n" + stamp);
  bill.status = VOIDED;
  const auto scope = auth::scope(by);
  // The amounts are left as they were, so the audit's was_paid records what had already been
  // taken.
  db::update(db, scope, bills_table(), "id", bill.id, db::values_of(bill, {"status", "notes"}));
  // Lab cases are cancelled after the status is written, and their count is both audited and
  // returned.
  const auto cancelled = cancel_for_bill(db, bill, "Bill " + bill.id + " voided: " + why, by.id);
  core::audit(
      db, by.actor(), "bill.void", "bill", bill.id,
      {{"total", bill.total}, {"was_paid", bill.amount_paid}, {"lab_cases_cancelled", cancelled}},
      ip);
  return cancelled;
}

void delete_bill(db::Unit& db, const auth::User& by, const Bill& bill, const std::string& ip) {
  const auto scope = auth::scope(by);
  if (const auto marks = leaving_marks(db, scope, bill); !marks.empty())
    throw core::Refusal(409, "This bill cannot be deleted because " + marks +
                                 ". Void it instead — that keeps the record and the reason.");
  // Dependent rows go first: items through a subquery checked against the clinic, then lab cases,
  // then the bill's still-queued messages. The audit entry is written before the bill row is
  // removed.
  db.exec(
      "DELETE FROM bill_items WHERE bill_id IN (SELECT id FROM bills WHERE clinic_id = ? AND "
      "id = ?)",
      {scope.clinic_id(), bill.id});
  delete_lab_cases(db, scope, bill);
  db.exec(
      "DELETE FROM messages WHERE clinic_id = ? AND related_type = ? AND related_id = ? AND "
      "status = ?",
      {scope.clinic_id(), "bill", bill.id, messaging::QUEUED});
  core::audit(db, by.actor(), "bill.delete", "bill", bill.id, {{"total", bill.total}}, ip);
  db.exec("DELETE FROM bills WHERE clinic_id = ? AND id = ?", {scope.clinic_id(), bill.id});
}

void redate_bill(db::Unit& db, const auth::User& by, Bill& bill, const std::string& issued_at,
                 const std::string& ip) {
  const auto when = money_date(issued_at, "bill");
  const auto scope = auth::scope(by);
  const auto payments = bill_payments(db, scope, bill.id);
  // A bill may not be dated after its earliest payment, the front of the oldest-first list; moving
  // it earlier is allowed within money_date's range.
  if (!payments.empty()) {
    const auto first = core::parse_datetime(payments.front().received_at);
    if (first && when > *first)
      throw core::Refusal(422,
                          "A payment was taken on " + core::fmt_date(*first) +
                              ", so the bill cannot be dated after that. Change the payment's date "
                              "first, or remove it.");
  }
  // The old time is parsed and formatted again for the audit, and is logged as empty if it does
  // not parse.
  const auto from = iso_or_empty(core::parse_datetime(bill.issued_at));
  bill.issued_at = core::iso_datetime(when);
  db::update(db, scope, bills_table(), "id", bill.id, {{"issued_at", bill.issued_at}});
  core::audit(db, by.actor(), "bill.redate", "bill", bill.id,
              {{"from", from}, {"to", bill.issued_at}}, ip);
}

// Fills the template with formatted money, the rendered line list and the due date. A missing
// template is a 404, and compose returning nothing is a 403 with NOT_CONSENTED. The message is
// related to the bill, which is how leaving_marks and delete_bill find it.
messaging::Message queue_bill_message(db::Unit& db, const db::Scope& scope, const Bill& bill,
                                      std::string_view kind) {
  const auto patient = contactable_patient(db, scope, bill.patient_id);
  const auto tpl = messaging::active_template(db, scope, kind);
  if (!tpl) throw core::Refusal(404, std::string(kind) + " template not found");
  const json::object vars{{"bill_id", bill.id},
                          {"total", inr(bill.total)},
                          {"balance", inr(bill.balance)},
                          {"paid", inr(bill.amount_paid)},
                          {"lines", lines_text(bill_items(db, scope, bill.id))},
                          {"due_on", day_month_year(bill.due_on)}};
  auto message = messaging::compose(db, scope, *tpl, patient, vars, {"bill", bill.id, {}});
  if (!message) throw core::Refusal(403, NOT_CONSENTED);
  return std::move(*message);
}

}  // namespace vc::money
