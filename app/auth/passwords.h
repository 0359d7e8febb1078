// Password hashing: bcrypt over the password's bytes after a fixed cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vc::auth {

inline constexpr int BCRYPT_COST = 12;

// The bytes bcrypt sees: at most 72, never ending inside a multi-byte
// character. Stored hashes depend on exactly this cut.
std::string password_bytes(std::string_view password);

// A `$2b$` bcrypt hash with a fresh salt (60 characters). A password holding a
// NUL byte cannot be hashed (bcrypt would stop there) and throws
// std::invalid_argument. The cost is a parameter only for tests and tools.
std::string hash_password(std::string_view password, int cost = BCRYPT_COST);

// True when the password matches a `$2a$`, `$2b$` or `$2y$` hash. Anything else
// (empty, malformed, another algorithm) is false, never an error.
bool verify_password(std::string_view password, std::string_view hash);

// Bcrypt work admitted at once across all requests. A check at cost 12 keeps a
// core busy for a quarter of a second or more; without a bound a sign-in storm
// would hold every worker and starve the other routes.
inline constexpr int BCRYPT_SLOTS = 2;

// One admitted unit of bcrypt work. try_take never waits: a request that finds
// no slot free goes back to the transport's timer and tries again, so waiting
// for a slot never occupies a worker.
class BcryptSlot {
 public:
  static std::optional<BcryptSlot> try_take();
  BcryptSlot(BcryptSlot&& other) noexcept;
  BcryptSlot& operator=(BcryptSlot&&) = delete;
  ~BcryptSlot();
  void release();  // early, once the hashing is done

 private:
  BcryptSlot() = default;
  bool held_ = true;
};

}  // namespace vc::auth
