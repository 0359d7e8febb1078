/*
 * Turns the bearer token on a request into the signed-in user and checks that user against a
 * route's access rule. current_user decodes the token, reads the user and its security row,
 * enforces a forced password change and records the caller on the context. authorize skips public
 * routes, calls current_user for all others, then applies the route's Access level and its
 * optional role list.
 */
#include "app/auth/access.h"

#include <algorithm>

#include "app/auth/tokens.h"
#include "app/core/text.h"

namespace vc::auth {

namespace {

constexpr std::string_view SCHEME = "bearer ";

}  // namespace

std::shared_ptr<const User> current_user(http::Context& ctx) {
  const auto header = ctx.req.header("authorization");
  // The scheme match ignores case, and a header shorter than "bearer " (7 bytes) fails before
  // substr; either case answers 401 before any decoding.
  if (!header || header->size() < SCHEME.size() ||
      !http::iequals(std::string_view(*header).substr(0, SCHEME.size()), SCHEME))
    throw http::HttpError(401, "Missing bearer token");
  // Takes the text after the first space, trimmed. The prefix check guarantees that space ends
  // "bearer", so "Bearer  abc " yields "abc".
  const auto token = core::trim(std::string_view(*header).substr(header->find(' ') + 1));
  const auto user_id = decode_access_token(token);

  std::optional<User> user;
  Security security;
  // look_up fills user and security by reference, so both branches below leave them set the same
  // way. security stays default-constructed when no user is found.
  const auto look_up = [&](db::Unit& read) {
    user = find_user(read, user_id);
    if (user) security = security_of(read, user->id);
  };
  // A reading route looks the caller up in the unit its handler reads in: one
  // transaction a request. A writing route must not take the writer for it.
  if (ctx.route().writes) {
    db::Unit read(ctx.store(), db::Mode::Read);
    look_up(read);
  } else {
    look_up(ctx.db());
  }
  if (!user || !user->active) throw http::HttpError(401, "User not found or inactive");

  if (security.must_change_password) {
    const std::string path(http::without_api_prefix(ctx.req.path));
    // The path must equal a listed entry exactly once the API prefix is removed, so "/auth/me/" is
    // refused with 403.
    if (std::find(PASSWORD_CHANGE_PATHS.begin(), PASSWORD_CHANGE_PATHS.end(), path) ==
        PASSWORD_CHANGE_PATHS.end())
      throw http::HttpError(403, MUST_CHANGE_PASSWORD);
  }
  // The user is moved into one shared const object, which the context and the caller then share.
  auto caller = std::make_shared<const User>(std::move(*user));
  ctx.set_caller(caller, scope(*caller), caller->actor());
  return caller;
}

namespace {

bool listed(const std::vector<std::string>& roles, const std::string& role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

}  // namespace

void authorize(http::Context& ctx, const http::Route& route) {
  // Public routes return before the Authorization header is read, so they run without a token.
  if (route.access == http::Access::Public) return;
  const auto user = current_user(ctx);
  if (route.access == http::Access::Clinical && !listed(CLINICAL_ROLES, user->role))
    throw http::HttpError(403, "Forbidden");
  if (route.access == http::Access::Owner && user->role != OWNER)
    throw http::HttpError(403, "Forbidden");
  // The route's role list is checked after its Access level, so a caller must pass both; the
  // refusal text is the route's own.
  if (route.roles && !listed(route.roles->allowed, user->role))
    throw http::HttpError(403, route.roles->refusal);
}

}  // namespace vc::auth
