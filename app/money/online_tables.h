// The tables of online payment: pay-this-bill links and the gateway's ledger
// of everything it said. Amounts here are paise; stamps are UTC.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::money {

// The values stored in payment_links.status. A link starts pending and ends paid, expired or
// revoked. Only pending rows are revoked.
inline constexpr const char* LINK_PENDING = "pending";
inline constexpr const char* LINK_PAID = "paid";
inline constexpr const char* LINK_EXPIRED = "expired";
inline constexpr const char* LINK_REVOKED = "revoked";

struct PaymentLink {
  std::string id;
  std::string clinic_id;
  std::string bill_id;
  std::string patient_id;
  std::string token;
  // The rupee amount times 100, fixed at issue. A gateway payment must match it exactly to be
  // credited.
  std::int64_t amount_paise = 0;
  std::string status = LINK_PENDING;
  // Empty until keep_order_id stores the first gateway order made for the link.
  std::string razorpay_order_id;
  std::string razorpay_payment_id;
  std::string payment_id;
  std::string issued_at;
  std::string issued_by;
  std::string expires_at;
  // A set revoked_at makes resolve_pay_token treat the link as dead, whatever its status.
  std::optional<std::string> revoked_at;
  std::string revoked_by;
  std::string revoke_reason;
  std::optional<std::string> paid_at;
  std::int64_t view_count = 0;
  std::optional<std::string> first_seen_at;
  std::optional<std::string> last_seen_at;
};
// Lists every member so the record code can enumerate the fields. A member left off this list is
// not part of the description.
BOOST_DESCRIBE_STRUCT(PaymentLink, (),
                      (id, clinic_id, bill_id, patient_id, token, amount_paise, status,
                       razorpay_order_id, razorpay_payment_id, payment_id, issued_at, issued_by,
                       expires_at, revoked_at, revoked_by, revoke_reason, paid_at, view_count,
                       first_seen_at, last_seen_at))

// Append-only: no route updates or deletes a row.
struct PaymentEvent {
  std::string id;
  std::string clinic_id;
  std::string payment_link_id;
  std::string source;
  std::string event;
  std::string razorpay_order_id;
  std::string razorpay_payment_id;
  // Only rows with accepted true fall under the unique index on source and gateway payment id.
  bool accepted = false;
  std::string refused_reason;
  std::int64_t amount_paise = 0;
  std::string raw;
  std::string received_at;
};
BOOST_DESCRIBE_STRUCT(PaymentEvent, (),
                      (id, clinic_id, payment_link_id, source, event, razorpay_order_id,
                       razorpay_payment_id, accepted, refused_reason, amount_paise, raw,
                       received_at))

const db::Table& payment_links_table();
const db::Table& payment_events_table();

}  // namespace vc::money
