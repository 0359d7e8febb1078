#include "app/auth/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/settings.h"
#include "app/http/message.h"

namespace vc::auth {

namespace json = boost::json;

namespace {

constexpr std::string_view ALG = "HS256";
constexpr std::size_t MAC_LEN = 32;

// The algorithm is fixed. A different jwt_alg is a configuration fault to
// refuse, never a reason to sign or accept tokens some other way.
bool alg_configured() {
  const auto settings = core::settings();
  if (settings->jwt_alg == ALG) return true;
  log::get("vellumcrest.clinic.auth")
      ->error("jwt_alg is {}, only {} is supported: tokens refused", settings->jwt_alg, ALG);
  return false;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// A context keyed once per thread and copied for each token: the one-shot
// HMAC() looks the algorithm up in OpenSSL's provider tables every time,
// which cost an eighth of a simple authenticated read.
const EVP_MAC_CTX& keyed_hmac(std::string_view key) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local std::string keyed_with;
  thread_local MacCtx ctx;
  if (!ctx || keyed_with != key) {
    if (!mac) throw std::runtime_error("HMAC is not available");
    MacCtx fresh(EVP_MAC_CTX_new(mac));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!fresh || !EVP_MAC_init(fresh.get(), reinterpret_cast<const unsigned char*>(key.data()),
                                key.size(), params))
      throw std::runtime_error("HMAC-SHA256 failed");
    ctx = std::move(fresh);
    keyed_with = std::string(key);
  }
  return *ctx;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  MacCtx ctx(EVP_MAC_CTX_dup(&keyed_hmac(key)));
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (!ctx ||
      !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size()) ||
      !EVP_MAC_final(ctx.get(), out, &len, sizeof out))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::optional<json::object> json_object(std::string_view b64) {
  auto text = base64url_decode(b64);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string mint(const std::string& user_id, std::string_view typ, std::int64_t lifetime_s) {
  if (!alg_configured()) throw std::runtime_error("jwt_alg is not HS256; refusing to sign");
  const std::int64_t iat = core::now_utc().time_since_epoch().count();
  return sign_jwt(
      json::object{{"alg", ALG}, {"typ", "JWT"}},
      json::object{{"sub", user_id}, {"typ", typ}, {"iat", iat}, {"exp", iat + lifetime_s}},
      core::settings()->jwt_secret);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std_b64(text);
  for (auto& c : std_b64) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return std::nullopt;
    }
  }
  const std::size_t pad = (4 - std_b64.size() % 4) % 4;
  std_b64.append(pad, '=');
  std::string out(std_b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(std_b64.data()),
                                static_cast<int>(std_b64.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  // Unused low bits in the last character would give a second spelling.
  if (base64url_encode(out) != text) return std::nullopt;
  return out;
}

std::string sign_jwt(const json::object& header, const json::object& claims,
                     std::string_view secret) {
  const auto signing_input =
      base64url_encode(json::serialize(header)) + "." + base64url_encode(json::serialize(claims));
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

namespace {

struct Verified {
  std::string sub;
  std::optional<std::int64_t> exp;  // absent: beyond the int64 range, far in the future
};

// Checks everything about a token but whether it has expired yet.
std::optional<Verified> verify_token(std::string_view token, std::string_view typ,
                                     const std::string& secret) {
  const auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return std::nullopt;
  const auto header = json_object(token.substr(0, dot1));
  if (!header) return std::nullopt;
  const auto* alg = header->if_contains("alg");
  if (!alg || !alg->is_string() || alg->as_string() != ALG) return std::nullopt;

  const auto signature = base64url_decode(token.substr(dot2 + 1));
  if (!signature || signature->size() != MAC_LEN) return std::nullopt;
  const auto expected = hmac_sha256(secret, token.substr(0, dot2));
  if (CRYPTO_memcmp(expected.data(), signature->data(), MAC_LEN) != 0) return std::nullopt;

  const auto claims = json_object(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims) return std::nullopt;
  // Every token this system mints expires; one without `exp` is not ours.
  const auto* exp = claims->if_contains("exp");
  if (!exp || !(exp->is_int64() || exp->is_uint64())) return std::nullopt;
  // A uint64 only holds values past the int64 range.
  const auto expires = exp->is_int64() ? std::optional(exp->as_int64()) : std::nullopt;

  const auto* claimed_typ = claims->if_contains("typ");
  if (claimed_typ) {
    if (!claimed_typ->is_string() || claimed_typ->as_string() != typ) return std::nullopt;
  } else if (typ != TYP_ACCESS) {
    return std::nullopt;
  }
  const auto* sub = claims->if_contains("sub");
  if (!sub || !sub->is_string() || sub->as_string().empty()) return std::nullopt;
  return Verified{std::string(sub->as_string()), expires};
}

// Tokens this thread has verified, so that each request of a session does not
// pay for the signature and two JSON parses again. Keyed by the exact bytes
// and the type asked for, and dropped whenever the secret changes; expiry is
// checked on every use.
struct VerifiedCache {
  static constexpr std::size_t kMax = 256;
  std::string secret;
  std::unordered_map<std::string, Verified> by_key;
};

}  // namespace

std::optional<std::string> read_token(std::string_view token, std::string_view typ) {
  if (!alg_configured()) return std::nullopt;
  thread_local VerifiedCache cache;
  // Held for the whole check: saving settings meanwhile swaps in a new snapshot
  // and frees this one once nobody holds it.
  const auto settings = core::settings();
  const auto& secret = settings->jwt_secret;
  if (cache.secret != secret) {
    cache.by_key.clear();
    cache.secret = secret;
  }
  std::string key;
  key.reserve(typ.size() + 1 + token.size());
  key.append(typ).append(1, ' ').append(token);
  auto found = cache.by_key.find(key);
  if (found == cache.by_key.end()) {
    auto verified = verify_token(token, typ, secret);
    if (!verified) return std::nullopt;
    if (cache.by_key.size() >= VerifiedCache::kMax) cache.by_key.clear();
    found = cache.by_key.emplace(std::move(key), std::move(*verified)).first;
  }
  const auto& v = found->second;
  if (v.exp && *v.exp <= core::now_utc().time_since_epoch().count()) return std::nullopt;
  return v.sub;
}

std::string make_token(const std::string& user_id) {
  return mint(user_id, TYP_ACCESS, core::settings()->jwt_expire_minutes * 60);
}

std::string make_mfa_challenge(const std::string& user_id) {
  return mint(user_id, TYP_MFA, MFA_CHALLENGE_S);
}

std::string decode_access_token(std::string_view token) {
  auto sub = read_token(token, TYP_ACCESS);
  if (!sub) throw http::HttpError(401, INVALID_SESSION);
  return *sub;
}

std::string decode_mfa_challenge(std::string_view token) {
  auto sub = read_token(token, TYP_MFA);
  if (!sub) throw http::HttpError(401, CHALLENGE_EXPIRED);
  return *sub;
}

json::object TokenOut::to_json() const {
  return {{"token", token},
          {"user", core::json_or_null(user)},
          {"mfa_required", mfa_required},
          {"challenge", challenge},
          {"used_recovery_code", used_recovery_code},
          {"recovery_codes_left", core::json_or_null(recovery_codes_left)}};
}

}  // namespace vc::auth
