#include <random>

#include "app/auth/passwords.h"
#include "app/auth/routes.h"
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

// What a sign-in needs once its request is gone: plain copies only.
struct Attempt {
  std::string ip;
  std::string email;
  std::string password;
};

// A little jitter keeps waiting attempts from retrying in lockstep.
double slot_retry_s() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return 0.02 + std::uniform_real_distribution<double>(0, 0.03)(rng);
}

// The sign-in from the password check on, in `db`; nullopt when no bcrypt
// slot was free, in which case nothing was done.
std::optional<json::value> finish_sign_in(db::Unit& db, const Attempt& a) {
  auto slot = BcryptSlot::try_take();
  if (!slot) return std::nullopt;

  // The address is any clinic's: sign-in names are unique across the table.
  auto user = find_user_by_email(db, a.email);
  const auto security = user ? security_of(db, user->id) : Security{};
  // bcrypt takes a noticeable fraction of a second; the single writer is
  // handed back meanwhile and taken again for the writes below.
  db.rollback();
  const bool ok = user && user->active && verify_password(a.password, user->password_hash);
  slot->release();

  if (!ok) {
    const bool blocked = login_throttle.record_failure(a.ip, a.email);
    logger()->warn("failed login for '{}' from {}{}", a.email, a.ip,
                   blocked ? " — IP now blocked" : "");
    core::audit(db, std::nullopt, "auth.login_failed", "user", user ? user->id : "",
                {{"known_account", user.has_value()}, {"blocked", blocked}}, a.ip);
    db.commit();
    throw http::HttpError(401, BAD_CREDENTIALS);
  }

  if (security.totp_enabled) {
    // The throttle stays as it is until the second factor is through.
    TokenOut out;
    out.mfa_required = true;
    out.challenge = make_mfa_challenge(user->id);
    core::audit(db, user->actor(), "auth.login_password_ok", "user", user->id, {}, a.ip);
    db.commit();
    return out.to_json();
  }

  if (core::settings().require_2fa) {
    logger()->warn("login refused for {}: 2FA required by policy, none enrolled", user->id);
    core::audit(db, user->actor(), "auth.login_blocked_no_2fa", "user", user->id, {}, a.ip);
    db.commit();
    throw http::HttpError(403, SECOND_FACTOR_REQUIRED);
  }

  TokenOut out;
  out.token = make_token(user->id);
  login_throttle.record_success(a.ip, a.email);
  const auto now = core::iso_datetime(core::utcnow());
  db::update(db, scope(*user), users_table(), "id", user->id, {{"last_login_at", now}});
  core::audit(db, user->actor(), "auth.login", "user", user->id, {}, a.ip);
  db.commit();
  user->last_login_at = now;
  out.user = public_user(*user, security.must_change_password);
  return out.to_json();
}

http::Response answer_later(db::Store& store, const Attempt& a);

// An answer that waits on the transport's timer, holding no worker. The
// continuation outlives the request, so it keeps copies and the store.
http::Response deferred(double seconds, db::Store& store, Attempt a) {
  http::Response r;
  r.deferred = std::make_shared<http::Deferred>(
      http::Deferred{seconds, [&store, a = std::move(a)]() { return answer_later(store, a); }});
  return r;
}

http::Response answer_later(db::Store& store, const Attempt& a) {
  db::Unit db(store, db::Mode::Write);
  auto out = finish_sign_in(db, a);
  if (!out) return deferred(slot_retry_s(), store, a);
  return http::Response::json(*out);
}

json::value login(http::Context& ctx) {
  Attempt a{ctx.client_ip, normalise_email(ctx.body.str("email")), ctx.body.str("password")};

  const auto verdict = login_throttle.check(a.ip, a.email);
  if (!verdict.allowed) {
    logger()->warn("login blocked: too many failures from {}", a.ip);
    throw http::HttpError(429, TOO_MANY_FAILURES,
                          {{"Retry-After", std::to_string(verdict.retry_after)}});
  }
  // The per-account delay slows guessing without locking anyone out, and
  // waits on a timer so one attacker cannot stall other staff's requests.
  if (const double wait = login_throttle.delay_for(a.email); wait > 0) {
    ctx.response = deferred(wait, ctx.store(), std::move(a));
    return nullptr;
  }
  auto out = finish_sign_in(ctx.db(), a);
  if (!out) {
    ctx.response = deferred(slot_retry_s(), ctx.store(), std::move(a));
    return nullptr;
  }
  return std::move(*out);
}

json::value me(http::Context& ctx) {
  const auto& user = ctx.caller();
  return public_user(user, security_of(ctx.db(), user.id).must_change_password);
}

}  // namespace

void add_auth_routes(http::Router& router) {
  router.add({.method = "POST",
              .path = "/auth/login",
              .access = http::Access::Public,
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
}

}  // namespace vc::auth
