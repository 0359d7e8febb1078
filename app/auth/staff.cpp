/*
 * Lets an owner manage a clinic's staff accounts: listing, reading, creating, updating, password
 * resets and clearing another member's second factor. Reads go through STAFF_QUERY, which joins
 * each user to its security row so the two-factor and forced-change flags travel with the account.
 * Lookups are limited to the owner's clinic, and writes re-read the account through staff_member,
 * so callers get the stored state back. Rules guarding owners and the registration number of
 * clinical roles are checked before anything is written.
 */
#include "app/auth/staff.h"

#include <algorithm>

#include "app/auth/security.h"
#include "app/core/audit.h"
#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/core/text.h"

namespace vc::auth {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.staff"); }

bool clinical(const std::string& role) {
  // True when role is one of CLINICAL_ROLES.
  return std::find(CLINICAL_ROLES.begin(), CLINICAL_ROLES.end(), role) != CLINICAL_ROLES.end();
}

void check_registration(const std::string& role, std::string_view registration_no) {
  // A blank or whitespace-only number counts as missing for clinical roles; other roles may leave
  // it empty.
  if (clinical(role) && core::trim(registration_no).empty())
    throw core::Refusal(422, REGISTRATION_REQUIRED);
}

// Owners who can still manage accounts, leaving `except` out.
bool another_active_owner(db::Unit& db, const User& owner, const std::string& except) {
  // Limited to the owner's clinic; an inactive owner does not count.
  return db::select_one(db, scope(owner), users_table(), "role = ? AND active = ? AND id <> ?",
                        {std::string(OWNER), db::val(true), except})
      .has_value();
}

// The LEFT JOIN keeps accounts that have no security row, with their flag columns NULL.
constexpr const char* STAFF_QUERY =
    "SELECT users.*, user_security.totp_enabled AS sec_totp, "
    "user_security.must_change_password AS sec_must_change FROM users "
    "LEFT JOIN user_security ON user_security.user_id = users.id WHERE users.clinic_id = ?";

StaffMember member_of(const db::Row& row) {
  StaffMember m{db::from_row<User>(row)};
  // A NULL from the join reads as false.
  m.two_factor = !row.is_null("sec_totp") && row.flag("sec_totp");
  m.must_change_password = !row.is_null("sec_must_change") && row.flag("sec_must_change");
  return m;
}

std::string trimmed(const std::string& s) { return std::string(core::trim(s)); }

}  // namespace

json::object StaffMember::to_json() const {
  // An empty creation time is sent as JSON null.
  return {
      {"id", user.id},
      {"name", user.name},
      {"email", user.email},
      {"role", user.role},
      {"phone", user.phone},
      {"qualification", user.qualification},
      {"registration_no", user.registration_no},
      {"active", user.active},
      {"last_login_at", core::json_or_null(user.last_login_at)},
      {"created_at", user.created_at.empty() ? json::value(nullptr) : json::value(user.created_at)},
      {"two_factor", two_factor},
      {"must_change_password", must_change_password}};
}

std::vector<StaffMember> list_staff(db::Unit& db, const User& owner) {
  std::vector<StaffMember> out;
  // Active accounts come first, then by name, with id breaking ties so the order is stable.
  for (const auto& row : db.query(std::string(STAFF_QUERY) + " ORDER BY users.active DESC, "
                                                             "users.name, users.id",
                                  {owner.clinic_id}))
    out.push_back(member_of(row));
  return out;
}

StaffMember staff_member(db::Unit& db, const User& owner, const std::string& user_id) {
  const auto row =
      db.query_one(std::string(STAFF_QUERY) + " AND users.id = ?", {owner.clinic_id, user_id});
  // An id from another clinic is refused the same way as an unknown one.
  if (!row) throw core::Refusal(404, NO_SUCH_ACCOUNT);
  return member_of(*row);
}

// The email check spans every clinic, and the message says whether the existing account is
// deactivated.
StaffMember create_staff(db::Unit& db, const User& owner, const NewStaff& fields,
                         const std::string& password_hash, const std::string& ip) {
  // Sign-in names are unique across the whole table, whatever the clinic.
  if (const auto taken = find_user_by_email(db, fields.email))
    throw core::Refusal(409, fields.email + " already has an account" +
                                 (taken->active ? "" : " (deactivated — reactivate it instead)"));
  check_registration(fields.role, fields.registration_no);
  // The email is stored as given, while the free-text fields are trimmed.
  const auto id = db::insert(db, scope(owner), users_table(),
                             {{"name", trimmed(fields.name)},
                              {"email", fields.email},
                              {"role", fields.role},
                              {"phone", trimmed(fields.phone)},
                              {"qualification", trimmed(fields.qualification)},
                              {"registration_no", trimmed(fields.registration_no)},
                              {"password_hash", password_hash},
                              {"active", db::val(true)}});
  // A new account must change its password at its first sign-in.
  db::insert(db, scope(owner), user_security_table(),
             {{"user_id", id}, {"must_change_password", db::val(true)}});
  logger()->info("staff account created: {} ({}) by {}", id, fields.role, owner.id);
  core::audit(db, owner.actor(), "staff.create", "user", id, {{"role", fields.role}}, ip);
  return staff_member(db, owner, id);
}

StaffMember update_staff(db::Unit& db, const User& owner, const std::string& user_id,
                         const StaffPatch& patch, const std::string& ip) {
  const auto current = staff_member(db, owner, user_id).user;
  const bool self = current.id == owner.id;
  // Comparing the optional with false is true only when the patch carries false; an absent field
  // leaves the account's state alone.
  if (patch.active == false) {
    if (self) throw core::Refusal(409, CANNOT_DEACTIVATE_SELF);
    if (current.role == OWNER && !another_active_owner(db, owner, current.id))
      throw core::Refusal(409, LAST_OWNER_DEACTIVATE);
  }
  // Only a change away from the owner role is guarded; promoting someone to owner passes.
  if (patch.role && *patch.role != current.role && current.role == OWNER) {
    if (self) throw core::Refusal(409, CANNOT_DEMOTE_SELF);
    if (!another_active_owner(db, owner, current.id)) throw core::Refusal(409, LAST_OWNER_DEMOTE);
  }
  const bool active = patch.active.value_or(current.active);
  const auto role = patch.role.value_or(current.role);
  // Checked against the values the account will have after the patch, and only if it stays active,
  // so a deactivated clinician needs no number.
  if (active) check_registration(role, patch.registration_no.value_or(current.registration_no));

  db::Values values;
  const auto text = [&](const char* column, const std::optional<std::string>& v) {
    if (v) values.emplace_back(column, trimmed(*v));
  };
  text("name", patch.name);
  text("role", patch.role);
  text("phone", patch.phone);
  text("qualification", patch.qualification);
  text("registration_no", patch.registration_no);
  if (patch.active) values.emplace_back("active", db::val(*patch.active));
  // Only supplied fields are written; an empty patch writes nothing but is still audited.
  if (!values.empty()) db::update(db, scope(owner), users_table(), "id", current.id, values);

  // Field names are sorted so the audit entry lists them in a fixed order.
  auto fields = patch.present;
  std::sort(fields.begin(), fields.end());
  json::array names;
  for (const auto& f : fields) names.emplace_back(f);
  core::audit(db, owner.actor(), "staff.update", "user", current.id,
              {{"fields", std::move(names)}, {"role", role}, {"active", active}}, ip);
  return staff_member(db, owner, current.id);
}

bool reset_staff_password(db::Unit& db, const User& owner, const std::string& user_id,
                          const std::string& password_hash, const std::string& ip) {
  const auto member = staff_member(db, owner, user_id);
  db::update(db, scope(owner), users_table(), "id", member.user.id,
             {{"password_hash", password_hash}});
  // The row is made first so that the forced-change flag has a row to land on.
  ensure_security_row(db, member.user);
  db::update(db, scope(owner), user_security_table(), "user_id", member.user.id,
             {{"must_change_password", db::val(true)}});
  logger()->warn("password reset for {} by {}", member.user.id, owner.id);
  core::audit(db, owner.actor(), "staff.password_reset", "user", member.user.id, {}, ip);
  // The answer is the second-factor state read before the reset; the reset leaves that factor as
  // it was.
  return member.two_factor;
}

void clear_staff_second_factor(db::Unit& db, const User& owner, const std::string& user_id,
                               const std::string& ip) {
  const auto member = staff_member(db, owner, user_id);
  // An owner cannot clear their own factor through this call.
  if (member.user.id == owner.id) throw core::Refusal(409, CLEAR_OWN_2FA);
  // Refused when nothing is enrolled, so each successful call clears an active factor.
  if (!member.two_factor) throw core::Refusal(409, NO_SECOND_FACTOR);
  clear_second_factor(db, member.user);
  logger()->warn("2FA cleared for {} by owner {}", member.user.id, owner.id);
  core::audit(db, owner.actor(), "staff.2fa_cleared", "user", member.user.id, {}, ip);
}

}  // namespace vc::auth
