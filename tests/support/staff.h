// Staff accounts for API tests: a user row made straight in the database and
// a session token for it, without going through sign-in.
#pragma once

#include <string>

#include "app/auth/users.h"
#include "tests/support/test_server.h"

namespace vc::test {

struct StaffLogin {
  auth::User user;
  std::string token;
  HeaderList auth() const { return {{"Authorization", "Bearer " + token}}; }
};

// role is "owner", "dentist" or "front_desk"; the password is "correct horse 42"
// (hashed once per test binary). An empty e-mail makes a unique one; an empty
// clinic is the installation's.
StaffLogin make_staff(TestServer& server, const std::string& role, std::string email = "",
                      const std::string& clinic_id = "");

// A scope for a clinic of the test's choosing, as a caller of that clinic would have.
db::Scope scope_of(const std::string& clinic_id);

inline constexpr const char* STAFF_PASSWORD = "correct horse 42";

}  // namespace vc::test
