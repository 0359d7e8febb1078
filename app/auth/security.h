// A staff member's own account security: the password change, the second
// factor's enrolment and switching off, recovery codes, and the second step of
// a sign-in. Plain functions over the staff tables; refusals are
// core::Refusal with the sentence the person reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/core/store.h"

namespace vc::auth {

inline constexpr const char* WRONG_CURRENT_PASSWORD = "Current password is not correct";
inline constexpr const char* SAME_PASSWORD = "That is the password you are already using.";
inline constexpr const char* ALREADY_ON_START =
    "Two-factor is already on. Turn it off first if you want to move it to a different phone.";
inline constexpr const char* ALREADY_ON = "Two-factor is already on";
inline constexpr const char* NOTHING_TO_CONFIRM =
    "Start the setup first — there is no secret to confirm.";
inline constexpr const char* CONFIRM_MISMATCH =
    "That code did not match. Check the phone's clock is set automatically, then try the next "
    "code.";
inline constexpr const char* CODES_NEED_2FA = "Recovery codes only exist alongside two-factor.";
inline constexpr const char* REQUIRED_BY_POLICY =
    "Two-factor is required by policy and cannot be switched off. Move it to a new phone "
    "instead, or change the policy first.";
inline constexpr const char* NOT_ENABLED = "Two-factor is not enabled on this account.";
inline constexpr const char* CODE_REPLAYED =
    "That code has already been used. Wait for the next one.";
inline constexpr const char* CODE_WRONG = "That code is not right.";

// The user's security row, or one with the defaults when none exists yet.
UserSecurity security_row(db::Unit& db, const User& user);
// The row, made (with the defaults) when missing.
UserSecurity ensure_security_row(db::Unit& db, const User& user);
// Unused recovery codes of the user.
std::int64_t recovery_codes_left(db::Unit& db, const User& user);

// Stores a new password hash, unless the stored hash is no longer
// `expected_hash` (someone changed or reset the password since it was
// checked): then 403 as a wrong current password. Clears a forced change.
std::string store_new_password(db::Unit& db, const User& user, const std::string& expected_hash,
                               const std::string& new_hash, const std::string& ip);

struct SecondFactorStatus {
  bool enabled = false;
  std::optional<std::string> enrolled_at;
  std::int64_t recovery_codes_left = 0;
};
SecondFactorStatus second_factor_status(db::Unit& db, const User& user);

struct Enrolment {
  std::string secret;
  std::string otpauth_uri;
};
// Mints a secret (replacing one from an unconfirmed start); switches nothing on.
Enrolment start_enrolment(db::Unit& db, const User& user, std::string_view issuer);
// Switches the second factor on with a code from the new secret; answers the
// ten recovery codes, shown this once.
std::vector<std::string> confirm_enrolment(db::Unit& db, const User& user, std::string_view code,
                                           const std::string& ip,
                                           core::DateTime now = core::now_utc());
// A fresh set of ten; every earlier code stops working.
std::vector<std::string> regenerate_recovery_codes(db::Unit& db, const User& user,
                                                   const std::string& ip);
// Switches the second factor off; false when it was already off (nothing changed).
bool disable_second_factor(db::Unit& db, const User& user, bool required_by_policy,
                           const std::string& ip);
// Secret, counter and every recovery code gone; writes no audit row.
void clear_second_factor(db::Unit& db, const User& user);

// The second step of a sign-in: a TOTP code (newer than the last one
// accepted) or an unused recovery code. A match is recorded at once, in the
// caller's write unit, so the same code from two requests passes once.
struct SecondFactorCheck {
  enum class Outcome { Totp, RecoveryCode, Replayed, Wrong } outcome = Outcome::Wrong;
  bool passed() const { return outcome == Outcome::Totp || outcome == Outcome::RecoveryCode; }
};
SecondFactorCheck check_second_factor(db::Unit& db, const User& user, std::string_view code,
                                      const std::string& ip, core::DateTime now = core::now_utc());

}  // namespace vc::auth
