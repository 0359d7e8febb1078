// Bills: the clinic's claim on a patient. Lines, discount and total never
// change once issued; amount paid, balance and status are always worked out
// again from the payment and concession rows, inside the writing transaction.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/messaging/tables.h"
#include "app/money/quotations.h"
#include "app/money/tables.h"
#include "app/patients/tables.h"

namespace vc::money {

inline constexpr const char* VOIDED = "voided";
inline constexpr const char* WRITTEN_OFF = "written_off";
inline constexpr int DUE_DAYS = 7;
using core::MAX_BACKDATE_DAYS;
inline constexpr std::size_t MAX_REFERENCE = 80;
inline constexpr std::size_t MAX_NOTE = 200;
// Alphabetical: the refusal lists them in this order.
inline constexpr std::array<std::string_view, 5> PAYMENT_METHODS = {"bank", "card", "card_emi",
                                                                    "cash", "upi"};
inline constexpr std::array<std::string_view, 2> BILL_MESSAGE_KINDS = {"bill_issued",
                                                                       "payment_reminder"};

struct BillIn {
  std::optional<std::string> issued_at;  // IST wall clock as typed; absent means now
  std::vector<LineIn> items;             // unit_price always given
  std::string from_quotation;
  std::int64_t discount = 0;
  std::string notes;
  std::string appointment_id;
};

struct BillView {
  Bill bill;
  std::vector<BillItem> items;
  std::vector<Payment> payments;
  std::vector<BillConcession> concessions;
};

struct PaymentIn {
  boost::json::value amount;
  std::string method = "cash";
  std::string reference;
  std::string note;
  std::optional<std::string> received_at;
};

struct ConcessionIn {
  boost::json::value amount;
  std::string reason;
  std::optional<std::string> granted_on;
};

// The bill's rows in the order they are shown.
BillView bill_view(db::Unit& db, const db::Scope& scope, Bill bill);

// Creation, from an accepted quotation and/or typed lines. Stages the bill,
// its lines and the audit row; does not commit.
BillView create_bill(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                     const BillIn& in, const std::string& ip);

struct BillList {
  std::vector<Bill> bills;
  std::int64_t outstanding = 0;
};
BillList list_bills(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                    const std::string& status, bool overdue, core::Date today);

// Each of these refuses before writing anything, then writes, recomputes the
// bill from its rows and stages the audit row. None commits.
Payment record_payment(db::Unit& db, const auth::User& by, Bill& bill, const PaymentIn& in,
                       const std::string& ip);
void delete_payment(db::Unit& db, const auth::User& by, Bill& bill, const std::string& payment_id,
                    const std::string& ip);
BillConcession grant_concession(db::Unit& db, const auth::User& by, Bill& bill,
                                const ConcessionIn& in, const std::string& ip);
void delete_concession(db::Unit& db, const auth::User& by, Bill& bill,
                       const std::string& concession_id, const std::string& ip);
// Returns the number of lab cases cancelled with it.
std::int64_t void_bill(db::Unit& db, const auth::User& by, Bill& bill, const std::string& reason,
                       const std::string& ip);
void delete_bill(db::Unit& db, const auth::User& by, const Bill& bill, const std::string& ip);
void redate_bill(db::Unit& db, const auth::User& by, Bill& bill, const std::string& issued_at,
                 const std::string& ip);

// Queues the "bill_issued" or "payment_reminder" message; no audit row.
messaging::Message queue_bill_message(db::Unit& db, const db::Scope& scope, const Bill& bill,
                                      std::string_view kind);

// Subtotal, total, amount paid, balance and status from the bill's rows, as
// staged in `db`; a voided or written-off bill keeps its status. Refuses with
// MoneyError when the rows break the money rules.
void recompute(db::Unit& db, const db::Scope& scope, Bill& bill);

// Whether the patient has a bill, neither voided nor written off, with a line
// of one of these treatments, issued at or after `since_ist` when given.
bool billed_since(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                  std::span<const std::string_view> treatment_slugs,
                  const std::optional<std::string>& since_ist);

// An issue or payment time (IST wall clock) checked against now: not in the
// future, not more than MAX_BACKDATE_DAYS back, and for a payment not before
// the bill. Absent means now.
core::DateTime money_date(const std::optional<std::string>& value, std::string_view word,
                          const std::optional<std::string>& not_before = std::nullopt);

}  // namespace vc::money
