/*
 * Defines the three staff tables (accounts, second-factor and password state, recovery codes) and
 * the small reads every staff route uses: lookup by id or e-mail, security flags, the clinic scope
 * and the public user object. Each table description is a function-local static, built once on
 * first use and returned by reference.
 */
#include "app/auth/users.h"

#include "app/core/record.h"
#include "app/core/text.h"

#include <algorithm>

namespace vc::auth {

using namespace db;

const Table& users_table() {
  // Ids get the USR prefix; role defaults to owner and active to true when a row omits them.
  static const Table t{
      .name = "users",
      .id_prefix = "USR",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("name").not_null(), col::str("email").not_null(),
                  col::str("phone").def(""), col::str("role").def(OWNER),
                  col::str("registration_no").def(""), col::str("qualification").def(""),
                  col::str("password_hash").def(""), col::boolean("active").def(val(true)),
                  col::datetime("last_login_at"), col::datetime("created_at").now()},
      // One unique index both enforces and serves the sign-in lookup.
      .indexes = {{"ix_users_email", {"email"}, true, ""}},
      .record = describe_record<User>("User")};
  return t;
}

// Keyed by user_id alone, so each user has at most one security row.
const Table& user_security_table() {
  static const Table t{
      .name = "user_security",
      .columns = {col::str("user_id").primary(), col::str("clinic_id").def("").indexed(),
                  col::str("totp_secret").def(""),
                  col::boolean("totp_enabled").def(val(false)).indexed(),
                  col::datetime("totp_confirmed_at"), col::integer("last_totp_counter").def(val(0)),
                  col::datetime("password_changed_at"),
                  col::boolean("must_change_password").def(val(false)),
                  col::datetime("created_at").now()},
      .record = describe_record<UserSecurity>("UserSecurity")};
  return t;
}

// A user can have many codes; the index on user_id and used_at serves finding a user's unused
// ones.
const Table& recovery_codes_table() {
  static const Table t{
      .name = "recovery_codes",
      .id_prefix = "RCV",
      .id_length = 8,
      .columns = {col::str("id").primary(), col::str("user_id").not_null().indexed(),
                  col::str("clinic_id").def("").indexed(), col::str("code_hash").not_null(),
                  col::datetime("used_at"), col::str("used_ip").def(""),
                  col::datetime("created_at").now()},
      .indexes = {{"ix_recovery_user_used", {"user_id", "used_at"}, false, ""}}};
  return t;
}

bool can_see_clinical(const User& user) {
  // Exact string match, so a role spelled in another case is not clinical.
  return std::find(CLINICAL_ROLES.begin(), CLINICAL_ROLES.end(), user.role) != CLINICAL_ROLES.end();
}

Scope scope(const User& user) { return Scope(user.clinic_id); }

// Trims the ends and lower-cases ASCII letters only; other characters are kept as they are.
std::string normalise_email(std::string_view email) { return core::ascii_lower(core::trim(email)); }

std::optional<User> find_user(Unit& db, const std::string& user_id) {
  auto row = db.query_one("SELECT * FROM users WHERE id = ?", {user_id});
  if (!row) return std::nullopt;
  return from_row<User>(*row);
}

// The comparison is exact, so pass the address through normalise_email first, as the stored ones
// are.
std::optional<User> find_user_by_email(Unit& db, const std::string& email) {
  auto row = db.query_one("SELECT * FROM users WHERE email = ?", {email});
  if (!row) return std::nullopt;
  return from_row<User>(*row);
}

Security security_of(Unit& db, const std::string& user_id) {
  // Keyed by the user alone: a row left with an empty clinic_id must still
  // force its password change.
  auto row = db.query_one(
      "SELECT totp_enabled, must_change_password FROM user_security WHERE user_id = ?", {user_id});
  // No security row: both flags false.
  if (!row) return {};
  return {row->flag("totp_enabled"), row->flag("must_change_password")};
}

// Leaves out password_hash, phone, active and last_login_at; must_change_password comes from the
// caller, not the User.
boost::json::object public_user(const User& user, bool must_change_password) {
  return {{"id", user.id},
          {"name", user.name},
          {"email", user.email},
          {"role", user.role},
          {"clinic_id", user.clinic_id},
          {"qualification", user.qualification},
          {"registration_no", user.registration_no},
          {"must_change_password", must_change_password}};
}

}  // namespace vc::auth
