// The payment gateway, seen from here: creating an order over its REST API,
// checking the signatures it makes, and reading what its webhooks say.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/core/settings.h"

namespace vc::money::razorpay {

// Checkout needs the key id and key secret; the webhook its own secret.
bool checkout_configured(const core::Settings& settings);
bool webhook_configured(const core::Settings& settings);

// A failed order creation, with a short code: "payments_not_configured",
// "upstream_unavailable", "razorpay_refused" or "razorpay_bad_response".
struct GatewayError : std::runtime_error {
  explicit GatewayError(const std::string& code) : std::runtime_error(code) {}
  std::string code() const { return what(); }
};

// POST {razorpay_api_base}/v1/orders with Basic authentication; the order id.
// Waits on the network, so never call it while holding the writer.
std::string create_order(const core::Settings& settings, std::int64_t amount_paise,
                         const std::string& receipt, const std::string& bill_id);

// Lower-case hexadecimal HMAC-SHA256 of `data` keyed with `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Checkout's callback: the signature over "{order_id}|{payment_id}" with the key secret.
bool callback_signature_valid(const core::Settings& settings, std::string_view order_id,
                              std::string_view payment_id, std::string_view signature);

// A webhook: the header's signature over the body's bytes exactly as received.
bool webhook_signature_valid(const core::Settings& settings, std::string_view raw_body,
                             std::string_view header);

// What a webhook says about one payment; missing levels read as empty or 0.
struct WebhookPayment {
  std::string event, payment_id, order_id, status, method;
  std::int64_t amount_paise = 0;
};
WebhookPayment read_webhook(const boost::json::value& body);

// The ledger's method word for the gateway's method.
std::string ledger_method(std::string_view gateway_method);

// The body as stored: valid UTF-8 (bad bytes replaced); compact JSON with
// non-ASCII escaped when it parses; cut to 20,000 characters.
std::string stored_body(std::string_view raw);

// The body decoded as UTF-8 with undecodable bytes replaced by U+FFFD.
std::string decode_utf8(std::string_view raw);

}  // namespace vc::money::razorpay
