/*
 * Hashes and verifies staff passwords with bcrypt through libxcrypt's reentrant calls, and judges
 * whether a new password is acceptable. Hashing and verifying both cut the password with
 * password_bytes, reject an embedded NUL, and give crypt_rn a crypt_data on the heap.
 * verify_password hands crypt only well-formed $2a$, $2b$ or $2y$ hashes. password_problem runs
 * its checks in a fixed order (length, common stems, clinic name, mailbox, first name, byte limit)
 * and answers the first sentence that applies.
 */
#include "app/auth/passwords.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <memory>
#include <stdexcept>
#include <utility>

#include "app/core/text.h"

namespace vc::auth {

namespace {

constexpr std::size_t BCRYPT_MAX_BYTES = 72;
constexpr std::size_t BCRYPT_HASH_LEN = 60;

// True for UTF-8 continuation bytes, which have the form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Only the bcrypt variants another implementation could have written for us;
// anything else must never reach crypt(), which would happily run DES or MD5.
bool is_bcrypt_hash(std::string_view h) {
  if (h.size() != BCRYPT_HASH_LEN) return false;
  if (!(h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"))) return false;
  // Bytes 4 and 5 are the two-digit cost and byte 6 closes it, as in "$2b$12$". A 60-byte string
  // without that shape is refused.
  return h[4] >= '0' && h[4] <= '9' && h[5] >= '0' && h[5] <= '9' && h[6] == '$';
}

// crypt_data is large (tens of KiB): keep it off the worker's stack.
std::unique_ptr<crypt_data> fresh_crypt_data() { return std::make_unique<crypt_data>(); }

}  // namespace

std::string password_bytes(std::string_view password) {
  // A password of 72 bytes or fewer passes through whole, including any NUL; the callers check for
  // NUL themselves.
  if (password.size() <= BCRYPT_MAX_BYTES) return std::string(password);
  std::string_view kept = password.substr(0, BCRYPT_MAX_BYTES);
  while (!kept.empty() && is_continuation(static_cast<unsigned char>(kept.back())))
    kept.remove_suffix(1);
  return std::string(kept);
}

std::string hash_password(std::string_view password, int cost) {
  const auto bytes = password_bytes(password);
  // The NUL check runs on the cut bytes, so a NUL past the 72nd byte is cut away rather than
  // refused.
  if (bytes.find('\0') != std::string::npos)
    throw std::invalid_argument("a password may not contain a NUL character");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random buffer makes libxcrypt draw the salt from the OS source.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof setting))
    throw std::runtime_error("bcrypt salt could not be made");
  auto data = fresh_crypt_data();
  // Each call gets its own crypt_data, so pool threads can hash at the same time. out points into
  // that buffer and is copied into a string before data is freed.
  const char* out = crypt_rn(bytes.c_str(), setting, data.get(), sizeof *data);
  // A null result, or one that is not 60 bytes long, is a failure.
  if (!out || std::string_view(out).size() != BCRYPT_HASH_LEN)
    throw std::runtime_error("bcrypt hashing failed");
  return std::string(out);
}

bool verify_password(std::string_view password, std::string_view hash) {
  // An empty, malformed or non-bcrypt hash is false before any hashing work.
  if (!is_bcrypt_hash(hash)) return false;
  const auto bytes = password_bytes(password);
  if (bytes.find('\0') != std::string::npos) return false;
  // Copied into a std::string for a NUL-terminated setting; crypt_rn reads the salt and the cost
  // from the stored hash itself.
  const std::string setting(hash);
  auto data = fresh_crypt_data();
  const char* out = crypt_rn(bytes.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (!out || std::string_view(out).size() != BCRYPT_HASH_LEN) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The checks above make both sides
  // exactly 60 bytes.
  return CRYPTO_memcmp(out, setting.data(), BCRYPT_HASH_LEN) == 0;
}

namespace {

bool alnum(unsigned char c) {
  // Bytes of non-ASCII characters count as letters: a clinic named in another
  // script keeps its name.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Lowercases the ASCII letters, then keeps only the bytes alnum accepts, so "St. Mary's" becomes
// "stmarys".
std::string letters_and_digits(std::string_view text) {
  std::string out;
  for (unsigned char c : core::ascii_lower(text))
    if (alnum(c)) out.push_back(static_cast<char>(c));
  return out;
}

// Removes each occurrence in turn, so without("dentaldental", "dental") gives "".
std::string without(std::string text, std::string_view word) {
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at))
    text.erase(at, word.size());
  return text;
}

// The part of the clinic's name a guesser would try: generic words go, unless
// too little would be left.
std::string clinic_core(std::string_view clinic_name) {
  auto left = letters_and_digits(clinic_name);
  for (std::string_view word : {"dentalclinic", "clinic", "dental", "the"}) {
    auto shorter = without(left, word);
    // A removal is kept only when at least 4 characters remain, and the order matters. For "The
    // Dental Clinic" the text is "thedentalclinic". Removing "dentalclinic" would leave "the" (3),
    // so it is skipped. Removing "clinic" gives "thedental", "dental" would leave "the" and is
    // skipped, and removing "the" gives "dental".
    if (core::utf8_length(shorter) >= 4) left = std::move(shorter);
  }
  return left;
}

}  // namespace

std::optional<std::string> password_problem(std::string_view password, std::string_view email,
                                            std::string_view name, std::string_view clinic_name) {
  // Every check uses the trimmed text, so surrounding spaces neither count toward the minimum nor
  // hide a stem.
  const auto typed = core::trim(password);
  // Counted in characters, not bytes, so twelve accented letters meet the minimum.
  if (core::utf8_length(typed) < MIN_PASSWORD_LEN)
    return "Use at least " + std::to_string(MIN_PASSWORD_LEN) +
           " characters. Length matters more than symbols.";
  const auto lower = core::ascii_lower(typed);
  // Stems match anywhere in the ASCII-lowercased text, so "xxPassWordxx" is refused.
  for (auto stem : COMMON_STEMS)
    if (lower.find(stem) != std::string::npos)
      return std::string(
          "That contains one of the first things anyone would guess. Pick something unrelated to "
          "the clinic or to the word 'password'.");
  if (const auto clinic = clinic_core(clinic_name);
      core::utf8_length(clinic) >= 4 && letters_and_digits(typed).find(clinic) != std::string::npos)
    return std::string(
        "Do not put the clinic's name in your password — it is the first thing anyone would "
        "try.");
  // The mailbox is the part before the first '@'. With no '@', find gives npos and the whole
  // address is used.
  const auto mailbox = core::ascii_lower(email.substr(0, email.find('@')));
  if (core::utf8_length(mailbox) >= 4 && lower.find(mailbox) != std::string::npos)
    return std::string("Do not put your email address in your password.");
  const auto trimmed_name = core::trim(name);
  // The first name is the trimmed name up to its first space or tab. Names under 4 characters are
  // not checked.
  const auto first = core::ascii_lower(trimmed_name.substr(0, trimmed_name.find_first_of(" \t")));
  if (core::utf8_length(first) >= 4 && lower.find(first) != std::string::npos)
    return std::string("Do not put your name in your password.");
  // The byte limit comes last, so any other problem is reported first. It measures the trimmed
  // bytes.
  if (typed.size() > BCRYPT_MAX_BYTES)
    return std::string(
        "That is longer than 72 bytes, which is the most bcrypt can use. Shorten it.");
  return std::nullopt;
}

}  // namespace vc::auth
