/*
 * Reads and writes a user's security row and recovery codes to carry out password changes,
 * second-factor enrolment and switching off, and the second sign-in step. security_row answers
 * defaults without writing, while ensure_security_row inserts the row first. Enrolment takes two
 * calls: start_enrolment stores a secret, and confirm_enrolment checks a code against it, switches
 * the factor on and mints recovery codes. Each acceptance is a conditional write, so the
 * affected-row count decides whether a code was fresh or already spent. Every write goes through
 * the caller's db::Unit and nothing here commits.
 */
#include "app/auth/security.h"

#include "app/auth/second_factor.h"
#include "app/core/audit.h"
#include "app/core/errors.h"
#include "app/core/record.h"

namespace vc::auth {

namespace {

// ISO text of the current UTC time, used for each timestamp column written in this file.
std::string now_text() { return core::iso_datetime(core::utcnow()); }

void update_security(db::Unit& db, const User& user, const db::Values& values) {
  // Updates through the user's scope, keyed by user_id.
  db::update(db, scope(user), user_security_table(), "user_id", user.id, values);
}

// The ten codes are returned in the clear this once; only their digests stay.
std::vector<std::string> replace_recovery_codes(db::Unit& db, const User& user) {
  // The old codes are deleted before the new ten go in, so only the new set remains.
  db.exec("DELETE FROM recovery_codes WHERE clinic_id = ? AND user_id = ?",
          {user.clinic_id, user.id});
  auto codes = new_recovery_codes();
  for (const auto& code : codes)
    db::insert(db, scope(user), recovery_codes_table(),
               {{"user_id", user.id}, {"code_hash", hash_recovery_code(code)}});
  return codes;
}

}  // namespace

UserSecurity security_row(db::Unit& db, const User& user) {
  auto row = db.query_one("SELECT * FROM user_security WHERE user_id = ?", {user.id});
  // A missing row yields a default-valued struct tied to the user and clinic; nothing is inserted.
  if (!row) {
    UserSecurity fresh;
    fresh.user_id = user.id;
    fresh.clinic_id = user.clinic_id;
    return fresh;
  }
  return db::from_row<UserSecurity>(*row);
}

UserSecurity ensure_security_row(db::Unit& db, const User& user) {
  if (auto row = db.query_one("SELECT * FROM user_security WHERE user_id = ?", {user.id}))
    return db::from_row<UserSecurity>(*row);
  db::insert(db, scope(user), user_security_table(), {{"user_id", user.id}});
  // Reads the newly inserted row back, so the answer reflects what was stored.
  return security_row(db, user);
}

std::int64_t recovery_codes_left(db::Unit& db, const User& user) {
  const auto row = db.query_one(
      "SELECT count(*) AS n FROM recovery_codes WHERE clinic_id = ? AND user_id = ? AND used_at "
      "IS NULL",
      {user.clinic_id, user.id});
  // A query that returns no row counts as zero.
  return row ? row->i64("n") : 0;
}

std::string store_new_password(db::Unit& db, const User& user, const std::string& expected_hash,
                               const std::string& new_hash, const std::string& ip) {
  // The stored hash must still equal expected_hash. A change or reset in between leaves zero rows
  // changed, and the call refuses.
  const auto changed = db.exec(
      "UPDATE users SET password_hash = ? WHERE clinic_id = ? AND id = ? AND "
      "password_hash = ?",
      {new_hash, user.clinic_id, user.id, expected_hash});
  if (changed != 1) throw core::Refusal(403, WRONG_CURRENT_PASSWORD);
  // The row is made first so that the update below has a row to change.
  ensure_security_row(db, user);
  const auto now = now_text();
  update_security(db, user,
                  {{"password_changed_at", now}, {"must_change_password", db::val(false)}});
  core::audit(db, user.actor(), "auth.password_changed", "user", user.id, {}, ip);
  return now;
}

SecondFactorStatus second_factor_status(db::Unit& db, const User& user) {
  const auto sec = security_row(db, user);
  SecondFactorStatus out;
  out.enabled = sec.totp_enabled;
  out.enrolled_at = sec.totp_confirmed_at;
  // Counted only while the factor is on; otherwise the answer is zero and no query runs.
  out.recovery_codes_left = sec.totp_enabled ? recovery_codes_left(db, user) : 0;
  return out;
}

Enrolment start_enrolment(db::Unit& db, const User& user, std::string_view issuer) {
  const auto sec = ensure_security_row(db, user);
  if (sec.totp_enabled) throw core::Refusal(409, ALREADY_ON_START);
  // A new secret overwrites any earlier unconfirmed one, so only the latest URI can be confirmed.
  auto secret = new_totp_secret();
  update_security(db, user, {{"totp_secret", secret}});
  auto uri = otpauth_uri(secret, user.email, issuer);
  return {std::move(secret), std::move(uri)};
}

std::vector<std::string> confirm_enrolment(db::Unit& db, const User& user, std::string_view code,
                                           const std::string& ip, core::DateTime now) {
  // A plain read, not ensure: without a row the default has an empty secret, and the call refuses.
  const auto sec = security_row(db, user);
  if (sec.totp_enabled) throw core::Refusal(409, ALREADY_ON);
  if (sec.totp_secret.empty()) throw core::Refusal(409, NOTHING_TO_CONFIRM);
  const auto counter = verify_totp(sec.totp_secret, code, now);
  if (!counter) throw core::Refusal(400, CONFIRM_MISMATCH);
  // The confirming code's counter is stored so it cannot be replayed at sign-in.
  update_security(db, user,
                  {{"totp_enabled", db::val(true)},
                   {"totp_confirmed_at", now_text()},
                   {"last_totp_counter", db::val(*counter)}});
  // Codes are minted after the factor is switched on, in the same unit.
  auto codes = replace_recovery_codes(db, user);
  core::audit(db, user.actor(), "auth.2fa_enabled", "user", user.id, {}, ip);
  return codes;
}

std::vector<std::string> regenerate_recovery_codes(db::Unit& db, const User& user,
                                                   const std::string& ip) {
  if (!security_row(db, user).totp_enabled) throw core::Refusal(409, CODES_NEED_2FA);
  auto codes = replace_recovery_codes(db, user);
  core::audit(db, user.actor(), "auth.recovery_codes_regenerated", "user", user.id, {}, ip);
  return codes;
}

bool disable_second_factor(db::Unit& db, const User& user, bool required_by_policy,
                           const std::string& ip) {
  if (!security_row(db, user).totp_enabled) return false;
  // Policy is checked only when the factor is on; an already-off factor answers false even under
  // policy.
  if (required_by_policy) throw core::Refusal(409, REQUIRED_BY_POLICY);
  clear_second_factor(db, user);
  core::audit(db, user.actor(), "auth.2fa_disabled", "user", user.id, {}, ip);
  return true;
}

void clear_second_factor(db::Unit& db, const User& user) {
  // Clears the secret and confirmation time and resets the counter to zero; the recovery codes are
  // deleted afterwards.
  update_security(db, user,
                  {{"totp_enabled", db::val(false)},
                   {"totp_secret", ""},
                   {"totp_confirmed_at", db::null()},
                   {"last_totp_counter", db::val(std::int64_t{0})}});
  db.exec("DELETE FROM recovery_codes WHERE clinic_id = ? AND user_id = ?",
          {user.clinic_id, user.id});
}

SecondFactorCheck check_second_factor(db::Unit& db, const User& user, std::string_view code,
                                      const std::string& ip, core::DateTime now) {
  using Outcome = SecondFactorCheck::Outcome;
  const auto sec = security_row(db, user);
  // A TOTP match is tried before any recovery code.
  if (const auto counter = verify_totp(sec.totp_secret, code, now)) {
    // Conditional, so that of two requests carrying the same code only the
    // first moves the counter, whatever the isolation level.
    const auto moved = db.exec(
        "UPDATE user_security SET last_totp_counter = ? WHERE clinic_id = ? AND user_id = ? AND "
        "last_totp_counter < ?",
        {db::val(*counter), user.clinic_id, user.id, db::val(*counter)});
    // Zero rows moved means this step, or a later one, was already accepted, so the answer is
    // Replayed rather than Wrong.
    return {moved == 1 ? Outcome::Totp : Outcome::Replayed};
  }
  for (const auto& row :
       db.query("SELECT id, code_hash FROM recovery_codes WHERE clinic_id = ? AND user_id = ? AND "
                "used_at IS NULL",
                {user.clinic_id, user.id})) {
    // Each unused code's digest is compared in turn, and the first match ends the loop.
    if (!recovery_code_matches(code, row.str("code_hash"))) continue;
    const auto used = db.exec(
        "UPDATE recovery_codes SET used_at = ?, used_ip = ? WHERE clinic_id = ? AND id = ? AND "
        "used_at IS NULL",
        {now_text(), ip, user.clinic_id, row.str("id")});
    // If another request marked the code used between the read and this update, zero rows change
    // and the answer is Wrong.
    return {used == 1 ? Outcome::RecoveryCode : Outcome::Wrong};
  }
  return {Outcome::Wrong};
}

}  // namespace vc::auth
