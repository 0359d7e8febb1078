// The access check the router runs before every non-public route.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/http/context.h"
#include "app/http/router.h"

namespace vc::auth {

inline constexpr const char* MUST_CHANGE_PASSWORD =
    "Set your own password before using the console. Go to Security and change it.";

// Paths a user holding a temporary password may still call (without "/api").
inline const std::vector<std::string> PASSWORD_CHANGE_PATHS = {"/auth/password", "/auth/me",
                                                               "/auth/login", "/auth/2fa/verify"};

// The signed-in caller from the bearer token, read afresh from the database on
// every request in a short read of its own (the request's unit is not opened,
// so a writing route takes the writer only when its handler needs it); throws
// HttpError 401, or 403 while a password change is forced. Sets ctx.user.
std::shared_ptr<const User> current_user(http::Context& ctx);

// Resolves the caller for a staff route and checks the route's Access and its
// own role rule; throws HttpError (401/403) when the caller may not pass.
void authorize(http::Context& ctx, const http::Route& route);

}  // namespace vc::auth
