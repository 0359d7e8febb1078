/*
 * Creates staff accounts for API tests in two ways. make_staff inserts a users row directly, with
 * one precomputed password hash, and mints a token. add_staff, sign_in and settled_staff go
 * through the HTTP routes instead: they check each status with EXPECT_EQ and return an empty
 * result when it is wrong, so the test continues but is marked failed. SignInTest clears the
 * process-wide login throttle and test clock around each test.
 */
#include "tests/support/staff.h"

#include "app/auth/passwords.h"
#include "app/auth/throttle.h"
#include "app/auth/tokens.h"
#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/core/record.h"
#include "app/core/settings.h"

namespace vc::test {

namespace {

// bcrypt at cost 12 takes a good fraction of a second: hash once per binary.
const std::string& staff_password_hash() {
  // As a function-local static, the hash is computed once, by the first caller, and then shared by
  // every make_staff call in the binary.
  static const std::string hash = auth::hash_password(STAFF_PASSWORD);
  return hash;
}

}  // namespace

db::Scope scope_of(const std::string& clinic_id) {
  // Only clinic_id is set, so the scope depends on that clinic alone.
  auth::User someone;
  someone.clinic_id = clinic_id;
  return auth::scope(someone);
}

StaffLogin sign_in(TestServer& server, const std::string& email, const std::string& password) {
  const auto r =
      server.post("/auth/login", boost::json::object{{"email", email}, {"password", password}});
  EXPECT_EQ(r.status, 200) << "sign-in of " << email << ": " << r.body;
  // On failure the StaffLogin stays empty: no token and a default user.
  if (r.status != 200) return {};
  const auto answer = r.json();
  const auto& out = answer.as_object();
  StaffLogin login;
  login.token = std::string(out.at("token").as_string());
  db::Unit db(server.app().store(), db::Mode::Read);
  // The lookup uses the normalised e-mail, so a mixed-case address given at sign-in still finds
  // the stored row. If no row matches, user stays default.
  if (auto row =
          db.query_one("SELECT * FROM users WHERE email = ?", {auth::normalise_email(email)}))
    login.user = db::from_row<auth::User>(*row);
  return login;
}

NewAccount add_staff(TestServer& server, const StaffLogin& owner, const std::string& role,
                     std::string email, const std::string& name) {
  // An empty e-mail becomes, for role "dentist", "dentist-" plus ten lower-cased token characters
  // plus "@staff.test", so repeated calls do not clash.
  if (email.empty()) email = role + "-" + http::lower(core::new_token(10)) + "@staff.test";
  // Only owner and dentist accounts are given a registration number.
  const bool clinical = role == auth::OWNER || role == auth::DENTIST;
  boost::json::object body{
      {"name", name.empty() ? "Staff " + role : name}, {"email", email}, {"role", role}};
  if (clinical) body["registration_no"] = "A-12345";
  const auto r = server.post("/staff", body, owner.auth());
  EXPECT_EQ(r.status, 201) << "adding " << email << ": " << r.body;
  if (r.status != 201) return {};
  const auto answer = r.json();
  const auto& out = answer.as_object();
  return {std::string(out.at("id").as_string()), std::string(out.at("email").as_string()),
          std::string(out.at("temporary_password").as_string())};
}

StaffLogin settled_staff(TestServer& server, const StaffLogin& owner, const std::string& role,
                         const std::string& password) {
  const auto made = add_staff(server, owner, role);
  // The session returned is this one, made with the temporary password. No new sign-in follows the
  // password change.
  auto login = sign_in(server, made.email, made.temporary_password);
  const auto r = server.post("/auth/password",
                             boost::json::object{{"current_password", made.temporary_password},
                                                 {"new_password", password}},
                             login.auth());
  EXPECT_EQ(r.status, 200) << "setting the password of " << made.email << ": " << r.body;
  return login;
}

StaffLogin make_staff(TestServer& server, const std::string& role, std::string email,
                      const std::string& clinic_id) {
  if (email.empty()) email = role + "-" + http::lower(core::new_token(10)) + "@staff.test";
  const bool clinical = role == auth::OWNER || role == auth::DENTIST;
  db::Unit db(server.app().store(), db::Mode::Write);
  // An empty clinic_id falls back to the installed settings' clinic.
  const auto id =
      db::insert(db, scope_of(clinic_id.empty() ? core::settings()->clinic_id : clinic_id),
                 auth::users_table(),
                 {{"name", "Test " + role},
                  {"email", auth::normalise_email(email)},
                  {"role", role},
                  {"password_hash", staff_password_hash()},
                  {"registration_no", clinical ? "A-12345" : ""},
                  {"qualification", clinical ? "BDS" : ""}});
  // The row is read back inside the same write unit, before commit, so the returned User comes
  // from the stored row and not from the values passed in.
  auto row = db.query_one("SELECT * FROM users WHERE id = ?", {id});
  db.commit();
  // The token comes from make_token directly, without any request to /auth/login.
  return {db::from_row<auth::User>(*row), auth::make_token(id)};
}

// The throttle is cleared both before and after each test, so failed sign-ins never leak into the
// next test.
void SignInTest::SetUp() { auth::login_throttle.reset(); }

void SignInTest::TearDown() {
  // Releases any fixed time the test set through set_test_now.
  core::set_test_now(std::nullopt);
  auth::login_throttle.reset();
}

}  // namespace vc::test
