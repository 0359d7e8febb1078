// Staff identity: the staff tables, roles, and what every staff route relies on.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/audit.h"
#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::auth {

inline constexpr const char* OWNER = "owner";
inline constexpr const char* DENTIST = "dentist";
inline constexpr const char* FRONT_DESK = "front_desk";
inline const std::vector<std::string> ALL_ROLES = {OWNER, DENTIST, FRONT_DESK};
inline const std::vector<std::string> CLINICAL_ROLES = {OWNER, DENTIST};

// A row of `users`.
struct User {
  std::string id;
  std::string clinic_id;
  std::string name;
  std::string email;
  std::string phone;
  std::string role;
  std::string registration_no;
  std::string qualification;
  std::string password_hash;
  bool active = true;
  std::optional<std::string> last_login_at;
  std::string created_at;

  core::Actor actor() const { return {clinic_id, id, role}; }
};
BOOST_DESCRIBE_STRUCT(User, (),
                      (id, clinic_id, name, email, phone, role, registration_no, qualification,
                       password_hash, active, last_login_at, created_at))

// A row of `user_security`: the second factor and the password state.
struct UserSecurity {
  std::string user_id;
  std::string clinic_id;
  std::string totp_secret;
  bool totp_enabled = false;
  std::optional<std::string> totp_confirmed_at;
  std::int64_t last_totp_counter = 0;
  std::optional<std::string> password_changed_at;
  bool must_change_password = false;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(UserSecurity, (),
                      (user_id, clinic_id, totp_secret, totp_enabled, totp_confirmed_at,
                       last_totp_counter, password_changed_at, must_change_password, created_at))

const db::Table& users_table();
const db::Table& user_security_table();
const db::Table& recovery_codes_table();

// Owner and dentist see clinical fields and records; the front desk does not.
bool can_see_clinical(const User& user);

// The caller's clinic: every query of clinic data is restricted to it.
db::Scope scope(const User& user);

// A sign-in name as stored: trimmed and lower-cased.
std::string normalise_email(std::string_view email);

// Staff are looked up by identity across every clinic: the e-mail is unique in
// the whole table, and a caller's clinic is only known once the user is.
std::optional<User> find_user(db::Unit& db, const std::string& user_id);
std::optional<User> find_user_by_email(db::Unit& db, const std::string& email);

// The second-factor and password state of a user; a user without a
// `user_security` row has the defaults.
struct Security {
  bool totp_enabled = false;
  bool must_change_password = false;
};
Security security_of(db::Unit& db, const std::string& user_id);

// The public user object of the sign-in routes and /auth/me.
boost::json::object public_user(const User& user, bool must_change_password);

}  // namespace vc::auth
