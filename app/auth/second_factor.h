// The second factor's primitives: TOTP codes (RFC 6238, HMAC-SHA1, through
// liboath), the otpauth: URI an authenticator app reads, and single-use
// recovery codes stored only as digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/clock.h"
#include "app/core/ids.h"

namespace vc::auth {

inline constexpr int STEP_S = 30;
inline constexpr int DIGITS = 6;
inline constexpr int WINDOW_STEPS = 1;
inline constexpr int RECOVERY_CODE_COUNT = 10;
// Read off paper and typed back: no 0, 1, I or O.
inline constexpr std::string_view RECOVERY_ALPHABET = core::ID_ALPHABET;
inline constexpr std::size_t RECOVERY_CODE_LEN = 10;
inline constexpr std::size_t TOTP_SECRET_BYTES = 20;

// 20 random bytes as unpadded Base32 (32 characters).
std::string new_totp_secret();

// The 6-digit code of a moment. The secret is read leniently (blanks, lower
// case and missing padding are forgiven); one that is not Base32 at all throws
// std::invalid_argument.
std::string totp_at(std::string_view secret, core::DateTime at);

// The time-step counter the code matched, trying the step before, this one
// and the one after; nothing when it matches none (or is not six digits once
// blanks are taken out, or the secret is unreadable).
std::optional<std::int64_t> verify_totp(std::string_view secret, std::string_view code,
                                        core::DateTime at = core::now_utc());

// "otpauth://totp/<issuer>:<account>?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30".
std::string otpauth_uri(std::string_view secret, std::string_view account, std::string_view issuer);

// n codes shown as "ABCDE-FGHJK".
std::vector<std::string> new_recovery_codes(int n = RECOVERY_CODE_COUNT);
// Upper-cased, keeping only characters of the recovery alphabet, so a code
// retyped in lower case, with blanks or without its hyphen still matches.
std::string normalise_recovery_code(std::string_view code);
// Lower-case hexadecimal SHA-256 of the normalised code.
std::string hash_recovery_code(std::string_view code);
// Constant-time comparison of the code's digest with a stored one.
bool recovery_code_matches(std::string_view code, std::optional<std::string_view> stored_hash);

// A temporary password for an account an owner makes or resets: two recovery
// codes joined by a hyphen (23 characters, 100 bits).
std::string new_temporary_password();

}  // namespace vc::auth
