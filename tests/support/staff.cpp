#include "tests/support/staff.h"

#include "app/auth/passwords.h"
#include "app/auth/tokens.h"
#include "app/core/ids.h"
#include "app/core/settings.h"

namespace vc::test {

namespace {

// bcrypt at cost 12 takes a good fraction of a second: hash once per binary.
const std::string& staff_password_hash() {
  static const std::string hash = auth::hash_password(STAFF_PASSWORD);
  return hash;
}

}  // namespace

StaffLogin make_staff(TestServer& server, const std::string& role, std::string email) {
  if (email.empty()) email = role + "-" + http::lower(core::new_token(10)) + "@staff.test";
  const bool clinical = role == auth::OWNER || role == auth::DENTIST;
  const auto id = core::new_id("USR");
  db::Unit db(server.app().store(), db::Mode::Write);
  db::insert(db, auth::users_table(),
             {{"id", id},
              {"clinic_id", core::settings().clinic_id},
              {"name", "Test " + role},
              {"email", auth::normalise_email(email)},
              {"role", role},
              {"password_hash", staff_password_hash()},
              {"registration_no", clinical ? "A-12345" : ""},
              {"qualification", clinical ? "BDS" : ""}});
  auto row = db.query_one("SELECT * FROM users WHERE id = ?", {id});
  db.commit();
  return {auth::user_from_row(*row), auth::make_token(id)};
}

}  // namespace vc::test
