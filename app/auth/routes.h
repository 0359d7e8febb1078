// The staff routes: sign-in (POST /auth/login, GET /auth/me and the second
// step, POST /auth/2fa/verify), the caller's own account security
// (/auth/password, /auth/2fa...) and the owner's staff accounts (/staff...).
#pragma once

#include "app/http/router.h"

namespace vc::auth {

inline constexpr const char* BAD_CREDENTIALS = "Incorrect email or password";
inline constexpr const char* TOO_MANY_FAILURES =
    "Too many failed sign-in attempts. Try again in a few minutes, or use a different device if "
    "this is urgent.";
inline constexpr const char* TOO_MANY_ATTEMPTS = "Too many attempts. Try again in a few minutes.";
inline constexpr const char* SECOND_FACTOR_REQUIRED =
    "Two-factor sign-in is required but this account has none set up. An owner must turn the "
    "requirement off long enough for you to enrol.";

void add_auth_routes(http::Router& router);
void add_security_routes(http::Router& router);
void add_staff_routes(http::Router& router);

// Password hashing and checks run here, never on a request worker and never
// while the request holds the writer.
http::WorkPool& bcrypt_pool();

}  // namespace vc::auth
