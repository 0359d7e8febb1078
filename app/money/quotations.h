// Quotations: priced estimates built from the rate list, stamped with the
// version they were priced from, valid for VALID_DAYS.
#pragma once

#include "app/core/errors.h"

#include <boost/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/messaging/outbox.h"
#include "app/messaging/tables.h"
#include "app/money/money.h"
#include "app/money/tables.h"
#include "app/patients/tables.h"

namespace vc::money {

inline constexpr int VALID_DAYS = 30;
inline constexpr int MAX_LISTED = 200;
inline constexpr std::size_t MAX_REASON = 200;

inline constexpr const char* DRAFT = "draft";
inline constexpr const char* SENT = "sent";
inline constexpr const char* ACCEPTED = "accepted";
inline constexpr const char* DECLINED = "declined";
inline constexpr const char* EXPIRED = "expired";

using messaging::NOT_CONSENTED;

// A line as the caller sent it.
struct LineIn {
  std::string rate_code;
  std::string label;
  std::string treatment_slug;
  boost::json::array tooth_numbers;
  std::int64_t qty = 1;
  std::optional<std::int64_t> unit_price;
};

// Lines from a request body whose fields have been checked by kind.
std::vector<LineIn> lines_from_json(const boost::json::array& items);

struct QuotationIn {
  std::vector<LineIn> items;
  std::int64_t discount = 0;
  std::string notes;
  std::string appointment_id;
};

struct QuotationView {
  Quotation quotation;
  std::vector<QuotationItem> items;
};

// Prices the lines against the current rate-list version and stages the
// quotation, its lines and the audit row. Does not commit.
QuotationView create_quotation(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                               const QuotationIn& in, const std::string& ip);

// The WHERE clause of a money list narrowed to a patient and a status when
// given (empty means any), its values appended to `params`.
std::string list_filter(const std::string& patient_id, const std::string& status,
                        db::Params& params);

std::vector<Quotation> list_quotations(db::Unit& db, const db::Scope& scope,
                                       const std::string& patient_id, const std::string& status);
std::vector<QuotationItem> quotation_items(db::Unit& db, const db::Scope& scope,
                                           const std::string& quotation_id);

// Moves the quotation to `status` when the move is allowed; stages the
// change and its audit row.
void move_quotation(db::Unit& db, const auth::User& by, Quotation& q, const std::string& status,
                    const std::string& via, const std::string& reason, const std::string& ip);

// Queues the "quotation_sent" message and moves a draft to "sent".
messaging::Message queue_quotation_message(db::Unit& db, const auth::User& by, Quotation& q,
                                           const std::string& ip);

// "• {label} × {qty} — {inr(line total)}", one line per item.
template <class Line>
std::string lines_text(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += "\n";
    out += "• " + l.label;
    if (l.qty > 1) out += " × " + std::to_string(l.qty);
    out += " — " + inr(l.line_total);
  }
  return out;
}
// "05 Aug 2026" for "2026-08-05"; empty for nothing.
std::string day_month_year(const std::optional<std::string>& iso_date);

// The patient a message is for, when they may be contacted at all.
patients::Patient contactable_patient(db::Unit& db, const db::Scope& scope,
                                      const std::string& patient_id);

}  // namespace vc::money
