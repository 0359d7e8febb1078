// Staff accounts for API tests. make_staff writes a user row straight into the
// database with a session token, without sign-in, for tests about something
// else; tests about staff accounts make them through the owner's routes
// (add_staff) and sign in as a person would (sign_in).
#pragma once

#include <gtest/gtest.h>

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

// The owner test_settings() seeds, and its password.
inline constexpr const char* SEEDED_OWNER_EMAIL = "owner@test.clinic";
inline constexpr const char* SEEDED_OWNER_PASSWORD = "owner-password-123";

// Signs in through POST /auth/login (no second factor); fails the test
// unless it answers a session token.
StaffLogin sign_in(TestServer& server, const std::string& email, const std::string& password);

// An account made by an owner through POST /staff, with the temporary
// password the route answered once.
struct NewAccount {
  std::string id;
  std::string email;
  std::string temporary_password;
};
NewAccount add_staff(TestServer& server, const StaffLogin& owner, const std::string& role,
                     std::string email = "", const std::string& name = "");

// A new account that has signed in with its temporary password and set
// `password` through POST /auth/password, as a person does on day one.
StaffLogin settled_staff(TestServer& server, const StaffLogin& owner, const std::string& role,
                         const std::string& password = "steady gazelle 8472");

// Tests about signing in: the throttle and the clock are one per process, so
// each test starts with the throttle empty and ends with the clock released.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vc::test
