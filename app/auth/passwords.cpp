#include "app/auth/passwords.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vc::auth {

namespace {

constexpr std::size_t BCRYPT_MAX_BYTES = 72;
constexpr std::size_t BCRYPT_HASH_LEN = 60;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Only the bcrypt variants another implementation could have written for us;
// anything else must never reach crypt(), which would happily run DES or MD5.
bool is_bcrypt_hash(std::string_view h) {
  if (h.size() != BCRYPT_HASH_LEN) return false;
  if (!(h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"))) return false;
  return h[4] >= '0' && h[4] <= '9' && h[5] >= '0' && h[5] <= '9' && h[6] == '$';
}

// crypt_data is large (tens of KiB): keep it off the worker's stack.
std::unique_ptr<crypt_data> fresh_crypt_data() { return std::make_unique<crypt_data>(); }

}  // namespace

std::string password_bytes(std::string_view password) {
  if (password.size() <= BCRYPT_MAX_BYTES) return std::string(password);
  std::string_view kept = password.substr(0, BCRYPT_MAX_BYTES);
  while (!kept.empty() && is_continuation(static_cast<unsigned char>(kept.back())))
    kept.remove_suffix(1);
  return std::string(kept);
}

std::string hash_password(std::string_view password, int cost) {
  const auto bytes = password_bytes(password);
  if (bytes.find('\0') != std::string::npos)
    throw std::invalid_argument("a password may not contain a NUL character");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random buffer makes libxcrypt draw the salt from the OS source.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof setting))
    throw std::runtime_error("bcrypt salt could not be made");
  auto data = fresh_crypt_data();
  const char* out = crypt_rn(bytes.c_str(), setting, data.get(), sizeof *data);
  if (!out || std::string_view(out).size() != BCRYPT_HASH_LEN)
    throw std::runtime_error("bcrypt hashing failed");
  return std::string(out);
}

bool verify_password(std::string_view password, std::string_view hash) {
  if (!is_bcrypt_hash(hash)) return false;
  const auto bytes = password_bytes(password);
  if (bytes.find('\0') != std::string::npos) return false;
  const std::string setting(hash);
  auto data = fresh_crypt_data();
  const char* out = crypt_rn(bytes.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (!out || std::string_view(out).size() != BCRYPT_HASH_LEN) return false;
  return CRYPTO_memcmp(out, setting.data(), BCRYPT_HASH_LEN) == 0;
}

}  // namespace vc::auth
