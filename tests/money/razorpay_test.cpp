/*
 * Tests the payment gateway helpers. It covers signature checks for the checkout callback and the
 * webhook, reading a webhook JSON body into a flat record, mapping gateway payment methods onto
 * ledger methods, and normalising a body before it is stored. Each signature test first builds a
 * known-good HMAC from the configured secrets. It then varies one input at a time in a case table,
 * so each row shows that one input takes part in the check. A copy of the settings with its secret
 * cleared must refuse even a signature made with that same cleared secret.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "app/money/razorpay.h"

namespace vc::money::razorpay {
namespace {

// Settings with the key id, key secret and webhook secret all filled in, so each case fails only
// because of the one input it changes.
core::Settings configured() {
  core::Settings s;
  s.razorpay_key_id = "rzp_test_KEY";
  s.razorpay_key_secret = "key-secret";
  s.razorpay_webhook_secret = "hook-secret";
  return s;
}

TEST(RazorpaySignatures, TheCheckoutCallbackIsSignedOverOrderBarPayment) {
  const auto s = configured();
  // The callback is signed over the order id, a bar, then the payment id, so swapping the two ids
  // in the "other order" case gives a different digest.
  const auto good = hmac_sha256_hex("key-secret", "order_1|pay_1");
  // The published HMAC-SHA256 vector, so the hex form itself is checked too.
  EXPECT_EQ(hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  struct Case {
    const char* name;
    std::string order, payment, signature;
    bool valid;
  };
  const Case cases[] = {
      {"right", "order_1", "pay_1", good, true},
      {"wrong key", "order_1", "pay_1", hmac_sha256_hex("hook-secret", "order_1|pay_1"), false},
      {"other order", "order_1", "pay_1", hmac_sha256_hex("key-secret", "pay_1|order_1"), false},
      {"upper-case hex", "order_1", "pay_1",
       [&] {
         // The check must refuse the same digest in upper case, so it compares the hex text
         // case-sensitively.
         auto up = good;
         for (auto& c : up) c = static_cast<char>(std::toupper(c));
         return up;
       }(),
       false},
      {"missing signature", "order_1", "pay_1", "", false},
      {"missing payment", "order_1", "", hmac_sha256_hex("key-secret", "order_1|"), false},
      {"missing order", "", "pay_1", hmac_sha256_hex("key-secret", "|pay_1"), false},
  };
  // The case name goes into the failure message, so a failing row can be told apart from the
  // others.
  for (const auto& c : cases)
    EXPECT_EQ(callback_signature_valid(s, c.order, c.payment, c.signature), c.valid) << c.name;
  // With the key secret cleared, verification must fail even against a digest made with that same
  // cleared secret, so an unconfigured install accepts nothing.
  auto no_secret = s;
  no_secret.razorpay_key_secret.clear();
  EXPECT_FALSE(callback_signature_valid(no_secret, "order_1", "pay_1",
                                        hmac_sha256_hex("", "order_1|pay_1")));
}

TEST(RazorpaySignatures, TheWebhookIsSignedOverTheRawBytes) {
  const auto s = configured();
  // The same JSON with and without spaces. The signature covers the bytes, not the parsed content,
  // so each form verifies only against a digest of itself.
  const std::string raw = R"({"event": "payment.captured", "payload": {"x": 1}})";
  const std::string reserialised = R"({"event":"payment.captured","payload":{"x":1}})";
  const auto good = hmac_sha256_hex("hook-secret", raw);
  struct Case {
    const char* name;
    std::string body, header;
    bool valid;
  };
  // The "truncated signature" row drops the last of the 64 hex characters, so a matching prefix
  // alone must not pass.
  const Case cases[] = {
      {"right", raw, good, true},
      {"wrong key", raw, hmac_sha256_hex("key-secret", raw), false},
      {"body re-serialised", reserialised, good, false},
      {"re-serialised body signed as re-serialised", reserialised,
       hmac_sha256_hex("hook-secret", reserialised), true},
      {"missing header", raw, "", false},
      {"truncated signature", raw, good.substr(0, 63), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(webhook_signature_valid(s, c.body, c.header), c.valid) << c.name;
  auto no_secret = s;
  no_secret.razorpay_webhook_secret.clear();
  EXPECT_FALSE(webhook_signature_valid(no_secret, raw, hmac_sha256_hex("", raw)));
}

TEST(RazorpayWebhook, ReadingToleratesMissingLevelsAndCutsLongValues) {
  // A full captured-payment event. The fields are read from payload.payment.entity, and the amount
  // is an integer in paise.
  const auto full = read_webhook(boost::json::parse(
      R"({"event":"payment.captured","payload":{"payment":{"entity":{"id":"pay_1","order_id":"order_1","amount":150000,"status":"captured","method":"UPI"}}}})"));
  EXPECT_EQ(full.event, "payment.captured");
  EXPECT_EQ(full.payment_id, "pay_1");
  EXPECT_EQ(full.order_id, "order_1");
  EXPECT_EQ(full.amount_paise, 150000);
  EXPECT_EQ(full.method, "UPI");
  // Each partial body either lacks a level, has the wrong JSON kind at a level, or carries the
  // amount as a string. Reading must not throw, and must leave the id empty and the amount zero.
  for (const char* partial : {"{}", "[]", R"({"payload":null})", R"({"payload":{"payment":[]}})",
                              R"({"payload":{"payment":{"entity":{"amount":"12"}}}})"}) {
    const auto p = read_webhook(boost::json::parse(partial));
    EXPECT_EQ(p.payment_id, "") << partial;
    EXPECT_EQ(p.amount_paise, 0) << partial;
  }
  // An 80-character event name comes back cut to 60 characters.
  const auto long_event =
      read_webhook(boost::json::parse("{\"event\":\"" + std::string(80, 'e') + "\"}"));
  EXPECT_EQ(long_event.event.size(), 60u);
}

TEST(RazorpayWebhook, LedgerMethodsAndTheStoredBody) {
  // "EMI" maps to card_emi, so the match ignores case. Wallet goes to upi, and empty or unlisted
  // methods such as cardless_emi fall back to card.
  const std::pair<const char*, const char*> methods[] = {
      {"card", "card"},  {"EMI", "card_emi"}, {"upi", "upi"},          {"netbanking", "bank"},
      {"wallet", "upi"}, {"", "card"},        {"cardless_emi", "card"}};
  for (const auto& [gateway, ledger] : methods)
    EXPECT_EQ(ledger_method(gateway), ledger) << gateway;

  EXPECT_EQ(stored_body("{ \"b\": 1,  \"a\": [true, null, \"नमस्ते\"] }"),
            R"({"b":1,"a":[true,null,"\u0928\u092e\u0938\u094d\u0924\u0947"]})");
  // A four-byte UTF-8 character becomes a surrogate pair, and the escaped newline survives.
  EXPECT_EQ(stored_body("{\"e\":\"\xF0\x9F\x98\x80\\n\"}"), R"({"e":"\ud83d\ude00\n"})");
  // Text that is not JSON is kept as text, with the invalid byte replaced by the UTF-8 replacement
  // character.
  EXPECT_EQ(stored_body("not json \xff here"), "not json \xEF\xBF\xBD here");
  // Stored bodies are capped at 20000 bytes.
  EXPECT_EQ(stored_body(std::string(25000, 'x')).size(), 20000u);
}

}  // namespace
}  // namespace vc::money::razorpay
