/*
 * Talks to the payment gateway in three ways. create_order posts a JSON order through libcurl with
 * Basic authentication and returns the order id, or throws GatewayError with a short code. The two
 * signature checks recompute a lower-case hex HMAC-SHA256 with the configured secrets and compare
 * it in constant time. read_webhook and ledger_method turn a webhook's payment into plain fields.
 * stored_body prepares a raw body for keeping: decode_utf8 replaces bad bytes, a body that parses
 * is rewritten by compact and ascii_string as ASCII-only compact JSON, and the result is cut to
 * MAX_STORED_BODY.
 */
#include "app/money/razorpay.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <memory>

#include "app/core/log.h"
#include "app/core/store.h"
#include "app/core/text.h"

namespace vc::money::razorpay {

namespace json = boost::json;

namespace {

// Caps the whole order request, connecting included, in seconds; when it runs out,
// curl_easy_perform fails and the caller sees "upstream_unavailable".
constexpr long ORDER_TIMEOUT_S = 15;
constexpr std::size_t MAX_STORED_BODY = 20000;

// Looks the named logger up again on each call instead of holding it in a static.
std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.razorpay"); }

// Deleters for std::unique_ptr, so the curl handle and header list are released on every exit from
// create_order, the throws included.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl write callback: appends each chunk to the std::string passed as WRITEDATA. It returns
// the full byte count, because any other count makes libcurl abort the transfer with an error.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Differing lengths return early; only equal-length inputs reach CRYPTO_memcmp, whose time does
// not depend on where the bytes differ.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Gives "" when the object is null, the key is missing or the value is not a string, so callers
// can chain lookups without checks; otherwise the value is cut to n by core::first_chars.
std::string str_at(const json::object* o, std::string_view key, std::size_t n) {
  if (!o) return "";
  const auto* v = o->if_contains(key);
  if (!v || !v->is_string()) return "";
  return core::first_chars(std::string_view(v->as_string()), n);
}

// Null in, null out, so calls nest: obj_at(obj_at(root, "payload"), "payment") is null as soon as
// any level is missing or is not an object.
const json::object* obj_at(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const auto* v = o->if_contains(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

// Writes one code point as \uXXXX (a surrogate pair above the BMP).
void escape_code_point(std::string& out, std::uint32_t cp) {
  // Example: U+1F600 less 0x10000 is 0xF600; 0xF600 >> 10 is 0x3D, giving 0xD83D, and 0xF600 &
  // 0x3FF is 0x200, giving 0xDC00 + 0x200 = 0xDE00.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
  } else {
    out += fmt::format("\\u{:04x}", cp);
  }
}

void ascii_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20)
            escape_code_point(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Boost.JSON only hands over valid UTF-8.
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::uint32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    // The bound on i + k stops at the end of the view if a sequence is cut short.
    for (int k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    escape_code_point(out, cp);
    i += len;
  }
  out += '"';
}

// Re-serialises a parsed value with no whitespace, keeping the object's own key order; only
// strings and keys go through ascii_string.
void compact(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.as_object()) {
        if (!first) out += ',';
        first = false;
        ascii_string(out, kv.key());
        out += ':';
        compact(out, kv.value());
      }
      out += '}';
      break;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        compact(out, item);
      }
      out += ']';
      break;
    }
    case json::kind::string:
      ascii_string(out, v.as_string());
      break;
    default:
      // Numbers, booleans and null contain no text to escape, so Boost.JSON's own serialisation is
      // used for them.
      out += json::serialize(v);
  }
}

}  // namespace

// Both the key id and the secret must be non-empty; the secret also keys the callback signature.
bool checkout_configured(const core::Settings& s) {
  return !s.razorpay_key_id.empty() && !s.razorpay_key_secret.empty();
}

bool webhook_configured(const core::Settings& s) { return !s.razorpay_webhook_secret.empty(); }

std::string create_order(const core::Settings& settings, std::int64_t amount_paise,
                         const std::string& receipt, const std::string& bill_id) {
  // Checked before any network work, so a missing key never reaches the gateway.
  if (!checkout_configured(settings)) throw GatewayError("payments_not_configured");
  // The request below can wait up to ORDER_TIMEOUT_S on the network.
  db::forbid_while_writer_held("the gateway's order call");
  // The notes name the bill only: no patient name or phone leaves the clinic.
  const auto body = json::serialize(
      json::object{{"amount", amount_paise},
                   {"currency", "INR"},
                   {"receipt", receipt},
                   {"notes", json::object{{"bill", bill_id}, {"source", "vellumcrest-clinic"}}}});
  std::string base = settings.razorpay_api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto url = base + "/v1/orders";

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw GatewayError("upstream_unavailable");
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  std::string answer;
  long status = 0;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Only https and http URLs are accepted, whatever razorpay_api_base holds.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https,http");
  // Stops libcurl from using signals for its timeout, which matters when requests run on several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, ORDER_TIMEOUT_S);
  // "*" bypasses every proxy, including one set in the environment.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl.get(), CURLOPT_USERNAME, settings.razorpay_key_id.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, settings.razorpay_key_secret.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  // Redirects are not followed, so the answer is the first response's.
  const auto rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    logger()->warn("razorpay: order creation unreachable ({})", curl_easy_strerror(rc));
    throw GatewayError("upstream_unavailable");
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Any status below 400 goes on to parsing; a refusal logs at most the first 400 characters of
  // the answer.
  if (status >= 400) {
    logger()->warn("razorpay: order refused {} {}", status, core::first_chars(answer, 400));
    throw GatewayError("razorpay_refused");
  }
  boost::system::error_code ec;
  const auto parsed = json::parse(answer, ec);
  // The id counts only if the answer parses, is a JSON object and holds "id" as a non-empty
  // string; anything else is "razorpay_bad_response".
  const auto* id = !ec && parsed.is_object() ? parsed.as_object().if_contains("id") : nullptr;
  if (!id || !id->is_string() || id->as_string().empty())
    throw GatewayError("razorpay_bad_response");
  return std::string(id->as_string());
}

// SHA-256 gives 32 bytes, so the result is always 64 lower-case hex characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A key of no bytes still needs a valid pointer.
  static const char no_key = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &no_key : key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

bool callback_signature_valid(const core::Settings& settings, std::string_view order_id,
                              std::string_view payment_id, std::string_view signature) {
  // Any empty part fails at once, before an HMAC is computed.
  if (!checkout_configured(settings) || order_id.empty() || payment_id.empty() || signature.empty())
    return false;
  // Example: order "o1" and payment "p1" are signed as "o1|p1". Because expected is lower-case
  // hex, a signature sent in upper case does not match.
  const auto expected = hmac_sha256_hex(settings.razorpay_key_secret,
                                        std::string(order_id) + "|" + std::string(payment_id));
  return equal_in_constant_time(expected, signature);
}

bool webhook_signature_valid(const core::Settings& settings, std::string_view raw_body,
                             std::string_view header) {
  // The body must be the bytes as received; hashing a re-serialised body would change the MAC.
  if (!webhook_configured(settings) || header.empty()) return false;
  return equal_in_constant_time(hmac_sha256_hex(settings.razorpay_webhook_secret, raw_body),
                                header);
}

// Reads event and payload.payment.entity; a missing level leaves its fields empty and amount_paise
// at 0.
WebhookPayment read_webhook(const json::value& body) {
  WebhookPayment out;
  const auto* root = body.is_object() ? &body.as_object() : nullptr;
  out.event = str_at(root, "event", 60);
  const auto* entity = obj_at(obj_at(obj_at(root, "payload"), "payment"), "entity");
  out.payment_id = str_at(entity, "id", 60);
  out.order_id = str_at(entity, "order_id", 60);
  out.status = str_at(entity, "status", 30);
  out.method = str_at(entity, "method", 30);
  // Integers that fit int64 are taken as they are; example 50000 stays 50000 paise. A larger
  // unsigned value, a double or a string leaves 0.
  if (const auto* a = entity ? entity->if_contains("amount") : nullptr) {
    if (a->is_int64())
      out.amount_paise = a->as_int64();
    else if (a->is_uint64() && a->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      out.amount_paise = static_cast<std::int64_t>(a->as_uint64());
  }
  return out;
}

// Case-insensitive, so "EMI" gives "card_emi". Wallets are filed as "upi", and any other or empty
// method falls back to "card".
std::string ledger_method(std::string_view gateway_method) {
  const auto m = core::ascii_lower(gateway_method);
  if (m == "emi") return "card_emi";
  if (m == "upi" || m == "wallet") return "upi";
  if (m == "netbanking") return "bank";
  return "card";
}

// Keeps each well-formed sequence byte for byte and puts EF BF BD (U+FFFD) in place of each bad
// one.
std::string decode_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const auto cont = [&](std::size_t i) {
    return i < raw.size() && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80;
  };
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    int len = 0;
    std::uint32_t min = 0;
    if (c < 0x80)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, min = 0x10000;
    bool ok = len > 0;
    std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; ok && k < len; ++k) {
      if (!cont(i + k))
        ok = false;
      else
        cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
    }
    // Rejects overlong forms, code points above 0x10FFFF and surrogates. Example: ED A0 80 decodes
    // to 0xD800, a surrogate, and is replaced.
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(raw.substr(i, len));
      i += len;
    } else {
      // Example: E2 82 41 has a lead byte promising three bytes, but 41 is not a continuation
      // byte, so E2 82 becomes one U+FFFD and 41 is read next.
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and whatever continuation bytes follow it.
      ++i;
      while (cont(i) && c >= 0xC0) ++i;
    }
  }
  return out;
}

// Decoding first means json::parse and first_chars only ever see valid UTF-8.
std::string stored_body(std::string_view raw) {
  const auto text = decode_utf8(raw);
  boost::system::error_code ec;
  const auto parsed = json::parse(text, ec);
  // A body that does not parse is kept as decoded text, under the same length cap.
  if (ec) return core::first_chars(text, MAX_STORED_BODY);
  std::string out;
  compact(out, parsed);
  return core::first_chars(out, MAX_STORED_BODY);
}

}  // namespace vc::money::razorpay
