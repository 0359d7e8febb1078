// Staff identity: the staff tables, roles, and what every staff route relies on.
#pragma once

#include <optional>
#include <string>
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

const db::Table& users_table();
const db::Table& user_security_table();
const db::Table& recovery_codes_table();

User user_from_row(const db::Row& row);

// Owner and dentist see clinical fields and records; the front desk does not.
bool can_see_clinical(const User& user);

// The caller's clinic: every query of clinic data is restricted to it.
db::Scope scope(const User& user);

}  // namespace vc::auth
