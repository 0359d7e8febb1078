// The payment gateway's webhook and Checkout callback as they arrive: the
// signature checks, reading the webhook's JSON, and the body as stored.
//
// Input: the signature header up to the first newline, the order id and the
// payment id on the next lines, then the raw body.
#include "app/core/log.h"
#include "app/http/schema.h"
#include "app/money/razorpay.h"
#include "fuzz/fuzz_support.h"

using namespace vc;
namespace rp = vc::money::razorpay;

namespace {
const core::Settings& settings() {
  static const core::Settings s = fuzz::scratch_settings();
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_level(spdlog::level::off);
  settings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto header = in.text();
  const auto order_id = in.text();
  const auto payment_id = in.text();
  const auto body = in.rest();
  const auto& s = settings();

  const bool webhook_ok = rp::webhook_signature_valid(s, body, header);
  VC_FUZZ_CHECK(webhook_ok == (header == rp::hmac_sha256_hex(s.razorpay_webhook_secret, body)));
  const bool callback_ok = rp::callback_signature_valid(s, order_id, payment_id, header);
  if (callback_ok)
    VC_FUZZ_CHECK(header ==
                  rp::hmac_sha256_hex(s.razorpay_key_secret,
                                      std::string(order_id) + "|" + std::string(payment_id)));

  const auto stored = rp::stored_body(body);
  VC_FUZZ_CHECK(stored.size() <= 20000 * 4);
  const auto text = rp::decode_utf8(body);
  // Decoding leaves nothing to replace the second time.
  VC_FUZZ_CHECK(rp::decode_utf8(text) == text);
  try {
    const auto payment = rp::read_webhook(http::parse_json_body(body));
    VC_FUZZ_CHECK(payment.payment_id.size() <= 60 * 4 && payment.order_id.size() <= 60 * 4);
    (void)rp::ledger_method(payment.method);
  } catch (const http::ValidationError&) {
  }
  return 0;
}
