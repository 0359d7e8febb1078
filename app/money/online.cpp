/*
 * Issues pay-this-bill links, lets the public pay page turn a token into a live link, and credits
 * a gateway payment to its bill. Issuing refuses unpayable bills and excess amounts, revokes the
 * bill's pending links, stores a new pending link in paise with an expiry, audits it, and builds
 * the URL and an optional WhatsApp link. Resolving checks the token's shape, marks a lapsed link
 * expired, and calls the link live only when its bill and an active, non-anonymised patient exist.
 * Crediting runs in savepoints inside the caller's unit. Every write here is staged, and the
 * caller commits it.
 */
#include "app/money/online.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "app/core/audit.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/ids.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/messaging/outbox.h"
#include "app/messaging/wa_link.h"
#include "app/money/bills.h"
#include "app/money/money.h"
#include "app/money/razorpay.h"
#include "app/patients/tables.h"

namespace vc::money {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.payments"); }

std::string now_text() { return core::iso_datetime(core::utcnow()); }

// Trims the name and cuts it at the first space, so "Asha Rao" gives "Asha". A name with no space
// is kept whole, because find returns npos and substr(0, npos) takes everything.
std::string first_name(std::string_view name) {
  const auto trimmed = core::trim(name);
  return std::string(trimmed.substr(0, trimmed.find(' ')));
}

std::string pay_wa_link(const core::Settings& settings, const patients::Patient& patient,
                        const Bill& bill, std::int64_t amount, const std::string& url) {
  // A link to pay is a message like any other: none without consent to contact.
  if (!messaging::may_contact(patient)) return "";
  // Only exactly ten digits are used. The "91" prefix is added below, so a number typed with its
  // own country code has more than ten digits and gets no link.
  const auto digits = core::digits_of(patient.phone);
  if (digits.size() != 10) return "";
  const auto text =
      patient.lang_pref == "hi"
          ? fmt::format("नमस्ते {}, {} से आपका बिल {} — राशि {}। ऑनलाइन भुगतान के लिए: {}",
                        first_name(patient.name), settings.clinic_name, bill.id, inr(amount), url)
          : fmt::format("Hello {}, your bill {} from {} — {}. To pay online: {}",
                        first_name(patient.name), bill.id, settings.clinic_name, inr(amount), url);
  return messaging::wa_link("91" + digits, text);
}

// Changes only rows still marked pending, so paid, expired and already revoked links are left
// alone. A link whose expiry has passed but is not yet marked expired is still revoked. The reason
// is cut to 200 characters. The value from exec serves as the count of links revoked.
std::int64_t revoke_pending(db::Unit& db, const db::Scope& scope, const std::string& bill_id,
                            const std::string& by, std::string_view reason) {
  return db.exec(
      "UPDATE payment_links SET status = ?, revoked_at = ?, revoked_by = ?, revoke_reason = ? "
      "WHERE clinic_id = ? AND bill_id = ? AND status = ?",
      {db::val(LINK_REVOKED), now_text(), by, core::first_chars(reason, 200), scope.clinic_id(),
       bill_id, db::val(LINK_PENDING)});
}

std::int64_t sum_of(db::Unit& db, const db::Scope& scope, const char* table,
                    const std::string& bill_id) {
  // COALESCE turns a bill with no rows into 0 instead of NULL. The table name is joined into the
  // SQL text, and the only callers pass fixed names.
  const auto row = db.query_one(std::string("SELECT COALESCE(SUM(amount), 0) AS n FROM ") + table +
                                    " WHERE clinic_id = ? AND bill_id = ?",
                                {scope.clinic_id(), bill_id});
  return row ? row->i64("n") : 0;
}

// The bill from its rows without the money rules' refusal of overpayment: the
// money has left the patient's account, and a negative balance says a refund
// is owed.
void recompute_after_online(db::Unit& db, const db::Scope& scope, Bill& bill) {
  bill.amount_paid = sum_of(db, scope, "payments", bill.id);
  // Concessions reduce the balance the same way payments do. For example, a total of 5000 with
  // payments of 3000 and 2500 and no concession gives a balance of -500: the bill is marked paid,
  // and the overpayment shows as a negative balance.
  bill.balance = bill.total - bill.amount_paid - sum_of(db, scope, "bill_concessions", bill.id);
  // A voided or written-off bill keeps its status, though its sums are still refreshed. Any other
  // bill becomes paid at a balance of zero or below, and partial otherwise.
  if (bill.status != VOIDED && bill.status != WRITTEN_OFF)
    bill.status = bill.balance <= 0 ? PAID : PARTIAL;
  db::update(db, scope, bills_table(), "id", bill.id,
             db::values_of(bill, {"amount_paid", "balance", "status"}));
}

// Thrown inside the savepoint to undo everything staged in it and to carry the refusal reason out
// to the catch at the end of credit_payment.
struct Undo {
  std::string reason;
};

}  // namespace

std::string pay_link_dead(const core::Settings& settings) {
  return "This payment link is no longer valid. Please call the clinic on " +
         settings.clinic_phone + " and we will send a new one.";
}

std::string pay_link_url(const core::Settings& settings, std::string_view token) {
  return settings.patient_url() + "/pay/?t=" + std::string(token);
}

IssuedPayLink issue_pay_link(db::Unit& db, const auth::User& by, const core::Settings& settings,
                             const Bill& bill, std::optional<std::int64_t> amount,
                             std::int64_t hours, const std::string& ip) {
  const auto scope = auth::scope(by);
  // Checks run in order: bill status, then balance, then patient, then amount. So a written-off
  // bill with a balance gets the status message, with "written_off" shown as "written off".
  if (bill.status == VOIDED || bill.status == WRITTEN_OFF) {
    auto shown = bill.status;
    std::replace(shown.begin(), shown.end(), '_', ' ');
    throw core::Refusal(409, "This bill is " + shown + " and cannot be paid online.");
  }
  if (bill.balance <= 0) throw core::Refusal(409, "This bill is already settled.");
  const auto patient = patients::find_patient(db, scope, bill.patient_id);
  if (!patient || patient->anonymised_at) throw core::Refusal(409, ANONYMISED);
  // With no amount given, the whole balance is asked for. A given amount must be above 0 and at
  // most the balance: a balance of 2000 accepts 1 to 2000.
  const auto rupees_due = amount.value_or(bill.balance);
  if (rupees_due <= 0) throw core::Refusal(422, "Enter an amount to collect.");
  if (rupees_due > bill.balance)
    throw core::Refusal(
        422, inr(rupees_due) + " is more than the outstanding balance of " + inr(bill.balance));

  // Runs before the insert, so once this link is staged the bill's earlier pending links no longer
  // resolve. The count goes into the audit row as "superseded".
  const auto superseded = revoke_pending(db, scope, bill.id, by.id, LINK_REPLACED);
  PaymentLink link;
  link.bill_id = bill.id;
  link.patient_id = bill.patient_id;
  link.token = core::new_token(PAY_TOKEN_LEN);
  // The link is stored in paise, so ₹1,500 becomes 150000. credit_payment compares the gateway's
  // paise with this exact figure.
  link.amount_paise = rupees_due * 100;
  link.status = LINK_PENDING;
  link.issued_at = now_text();
  link.issued_by = by.id;
  link.expires_at = core::iso_datetime(core::utcnow() + std::chrono::hours(hours));
  db::insert(db, scope, payment_links_table(), link);
  core::audit(
      db, by.actor(), "payment.link_issued", "bill", bill.id,
      {{"link_id", link.id}, {"amount", rupees_due}, {"hours", hours}, {"superseded", superseded}},
      ip);
  const auto url = pay_link_url(settings, link.token);
  return {link, url, pay_wa_link(settings, *patient, bill, rupees_due, url)};
}

std::optional<PaymentLink> newest_pay_link(db::Unit& db, const db::Scope& scope,
                                           const std::string& bill_id) {
  const auto rows = db::select(db, scope, payment_links_table(), "bill_id = ?", {bill_id},
                               // A link replaced within the same second is the older one.
                               "ORDER BY issued_at DESC, CASE WHEN revoked_at IS NULL THEN 0 "
                               "ELSE 1 END, id DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return db::from_row<PaymentLink>(rows.front());
}

std::int64_t revoke_pay_links(db::Unit& db, const auth::User& by, const Bill& bill,
                              std::string_view reason, const std::string& ip) {
  const auto scope = auth::scope(by);
  // The reason is trimmed before it is stored. A bill with only paid, expired or revoked links
  // revokes nothing, which gives the 404.
  const auto count = revoke_pending(db, scope, bill.id, by.id, core::trim(reason));
  if (count == 0) throw core::Refusal(404, "No live payment link for this bill");
  core::audit(db, by.actor(), "payment.link_revoked", "bill", bill.id, {{"count", count}}, ip);
  return count;
}

ResolvedPayLink resolve_pay_token(db::Unit& db, const db::Scope& scope, std::string_view token) {
  ResolvedPayLink out;
  // Only 1 to 64 alphanumeric characters reach the database. Anything else is handled like a token
  // that was never issued.
  const bool well_formed =
      !token.empty() && token.size() <= 64 &&
      std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c); });
  const auto row = well_formed ? db::select_one(db, scope, payment_links_table(), "token = ?",
                                                {std::string(token)})
                               : std::nullopt;
  if (!row) {
    out.unknown = true;
    return out;
  }
  out.link = db::from_row<PaymentLink>(*row);
  auto& link = out.link;
  // Returns with live and unknown both false: the link exists but is dead. The status check covers
  // revoked and expired; a paid link is not stopped here and goes on to the expiry test.
  if (link.status == LINK_REVOKED || link.status == LINK_EXPIRED || link.revoked_at) return out;
  const auto expires = core::parse_datetime(link.expires_at);
  // An expiry stamp that cannot be parsed counts as already lapsed. The status change is only
  // staged, which is why expired_now tells the caller to commit it.
  if (!expires || *expires <= core::utcnow()) {
    link.status = LINK_EXPIRED;
    db::update(db, scope, payment_links_table(), "id", link.id, {{"status", link.status}});
    out.expired_now = true;
    return out;
  }
  const auto bill = db::find<Bill>(db, scope, bills_table(), link.bill_id);
  // A missing bill, or a missing, inactive or anonymised patient, leaves the link dead without
  // changing its status.
  if (!bill) return out;
  const auto patient = patients::find_patient(db, scope, link.patient_id);
  if (!patient || !patient->active || patient->anonymised_at) return out;
  out.bill = *bill;
  out.patient = *patient;
  out.live = true;
  return out;
}

void count_pay_view(db::Unit& db, const db::Scope& scope, PaymentLink& link) {
  const auto now = now_text();
  // The in-memory copy is updated to match. The SQL adds one to the stored count instead of
  // writing view_count, so views that overlap each add their own count. COALESCE keeps the first
  // first_seen_at.
  link.view_count += 1;
  if (!link.first_seen_at) link.first_seen_at = now;
  link.last_seen_at = now;
  db.exec(
      "UPDATE payment_links SET view_count = view_count + 1, first_seen_at = COALESCE("
      "first_seen_at, ?), last_seen_at = ? WHERE clinic_id = ? AND id = ?",
      {now, now, scope.clinic_id(), link.id});
}

std::string keep_order_id(db::Unit& db, const db::Scope& scope, const std::string& link_id,
                          const std::string& order_id) {
  // Cut to 60 characters before storing. The update matches only while the stored order id is
  // still the empty default, so the first view to store an id keeps it.
  const auto kept = core::first_chars(order_id, 60);
  db.exec(
      "UPDATE payment_links SET razorpay_order_id = ? WHERE clinic_id = ? AND id = ? AND "
      "razorpay_order_id = ?",
      {kept, scope.clinic_id(), link_id, std::string()});
  // Re-reads the link to return whichever id was actually stored. The truncated id is returned
  // only if the link cannot be found.
  const auto link = db::find<PaymentLink>(db, scope, payment_links_table(), link_id);
  return link ? link->razorpay_order_id : kept;
}

std::optional<PaymentLink> link_by_order(db::Unit& db, const db::Scope& scope,
                                         const std::string& order_id) {
  // An empty id would match every link that has no order yet, since the column defaults to an
  // empty string.
  if (order_id.empty()) return std::nullopt;
  const auto row =
      db::select_one(db, scope, payment_links_table(), "razorpay_order_id = ?", {order_id});
  if (!row) return std::nullopt;
  return db::from_row<PaymentLink>(*row);
}

void record_refused(db::Unit& db, const db::Scope& scope, const GatewayEvent& e,
                    const std::string& link_id, std::string_view reason) {
  PaymentEvent row;
  row.payment_link_id = link_id;
  row.source = e.source;
  row.event = e.event;
  row.razorpay_order_id = e.order_id;
  row.razorpay_payment_id = e.payment_id;
  // A refused row falls outside the unique index, which covers accepted rows only. So repeated
  // refusals for one payment are all stored.
  row.accepted = false;
  row.refused_reason = core::first_chars(reason, 200);
  row.amount_paise = e.amount_paise;
  row.raw = e.body;
  row.received_at = now_text();
  db::insert(db, scope, payment_events_table(), row);
}

Credit credit_payment(db::Unit& db, const db::Scope& scope, const PaymentLink& link_in,
                      const GatewayEvent& e) {
  auto log = logger();
  PaymentEvent accepted;
  accepted.payment_link_id = link_in.id;
  accepted.source = e.source;
  accepted.event = e.event;
  accepted.razorpay_order_id = e.order_id;
  accepted.razorpay_payment_id = e.payment_id;
  accepted.accepted = true;
  accepted.amount_paise = e.amount_paise;
  accepted.raw = e.body;
  accepted.received_at = now_text();
  try {
    return db.savepoint([&]() -> Credit {
      try {
        // The inner savepoint lets a unique-index clash undo only this insert. The outer step can
        // then still answer duplicate_event, which means this source already recorded this
        // payment.
        db.savepoint([&] { db::insert(db, scope, payment_events_table(), accepted); });
      } catch (const db::PrimaryKeyError&) {
        // An id clash is not a duplicate event, so it is rethrown to the caller rather than
        // answered as one.
        throw;
      } catch (const db::ConstraintError&) {
        log->info("payment {} already recorded from {}", e.payment_id, e.source);
        return {false, "duplicate_event"};
      }
      // Checked after the accepted event is staged, so throwing Undo removes that event too. The
      // catch below then stores it again as a refused event.
      if (e.amount_paise != link_in.amount_paise) throw Undo{"amount_mismatch"};
      // The callback and the webhook have different sources, so both can store an accepted event.
      // The second one to arrive stops here. It returns instead of throwing, so its accepted event
      // stays as a record.
      if (const auto dup = db::select_one(db, scope, payments_table(), "razorpay_payment_id = ?",
                                          {e.payment_id})) {
        log->info("payment {} already in ledger as {} ({})", e.payment_id, dup->str("id"),
                  dup->str("note"));
        return {false, "already_credited"};
      }
      auto bill = db::find<Bill>(db, scope, bills_table(), link_in.bill_id);
      if (!bill) throw Undo{"no_bill"};

      Payment p;
      p.bill_id = bill->id;
      // Exact, because the amount equals the link's paise, which is a whole number of rupees times
      // 100. For example, 150000 gives 1500.
      p.amount = e.amount_paise / 100;
      p.method = razorpay::ledger_method(e.method);
      p.reference = core::first_chars(e.order_id, MAX_REFERENCE);
      p.razorpay_payment_id = core::first_chars(e.payment_id, 80);
      p.received_at = core::iso_datetime(core::now_ist());
      p.received_by = "";
      p.note = "Online payment via " + e.source;
      db::insert(db, scope, payments_table(), p);

      // Marks the link paid and ties it to the ledger row just staged.
      db::update(db, scope, payment_links_table(), "id", link_in.id,
                 {{"status", db::val(LINK_PAID)},
                  {"paid_at", now_text()},
                  {"razorpay_payment_id", core::first_chars(e.payment_id, 60)},
                  {"payment_id", p.id}});
      // Called after the payment insert, so the ledger sum it reads includes this payment.
      recompute_after_online(db, scope, *bill);

      // Gateway entries are audited under a system actor in the link's clinic, since no staff user
      // is behind them.
      const core::Actor gateway{link_in.clinic_id, "system:razorpay", "system"};
      core::audit(db, gateway, "payment.online", "bill", bill->id,
                  {{"payment_id", p.id},
                   {"amount", p.amount},
                   {"source", e.source},
                   {"link_id", link_in.id},
                   {"balance_after", bill->balance}});
      // An overpaid bill is audited separately and logged as an error, with the refund owed shown
      // as a positive amount.
      if (bill->balance < 0) {
        core::audit(db, gateway, "payment.online_overpaid", "bill", bill->id,
                    {{"payment_id", p.id}, {"amount", p.amount}, {"balance_after", bill->balance}});
        log->error("bill {} overpaid online by {} -- refund owed", bill->id, inr(-bill->balance));
      }
      log->info("payment {} credited {} to bill {} via {}", e.payment_id, inr(p.amount), bill->id,
                e.source);
      return {true, "credited"};
    });
  } catch (const Undo& undo) {
    // The accepted event went with the rest of the step.
    if (undo.reason == "amount_mismatch") {
      // Only a mismatch leaves a refused row. A missing bill returns no_bill with nothing stored.
      record_refused(db, scope, e, link_in.id, "amount_mismatch");
      log->error("payment {} amount {} does not match link {} amount {}", e.payment_id,
                 e.amount_paise, link_in.id, link_in.amount_paise);
    }
    return {false, undo.reason};
  }
}

}  // namespace vc::money
