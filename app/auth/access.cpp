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
  if (!header || header->size() < SCHEME.size() ||
      !http::iequals(std::string_view(*header).substr(0, SCHEME.size()), SCHEME))
    throw http::HttpError(401, "Missing bearer token");
  const auto token = core::trim(std::string_view(*header).substr(header->find(' ') + 1));
  const auto user_id = decode_access_token(token);

  auto& db = ctx.db();
  auto user = find_user(db, user_id);
  if (!user || !user->active) throw http::HttpError(401, "User not found or inactive");

  if (security_of(db, user->id).must_change_password) {
    const std::string path(http::without_api_prefix(ctx.req.path));
    if (std::find(PASSWORD_CHANGE_PATHS.begin(), PASSWORD_CHANGE_PATHS.end(), path) ==
        PASSWORD_CHANGE_PATHS.end())
      throw http::HttpError(403, MUST_CHANGE_PASSWORD);
  }
  auto caller = std::make_shared<const User>(std::move(*user));
  ctx.user = caller;
  return caller;
}

std::shared_ptr<const User> require_role(http::Context& ctx,
                                         const std::vector<std::string>& roles) {
  auto user = current_user(ctx);
  if (!roles.empty() && std::find(roles.begin(), roles.end(), user->role) == roles.end())
    throw http::HttpError(403, "Forbidden");
  return user;
}

void authorize(http::Context& ctx, http::Access access) {
  switch (access) {
    case http::Access::Public:
      return;
    case http::Access::Staff:
      current_user(ctx);
      return;
    case http::Access::Clinical:
      require_role(ctx, CLINICAL_ROLES);
      return;
    case http::Access::Owner:
      require_role(ctx, {OWNER});
      return;
  }
}

}  // namespace vc::auth
