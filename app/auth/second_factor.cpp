/*
 * Makes and checks TOTP codes through liboath, builds the otpauth URI, and makes recovery codes
 * that are compared through OpenSSL SHA-256 digests. A secret is kept as unpadded Base32 text.
 * decode_secret normalises it and pads it back before liboath turns it into the raw key that
 * totp_for_key feeds to the generator. verify_totp tries a window of time steps around the given
 * moment and answers the step counter that matched, which callers store to refuse replays.
 * Recovery codes are drawn from random bytes over the recovery alphabet, normalised before hashing
 * so retyped variants give the same digest, and compared in constant time.
 */
#include "app/auth/second_factor.h"

#include <liboath/oath.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/core/text.h"

namespace vc::auth {

namespace {

// Upper-cases ASCII only; bytes outside a–z, including non-ASCII bytes, pass through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void oath_ready() {
  // liboath needs oath_init once per process. call_once makes concurrent first callers wait on
  // that single call, and a throw leaves the flag unset, so the next caller tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (oath_init() != OATH_OK) throw std::runtime_error("liboath could not be initialised");
  });
}

// Lets unique_ptr hand liboath's malloc-allocated output buffers back to std::free.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Trimmed, blanks removed, upper-cased and padded to a multiple of eight.
std::string decode_secret(std::string_view secret) {
  oath_ready();
  std::string text;
  for (char c : core::trim(secret))
    if (c != ' ' && c != '\t') text.push_back(c);
  // Example: "abcd efgh ij" becomes "ABCDEFGHIJ", ten characters, which the loop pads with six '='
  // to sixteen.
  text = upper(text);
  while (text.size() % 8 != 0) text.push_back('=');
  char* out = nullptr;
  std::size_t len = 0;
  // An empty result is refused as well, so a secret made only of blanks or padding never yields a
  // zero-length key.
  if (oath_base32_decode(text.data(), text.size(), &out, &len) != OATH_OK || !out || len == 0) {
    std::free(out);
    throw std::invalid_argument("the TOTP secret is not Base32");
  }
  std::unique_ptr<char, FreeDeleter> owned(out);
  return std::string(out, len);
}

std::string totp_for_key(const std::string& key, std::int64_t unix_s) {
  // Zero-filled, with room for the terminator liboath writes; the returned string keeps exactly
  // DIGITS characters, so leading zeros survive.
  char code[DIGITS + 1] = {};
  if (oath_totp_generate(key.data(), key.size(), static_cast<time_t>(unix_s), STEP_S,
                         OATH_TOTP_DEFAULT_START_TIME, DIGITS, code) != OATH_OK)
    throw std::runtime_error("TOTP code could not be made");
  return std::string(code, DIGITS);
}

std::int64_t unix_seconds(core::DateTime at) { return at.time_since_epoch().count(); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Rounds toward negative infinity, where C++ division truncates toward zero. For -7 and 30,
  // -7/30 gives 0 and the correction makes it -1; 59/30 stays 1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first, in lower-case hex, two characters per digest byte.
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 15]);
  }
  return out;
}

// Letters, digits and "-._~/" stay; every other byte becomes %XX.
std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Example: a space (0x20) becomes "%20", so "Dr Ali" encodes as "Dr%20Ali".
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

std::string recovery_characters(std::size_t n) {
  // 256 is a multiple of 32, so a byte modulo the alphabet's size is uniform.
  static_assert(256 % RECOVERY_ALPHABET.size() == 0);
  const auto bytes = core::random_bytes(n);
  std::string out;
  out.reserve(n);
  // Because the alphabet's size divides 256, each character is chosen by the same number of byte
  // values.
  for (unsigned char b : bytes) out.push_back(RECOVERY_ALPHABET[b % RECOVERY_ALPHABET.size()]);
  return out;
}

}  // namespace

std::string new_totp_secret() {
  oath_ready();
  const auto key = core::random_bytes(TOTP_SECRET_BYTES);
  char* out = nullptr;
  std::size_t len = 0;
  if (oath_base32_encode(key.data(), key.size(), &out, &len) != OATH_OK || !out)
    throw std::runtime_error("Base32 encoding failed");
  std::unique_ptr<char, FreeDeleter> owned(out);
  // Any trailing '=' is stripped below so the stored secret stays unpadded; decode_secret puts the
  // padding back.
  std::string secret(out, len);
  while (!secret.empty() && secret.back() == '=') secret.pop_back();
  return secret;
}

std::string totp_at(std::string_view secret, core::DateTime at) {
  return totp_for_key(decode_secret(secret), unix_seconds(at));
}

std::optional<std::int64_t> verify_totp(std::string_view secret, std::string_view code,
                                        core::DateTime at) {
  std::string typed;
  for (char c : core::trim(code))
    if (c != ' ' && c != '\t') typed.push_back(c);
  // Blanks anywhere are dropped first, so "123 456" passes as "123456". Anything other than
  // exactly DIGITS ASCII digits fails before the secret is decoded.
  if (typed.size() != DIGITS) return std::nullopt;
  for (char c : typed)
    if (c < '0' || c > '9') return std::nullopt;
  std::string key;
  // Only the unreadable-secret case is caught; it answers no match instead of reaching the caller.
  try {
    key = decode_secret(secret);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  for (int drift = -WINDOW_STEPS; drift <= WINDOW_STEPS; ++drift) {
    // With at = 100 s and drift -1, moment is 70, and a match there returns step 2. The step
    // returned belongs to the matching moment, not to at.
    const std::int64_t moment = unix_seconds(at) + drift * STEP_S;
    const auto expected = totp_for_key(key, moment);
    // CRYPTO_memcmp takes the same time wherever the digits differ.
    if (CRYPTO_memcmp(expected.data(), typed.data(), DIGITS) == 0) return floor_div(moment, STEP_S);
  }
  return std::nullopt;
}

std::string otpauth_uri(std::string_view secret, std::string_view account,
                        std::string_view issuer) {
  // The issuer is encoded once and used both as the label prefix and as the issuer parameter; the
  // secret is inserted unencoded.
  const auto iss = percent_encode(issuer);
  return "otpauth://totp/" + iss + ":" + percent_encode(account) +
         "?secret=" + std::string(secret) + "&issuer=" + iss +
         "&algorithm=SHA1&digits=" + std::to_string(DIGITS) + "&period=" + std::to_string(STEP_S);
}

std::vector<std::string> new_recovery_codes(int n) {
  std::vector<std::string> codes;
  codes.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto c = recovery_characters(RECOVERY_CODE_LEN);
    // Ten characters are split five and five around a hyphen, eleven characters in all.
    codes.push_back(c.substr(0, 5) + "-" + c.substr(5));
  }
  return codes;
}

std::string normalise_recovery_code(std::string_view code) {
  std::string out;
  for (char c : upper(code))
    if (RECOVERY_ALPHABET.find(c) != std::string_view::npos) out.push_back(c);
  return out;
}

std::string hash_recovery_code(std::string_view code) {
  return sha256_hex(normalise_recovery_code(code));
}

bool recovery_code_matches(std::string_view code, std::optional<std::string_view> stored_hash) {
  const auto mine = hash_recovery_code(code);
  // An absent hash becomes an empty view, whose length never matches the digest's, so it fails
  // before the compare.
  const std::string_view theirs = stored_hash.value_or("");
  if (theirs.size() != mine.size()) return false;
  return CRYPTO_memcmp(mine.data(), theirs.data(), mine.size()) == 0;
}

std::string new_temporary_password() {
  const auto two = new_recovery_codes(2);
  // Two eleven-character codes plus the joining hyphen give twenty-three characters.
  return two[0] + "-" + two[1];
}

}  // namespace vc::auth
