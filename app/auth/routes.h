// The sign-in routes: POST /auth/login and GET /auth/me.
#pragma once

#include "app/http/router.h"

namespace vc::auth {

inline constexpr const char* BAD_CREDENTIALS = "Incorrect email or password";
inline constexpr const char* TOO_MANY_FAILURES =
    "Too many failed sign-in attempts. Try again in a few minutes, or use a different device if "
    "this is urgent.";
inline constexpr const char* SECOND_FACTOR_REQUIRED =
    "Two-factor sign-in is required but this account has none set up. An owner must turn the "
    "requirement off long enough for you to enrol.";

void add_auth_routes(http::Router& router);

}  // namespace vc::auth
