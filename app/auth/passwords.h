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

// Password checks run on a pool of their own: a check at cost 12 keeps a core
// busy for a quarter of a second or more, and without a bound a sign-in storm
// would hold every worker and starve the other routes. Checks wait their turn
// in order; past BCRYPT_QUEUE waiting, a sign-in is turned away (503).
inline constexpr int BCRYPT_THREADS = 2;
inline constexpr std::size_t BCRYPT_QUEUE = 64;

}  // namespace vc::auth

namespace vc::auth {

inline constexpr std::size_t MIN_PASSWORD_LEN = 12;
// Guessable pieces refused anywhere in a password.
inline constexpr std::string_view COMMON_STEMS[] = {
    "password",    "passw0rd",     "qwerty",    "12345678", "87654321",   "letmein",
    "changeme",    "change-me",    "welcome",   "admin123", "adminadmin", "iloveyou",
    "vellumcrest", "dentalclinic", "dental123", "clinic123"};

// Why a new password is refused, as the sentence the person reads, or nothing
// when it is acceptable. Checked on the password without surrounding blanks;
// `clinic_name` is the clinic's display name.
std::optional<std::string> password_problem(std::string_view password, std::string_view email,
                                            std::string_view name, std::string_view clinic_name);

}  // namespace vc::auth
