// The access check the router runs before every non-public route.
#pragma once

#include "app/http/context.h"
#include "app/http/router.h"

namespace vc::auth {

// Resolves the caller for a staff route and checks the route's role rule;
// throws HttpError (401/403) when the caller may not pass.
void authorize(http::Context& ctx, http::Access access);

}  // namespace vc::auth
