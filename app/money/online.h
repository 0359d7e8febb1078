// Online payment: pay-this-bill links staff issue, what the pay page may
// show, and crediting a gateway payment to its bill exactly once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/auth/users.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/money/online_tables.h"
#include "app/money/tables.h"
#include "app/patients/tables.h"

namespace vc::money {

inline constexpr std::size_t PAY_TOKEN_LEN = 48;
inline constexpr std::int64_t PAY_LINK_DEFAULT_HOURS = 48;
inline constexpr std::int64_t PAY_LINK_MAX_HOURS = 336;
inline constexpr const char* LINK_REPLACED = "Replaced by a new link";
inline constexpr const char* NOT_CONFIGURED = "payments_not_configured";
inline constexpr const char* ANONYMISED = "This record has been anonymised.";

// The one answer for an expired, revoked or never-issued pay token.
std::string pay_link_dead(const core::Settings& settings);

// "{patient_url}/pay/?t={token}"
std::string pay_link_url(const core::Settings& settings, std::string_view token);

struct IssuedPayLink {
  PaymentLink link;
  std::string url;
  std::string wa_link;  // empty without ten phone digits or consent to contact
};

// Refuses a bill that cannot be paid online or an amount beyond its balance,
// revokes the bill's pending link and stages the new one with its audit row.
IssuedPayLink issue_pay_link(db::Unit& db, const auth::User& by, const core::Settings& settings,
                             const Bill& bill, std::optional<std::int64_t> amount,
                             std::int64_t hours, const std::string& ip);

std::optional<PaymentLink> newest_pay_link(db::Unit& db, const db::Scope& scope,
                                           const std::string& bill_id);

// Revokes every pending link of the bill (expired or not); 404 when none.
std::int64_t revoke_pay_links(db::Unit& db, const auth::User& by, const Bill& bill,
                              std::string_view reason, const std::string& ip);

// A token as the public routes find it. `unknown` is a token never issued
// (it counts against the caller's address); `expired_now` means the link was
// just marked expired and that must be committed before the dead answer.
struct ResolvedPayLink {
  bool live = false;
  bool unknown = false;
  bool expired_now = false;
  PaymentLink link{};
  Bill bill{};
  patients::Patient patient{};
};
ResolvedPayLink resolve_pay_token(db::Unit& db, const db::Scope& scope, std::string_view token);

void count_pay_view(db::Unit& db, const db::Scope& scope, PaymentLink& link);

// Keeps the first order made for the link: when another view stored one
// meanwhile, that one is returned and `order_id` is dropped.
std::string keep_order_id(db::Unit& db, const db::Scope& scope, const std::string& link_id,
                          const std::string& order_id);

std::optional<PaymentLink> link_by_order(db::Unit& db, const db::Scope& scope,
                                         const std::string& order_id);

struct GatewayEvent {
  std::string source;  // "callback" or "webhook"
  std::string event;
  std::string order_id;
  std::string payment_id;
  std::int64_t amount_paise = 0;
  std::string method;  // the gateway's word; empty reads as "card"
  std::string body;    // as stored
};

// Stages one refused event (reason cut to 200 characters); the caller commits.
void record_refused(db::Unit& db, const db::Scope& scope, const GatewayEvent& e,
                    const std::string& link_id, std::string_view reason);

struct Credit {
  bool credited = false;
  std::string
      reason;  // "credited", "duplicate_event", "amount_mismatch", "already_credited", "no_bill"
};

// Records the gateway payment against the link's bill once, whichever of the
// callback and the webhook comes first and however often. Runs inside the
// caller's write unit, which the store serialises across every process on the
// database; the accepted-event unique index refuses a second record from one
// source even so. Everything staged is meant to be committed by the caller.
Credit credit_payment(db::Unit& db, const db::Scope& scope, const PaymentLink& link,
                      const GatewayEvent& e);

}  // namespace vc::money
