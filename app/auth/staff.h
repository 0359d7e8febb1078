// The clinic's staff accounts, managed by an owner: creation with a temporary
// password, changes of role and state, password resets and clearing a lost
// second factor. Every guard here prevents a lock-out that would otherwise
// need direct database work to undo.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/core/store.h"

namespace vc::auth {

// In the order the console offers them.
inline const std::vector<std::string> ROLES = {OWNER, DENTIST, FRONT_DESK};

inline constexpr const char* NO_SUCH_ACCOUNT = "No such account";
inline constexpr const char* REGISTRATION_REQUIRED =
    "A dental council registration number is required for anyone who prescribes — it is printed "
    "on every prescription they sign.";
inline constexpr const char* CANNOT_DEACTIVATE_SELF =
    "You cannot deactivate your own account — you would be locked out.";
inline constexpr const char* LAST_OWNER_DEACTIVATE =
    "This is the last active owner. Make someone else an owner first, or the clinic has nobody "
    "who can manage accounts.";
inline constexpr const char* CANNOT_DEMOTE_SELF =
    "You cannot change your own role away from owner.";
inline constexpr const char* LAST_OWNER_DEMOTE = "This is the last active owner.";
inline constexpr const char* CLEAR_OWN_2FA =
    "Turn your own two-factor off from Security, where it asks for your password.";
inline constexpr const char* NO_SECOND_FACTOR = "That account has no second factor";

// An account as the staff routes show it.
struct StaffMember {
  User user;
  bool two_factor = false;
  bool must_change_password = false;

  boost::json::object to_json() const;
};

// Every account of the owner's clinic, active ones first, then by name.
std::vector<StaffMember> list_staff(db::Unit& db, const User& owner);
// The owner's clinic's account, or 404.
StaffMember staff_member(db::Unit& db, const User& owner, const std::string& user_id);

struct NewStaff {
  std::string name, email, role, phone, qualification, registration_no;
};
// Creates an active account holding `password_hash` (of a temporary password)
// with a forced password change.
StaffMember create_staff(db::Unit& db, const User& owner, const NewStaff& fields,
                         const std::string& password_hash, const std::string& ip);

// Only the fields present count; a null is the same as absent.
struct StaffPatch {
  std::optional<std::string> name, role, phone, qualification, registration_no;
  std::optional<bool> active;
  std::vector<std::string> present;  // field names sent, null or not
};
StaffMember update_staff(db::Unit& db, const User& owner, const std::string& user_id,
                         const StaffPatch& patch, const std::string& ip);

// Stores a new temporary password's hash and forces a change; the second
// factor is left as it is. Answers whether it is on.
bool reset_staff_password(db::Unit& db, const User& owner, const std::string& user_id,
                          const std::string& password_hash, const std::string& ip);

void clear_staff_second_factor(db::Unit& db, const User& owner, const std::string& user_id,
                               const std::string& ip);

}  // namespace vc::auth
