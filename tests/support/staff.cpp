#include "tests/support/staff.h"

#include "app/auth/passwords.h"
#include "app/auth/tokens.h"
#include "app/core/ids.h"
#include "app/core/record.h"
#include "app/core/settings.h"

namespace vc::test {

namespace {

// bcrypt at cost 12 takes a good fraction of a second: hash once per binary.
const std::string& staff_password_hash() {
  static const std::string hash = auth::hash_password(STAFF_PASSWORD);
  return hash;
}

}  // namespace

db::Scope scope_of(const std::string& clinic_id) {
  auth::User someone;
  someone.clinic_id = clinic_id;
  return auth::scope(someone);
}

StaffLogin make_staff(TestServer& server, const std::string& role, std::string email,
                      const std::string& clinic_id) {
  if (email.empty()) email = role + "-" + http::lower(core::new_token(10)) + "@staff.test";
  const bool clinical = role == auth::OWNER || role == auth::DENTIST;
  db::Unit db(server.app().store(), db::Mode::Write);
  const auto id =
      db::insert(db, scope_of(clinic_id.empty() ? core::settings()->clinic_id : clinic_id),
                 auth::users_table(),
                 {{"name", "Test " + role},
                  {"email", auth::normalise_email(email)},
                  {"role", role},
                  {"password_hash", staff_password_hash()},
                  {"registration_no", clinical ? "A-12345" : ""},
                  {"qualification", clinical ? "BDS" : ""}});
  auto row = db.query_one("SELECT * FROM users WHERE id = ?", {id});
  db.commit();
  return {db::from_row<auth::User>(*row), auth::make_token(id)};
}

}  // namespace vc::test
