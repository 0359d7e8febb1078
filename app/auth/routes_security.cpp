// The caller's own account security: password change and the second factor.
#include "app/auth/passwords.h"
#include "app/auth/routes.h"
#include "app/auth/second_factor.h"
#include "app/auth/security.h"
#include "app/core/json.h"
#include "app/core/log.h"

namespace vc::auth {

namespace json = boost::json;
using http::Field;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.auth"); }

// Only non-empty here; the strength rules come from password_problem in the handler.
const http::Schema& password_change_in() {
  static const http::Schema s{"PasswordChangeIn",
                              {Field::string("current_password").required().min_length(1),
                               Field::string("new_password").required().min_length(1)}};
  return s;
}

const http::Schema& current_password_in() {
  static const http::Schema s{"CurrentPasswordIn",
                              {Field::string("current_password").required().min_length(1)}};
  return s;
}

// Accepts 6 to 8 characters.
const http::Schema& confirm_in() {
  static const http::Schema s{"SecondFactorConfirmIn",
                              {Field::string("code").required().min_length(6).max_length(8)}};
  return s;
}

// The fresh recovery codes go back in this answer.
json::value codes_answer(const std::vector<std::string>& codes) {
  json::array list;
  for (const auto& c : codes) list.emplace_back(c);
  return json::object{{"ok", true}, {"recovery_codes", std::move(list)}};
}

// Checks the caller's current password on the hashing pool, then runs `next`
// with a fresh context when it is right; a wrong one answers 403.
void with_current_password(http::Context& ctx, std::function<json::value(http::Context&)> next) {
  // Copies of the typed password and the stored hash go to the pool. On true, next runs with the
  // later context; on false, next never runs and nothing is written.
  auto password = ctx.body.str("current_password");
  auto hash = ctx.caller().password_hash;
  ctx.offload(
      bcrypt_pool(),
      [password = std::move(password), hash = std::move(hash)]() -> json::value {
        return verify_password(password, hash);
      },
      [next = std::move(next)](http::Context& later, json::value ok) -> json::value {
        if (!ok.as_bool()) throw http::HttpError(403, WRONG_CURRENT_PASSWORD);
        return next(later);
      });
}

json::value change_password(http::Context& ctx) {
  const auto& user = ctx.caller();
  auto current = ctx.body.str("current_password");
  auto next = ctx.body.str("new_password");
  // Worked out before hashing, answered after the current password is checked.
  auto problem = password_problem(next, user.email, user.name, ctx.settings().clinic_name);
  const auto hash = user.password_hash;
  const bool acceptable = !problem;
  ctx.offload(
      bcrypt_pool(),
      [current = std::move(current), next = std::move(next), hash, acceptable]() -> json::value {
        // At most three bcrypt runs, in order: check the current password, compare the new one
        // with the old hash, then hash the new one at BCRYPT_COST.
        if (!verify_password(current, hash)) return json::object{{"current_ok", false}};
        // A weak new password stops here without further hashing.
        if (!acceptable) return json::object{{"current_ok", true}};
        // Compares the new password against the old hash, so reuse is caught without any stored
        // plaintext.
        if (verify_password(next, hash)) return json::object{{"current_ok", true}, {"same", true}};
        return json::object{{"current_ok", true}, {"new_hash", hash_password(next)}};
      },
      [problem = std::move(problem), hash](http::Context& later,
                                           json::value result) -> json::value {
        const auto& r = result.as_object();
        const auto& user = later.caller();
        // A wrong current password is audited and committed before the 403, so the record stays.
        if (!r.at("current_ok").as_bool()) {
          later.audit("auth.password_change_failed", "user", user.id);
          later.db().commit();
          logger()->warn("password change refused for {} from {}: wrong current password", user.id,
                         later.client_ip);
          throw http::HttpError(403, WRONG_CURRENT_PASSWORD);
        }
        // The answers come in order: 403 for a wrong current password, 422 for a weak new one, 422
        // for an unchanged one, and only then the write.
        if (problem) throw http::HttpError(422, *problem);
        if (r.contains("same")) throw http::HttpError(422, SAME_PASSWORD);
        const auto changed_at = store_new_password(
            later.db(), user, hash, std::string(r.at("new_hash").as_string()), later.client_ip);
        later.db().commit();
        return json::object{{"ok", true}, {"changed_at", changed_at}};
      });
  return nullptr;
}

json::value status(http::Context& ctx) {
  // Reads only, so the route is not marked as writing. required_by_policy comes from the clinic
  // settings.
  const auto s = second_factor_status(ctx.db(), ctx.caller());
  return json::object{{"enabled", s.enabled},
                      {"enrolled_at", core::json_or_null(s.enrolled_at)},
                      {"recovery_codes_left", s.recovery_codes_left},
                      {"required_by_policy", ctx.settings().require_2fa}};
}

json::value start(http::Context& ctx) {
  // Commits the enrolment start. The answer carries the secret, its otpauth URI, and the code
  // digits and period the app must use.
  const auto e = start_enrolment(ctx.db(), ctx.caller(), ctx.settings().clinic_name);
  ctx.db().commit();
  return json::object{
      {"secret", e.secret}, {"otpauth_uri", e.otpauth_uri}, {"digits", DIGITS}, {"period", STEP_S}};
}

json::value confirm(http::Context& ctx) {
  // The recovery codes appear only in this answer.
  const auto codes = confirm_enrolment(ctx.db(), ctx.caller(), ctx.body.str("code"), ctx.client_ip);
  ctx.db().commit();
  return codes_answer(codes);
}

json::value new_codes(http::Context& ctx) {
  with_current_password(ctx, [](http::Context& later) {
    // Runs only after the current password has checked out on the pool.
    const auto codes = regenerate_recovery_codes(later.db(), later.caller(), later.client_ip);
    later.db().commit();
    return codes_answer(codes);
  });
  return nullptr;
}

json::value disable(http::Context& ctx) {
  with_current_password(ctx, [](http::Context& later) {
    // The commit happens only when disable_second_factor returns true, but the answer is the same
    // either way.
    if (disable_second_factor(later.db(), later.caller(), later.settings().require_2fa,
                              later.client_ip))
      later.db().commit();
    return json::object{{"ok", true}, {"enabled", false}};
  });
  return nullptr;
}

}  // namespace

void add_security_routes(http::Router& router) {
  // Every route here is Staff, so current_user runs first. "/auth/password" is in
  // PASSWORD_CHANGE_PATHS, so a forced change can be made here.
  router.add({.method = "POST",
              .path = "/auth/password",
              .access = http::Access::Staff,
              .writes = true,
              .body = &password_change_in(),
              .summary = "Change your own password (also after a temporary one)",
              .tag = "auth",
              .handler = change_password});
  router.add({.method = "GET",
              .path = "/auth/2fa",
              .access = http::Access::Staff,
              .summary = "Whether your second factor is on, and recovery codes left",
              .tag = "auth",
              .handler = status});
  router.add({.method = "POST",
              .path = "/auth/2fa/start",
              .access = http::Access::Staff,
              .writes = true,
              .summary = "Mint a TOTP secret to enrol a phone (switches nothing on)",
              .tag = "auth",
              .handler = start});
  router.add({.method = "POST",
              .path = "/auth/2fa/confirm",
              .access = http::Access::Staff,
              .writes = true,
              .body = &confirm_in(),
              .summary = "Switch the second factor on with a code; answers the recovery codes once",
              .tag = "auth",
              .handler = confirm});
  router.add({.method = "POST",
              .path = "/auth/2fa/recovery-codes",
              .access = http::Access::Staff,
              .writes = true,
              .body = &current_password_in(),
              .summary = "Replace every recovery code with a fresh set of ten",
              .tag = "auth",
              .handler = new_codes});
  router.add({.method = "POST",
              .path = "/auth/2fa/disable",
              .access = http::Access::Staff,
              .writes = true,
              .body = &current_password_in(),
              .summary = "Switch your second factor off",
              .tag = "auth",
              .handler = disable});
}

}  // namespace vc::auth
