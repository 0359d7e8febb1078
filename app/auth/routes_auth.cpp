/*
 * Serves staff sign-in: the password step, the second-factor step and the signed-in caller's own
 * record. A login is first throttled by IP and email and may wait on a timer. It then reads the
 * account in a short read unit and checks the password on the bcrypt pool. Only after that does
 * finish_sign_in use the request's database unit to record failures, audits and the last sign-in
 * time. An account with TOTP gets a challenge instead of a token, and verify_second_factor
 * exchanges that challenge and a passing code for the token.
 */
#include "app/auth/passwords.h"
#include "app/auth/routes.h"
#include "app/auth/security.h"
#include "app/auth/throttle.h"
#include "app/auth/tokens.h"
#include "app/auth/users.h"
#include "app/core/audit.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/settings.h"

namespace vc::auth {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.auth"); }

const http::Schema& login_in() {
  static const http::Schema s{
      "LoginIn",
      {http::Field::string("email").required(), http::Field::string("password").required()}};
  return s;
}

// What a sign-in carries from one step to the next: plain copies only.
struct Attempt {
  std::string ip;
  std::string email;
  std::string password;
};

// The account as read before the password check.
struct Account {
  // Empty when no account has the address; security then stays default.
  std::optional<User> user;
  Security security;
};

// The sign-in once the password is checked: the writes and the answer.
json::value finish_sign_in(http::Context& ctx, const Attempt& a, Account account, bool ok) {
  auto& user = account.user;
  auto& db = ctx.db();
  if (!ok) {
    // An unknown or inactive account fails here just like a wrong password, with the same 401
    // text. The audit's known_account field records which case it was.
    const bool blocked = login_throttle.record_failure(a.ip, a.email);
    logger()->warn("failed login for '{}' from {}{}", a.email, a.ip,
                   blocked ? " — IP now blocked" : "");
    // The audited user id is an empty string when no account matched.
    core::audit(db, std::nullopt, "auth.login_failed", "user", user ? user->id : "",
                {{"known_account", user.has_value()}, {"blocked", blocked}}, a.ip);
    // Committed before the throw, so the failure record and audit survive the 401.
    db.commit();
    throw http::HttpError(401, BAD_CREDENTIALS);
  }

  if (account.security.totp_enabled) {
    // The throttle stays as it is until the second factor is through.
    TokenOut out;
    out.mfa_required = true;
    // The challenge is made from the user id alone. No token, throttle success or last_login_at is
    // written until verify_second_factor passes.
    out.challenge = make_mfa_challenge(user->id);
    core::audit(db, user->actor(), "auth.login_password_ok", "user", user->id, {}, a.ip);
    db.commit();
    return out.to_json();
  }

  // Reached only by accounts without TOTP. A policy requiring it refuses a correct password with
  // 403, and no success goes to the throttle.
  if (ctx.settings().require_2fa) {
    logger()->warn("login refused for {}: 2FA required by policy, none enrolled", user->id);
    core::audit(db, user->actor(), "auth.login_blocked_no_2fa", "user", user->id, {}, a.ip);
    db.commit();
    throw http::HttpError(403, SECOND_FACTOR_REQUIRED);
  }

  TokenOut out;
  out.token = make_token(user->id);
  // The throttle hears of a success only here and after a passed second factor.
  login_throttle.record_success(a.ip, a.email);
  const auto now = core::iso_datetime(core::utcnow());
  db::update(db, scope(*user), users_table(), "id", user->id, {{"last_login_at", now}});
  core::audit(db, user->actor(), "auth.login", "user", user->id, {}, a.ip);
  db.commit();
  // Mirrored on the in-memory copy, so the answer shows the new sign-in time without a reread.
  user->last_login_at = now;
  out.user = public_user(*user, account.security.must_change_password);
  return out.to_json();
}

// Reads the account (the address is any clinic's: sign-in names are unique
// across the table), then checks the password on the hashing pool, holding
// neither a worker nor the database meanwhile.
json::value check_password(http::Context& ctx, Attempt a) {
  Account account;
  {
    // The read unit closes at the end of this block, before any hashing starts, so the database is
    // not held during bcrypt.
    db::Unit read(ctx.store(), db::Mode::Read);
    account.user = find_user_by_email(read, a.email);
    if (account.user) account.security = security_of(read, account.user->id);
  }
  // Unknown and inactive accounts skip bcrypt and fail at once.
  if (!account.user || !account.user->active)
    return finish_sign_in(ctx, a, std::move(account), false);
  // Copied so the pool lambda owns only the password and the hash. The continuation receives the
  // Attempt, the Account and the boolean result, with a later Context.
  auto hash = account.user->password_hash;
  auto password = a.password;
  ctx.offload(
      bcrypt_pool(),
      [password = std::move(password), hash = std::move(hash)]() -> json::value {
        return verify_password(password, hash);
      },
      [a = std::move(a), account = std::move(account)](http::Context& later,
                                                       json::value ok) mutable {
        return finish_sign_in(later, a, std::move(account), ok.as_bool());
      });
  // The answer comes from the offload continuation, not from this return.
  return nullptr;
}

json::value login(http::Context& ctx) {
  // The email is normalised once, so the throttle keys and the lookup use the same address.
  Attempt a{ctx.client_ip, normalise_email(ctx.body.str("email")), ctx.body.str("password")};

  // Checked before anything is read or hashed; a blocked pair answers 429 with Retry-After in
  // seconds.
  const auto verdict = login_throttle.check(a.ip, a.email);
  if (!verdict.allowed) {
    logger()->warn("login blocked: too many failures from {}", a.ip);
    throw http::HttpError(429, TOO_MANY_FAILURES,
                          {{"Retry-After", std::to_string(verdict.retry_after)}});
  }
  // The per-account delay slows guessing without locking anyone out, and
  // waits on a timer so one attacker cannot stall other staff's requests.
  if (const double wait = login_throttle.delay_for(a.email); wait > 0) {
    // The Attempt moves into the timer callback, and check_password then runs with the later
    // context.
    ctx.defer(wait, [a = std::move(a)](http::Context& later) { return check_password(later, a); });
    return nullptr;
  }
  return check_password(ctx, std::move(a));
}

const http::Schema& verify_in() {
  static const http::Schema s{
      "SecondFactorIn",
      {http::Field::string("challenge").required().min_length(1),
       http::Field::string("code").required().min_length(1).max_length(32)}};
  return s;
}

// The second step of a sign-in that POST /auth/login paused with a challenge.
// The challenge is not used up: a mistyped code may be retried with it.
json::value verify_second_factor(http::Context& ctx) {
  // This step's check is keyed by IP only, though its failures are recorded with the account's
  // email as well.
  const auto& ip = ctx.client_ip;
  if (const auto verdict = login_throttle.check(ip); !verdict.allowed)
    throw http::HttpError(429, TOO_MANY_ATTEMPTS,
                          {{"Retry-After", std::to_string(verdict.retry_after)}});
  const auto user_id = decode_mfa_challenge(ctx.body.str("challenge"));
  auto& db = ctx.db();
  auto user = find_user(db, user_id);
  if (!user || !user->active) throw http::HttpError(401, INVALID_SESSION);
  const auto security = security_row(db, *user);
  // 409 when the account has no TOTP, for example when it was cleared after the challenge was
  // issued.
  if (!security.totp_enabled) throw http::HttpError(409, NOT_ENABLED);

  const auto check = check_second_factor(db, *user, ctx.body.str("code"), ip);
  if (!check.passed()) {
    // A replayed code and a wrong code are told apart in the log, the audit and the error text.
    const bool replayed = check.outcome == SecondFactorCheck::Outcome::Replayed;
    const char* reason = replayed ? "replayed" : "wrong";
    login_throttle.record_failure(ip, user->email);
    logger()->warn("second factor failed ({}) for {} from {}", reason, user->id, ip);
    core::audit(db, user->actor(), "auth.2fa_failed", "user", user->id, {{"reason", reason}}, ip);
    // The failure is kept although the request then fails.
    db.commit();
    throw http::HttpError(400, replayed ? CODE_REPLAYED : CODE_WRONG);
  }

  const bool recovery = check.outcome == SecondFactorCheck::Outcome::RecoveryCode;
  const auto now = core::iso_datetime(core::utcnow());
  db::update(db, scope(*user), users_table(), "id", user->id, {{"last_login_at", now}});
  const auto left = recovery_codes_left(db, *user);
  if (recovery) logger()->warn("recovery code used for {} from {} — {} left", user->id, ip, left);
  core::audit(
      db, user->actor(), "auth.login", "user", user->id,
      {{"second_factor", recovery ? "recovery_code" : "totp"}, {"recovery_codes_left", left}}, ip);
  db.commit();
  // Reported to the throttle only after the commit succeeds.
  login_throttle.record_success(ip, user->email);

  user->last_login_at = now;
  TokenOut out;
  out.token = make_token(user->id);
  out.user = public_user(*user, security.must_change_password);
  out.used_recovery_code = recovery;
  out.recovery_codes_left = left;
  return out.to_json();
}

// must_change_password is read fresh in the request's unit. "/auth/me" is in
// PASSWORD_CHANGE_PATHS, so a user with a forced change can still load it.
json::value me(http::Context& ctx) {
  const auto& user = ctx.caller();
  return public_user(user, security_of(ctx.db(), user.id).must_change_password);
}

}  // namespace

// A function-local static, built on first use and shared by every route that hashes: 2 threads and
// at most 64 waiting.
http::WorkPool& bcrypt_pool() {
  static http::WorkPool pool(BCRYPT_THREADS, BCRYPT_QUEUE);
  return pool;
}

void add_auth_routes(http::Router& router) {
  // Public, so authorize reads no token. writes is set because finish_sign_in commits audits and
  // the last sign-in time.
  router.add({.method = "POST",
              .path = "/auth/login",
              .access = http::Access::Public,
              .writes = true,
              .body = &login_in(),
              .summary = "Sign in with e-mail and password",
              .tag = "auth",
              .handler = login});
  router.add({.method = "GET",
              .path = "/auth/me",
              .access = http::Access::Staff,
              .summary = "The signed-in staff member",
              .tag = "auth",
              .handler = me});
  // Also public: the challenge in the body, not a bearer token, names the user.
  router.add(
      {.method = "POST",
       .path = "/auth/2fa/verify",
       .access = http::Access::Public,
       .writes = true,
       .body = &verify_in(),
       .summary = "Finish a sign-in with a code from the authenticator app or a recovery code",
       .tag = "auth",
       .handler = verify_second_factor});
}

}  // namespace vc::auth
