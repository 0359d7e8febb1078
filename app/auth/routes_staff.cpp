// The owner's staff accounts. A temporary password is answered once and never
// stored, logged or shown again.
#include "app/auth/passwords.h"
#include "app/auth/routes.h"
#include "app/auth/second_factor.h"
#include "app/auth/staff.h"
#include "app/core/text.h"

namespace vc::auth {

namespace json = boost::json;
using http::Field;
using http::FieldCheck;

namespace {

std::string joined_roles() {
  std::string out;
  // Joins ROLES with ", ", so a list {a, b, c} reads "a, b, c".
  for (const auto& r : ROLES) out += (out.empty() ? "" : ", ") + r;
  return out;
}

// Trims the name, checks 2 to 120 characters, and writes the trimmed name back into the body, so
// handlers read it trimmed.
const FieldCheck NAME_CHECK = [](json::value& v) -> std::optional<std::string> {
  const auto name = std::string(core::trim(v.as_string()));
  const auto n = core::utf8_length(name);
  if (n < 2) return std::string("String should have at least 2 characters");
  if (n > 120) return std::string("String should have at most 120 characters");
  v = json::string(name);
  return std::nullopt;
};

const FieldCheck EMAIL_CHECK = [](json::value& v) -> std::optional<std::string> {
  const auto email = normalise_email(v.as_string());
  const auto n = core::utf8_length(email);
  if (n < 5) return std::string("String should have at least 5 characters");
  if (n > 160) return std::string("String should have at most 160 characters");
  const auto at = email.rfind('@');
  if (at == std::string::npos || email.find('.', at) == std::string::npos)
    return std::string("That does not look like an email address");
  v = json::string(email);
  return std::nullopt;
};

const FieldCheck ROLE_CHECK = [](json::value& v) -> std::optional<std::string> {
  // An exact match against ROLES, case included.
  if (std::find(ROLES.begin(), ROLES.end(), std::string(v.as_string())) == ROLES.end())
    return "Role must be one of: " + joined_roles();
  return std::nullopt;
};

const http::Schema& staff_in() {
  static const http::Schema s{
      "StaffIn",
      {Field::string("name").required().with_check(NAME_CHECK),
       Field::string("email").required().with_check(EMAIL_CHECK),
       Field::string("role").def(DENTIST).with_check(ROLE_CHECK), Field::string("phone").def(""),
       Field::string("qualification").def(""), Field::string("registration_no").def("")}};
  return s;
}

// Every field is nullable; the handler builds the patch from which fields were sent.
const http::Schema& staff_patch() {
  static const http::Schema s{
      "StaffPatch",
      {Field::string("name").nullable().with_check(NAME_CHECK),
       Field::string("role").nullable().with_check(ROLE_CHECK), Field::string("phone").nullable(),
       Field::string("qualification").nullable(), Field::string("registration_no").nullable(),
       Field::boolean("active").nullable()}};
  return s;
}

// Hashes a fresh temporary password on the hashing pool, then runs `next`
// with it and its hash; the writer is taken only then.
void with_temporary_password(
    http::Context& ctx, std::function<json::object(http::Context&, const std::string& hash)> next) {
  // The password is made on the request thread and only hashed on the pool. next runs in the
  // continuation with the hash.
  auto password = new_temporary_password();
  ctx.offload(
      bcrypt_pool(), [password]() -> json::value { return json::string(hash_password(password)); },
      [password, next = std::move(next)](http::Context& later, json::value hash) -> json::value {
        auto out = next(later, std::string(hash.as_string()));
        // Added after next returns, so create_staff and reset_staff_password see only the hash.
        out["temporary_password"] = password;
        return out;
      });
}

json::value list(http::Context& ctx) {
  json::array items;
  // Each member goes into the list, and the valid roles are answered next to them.
  for (const auto& m : list_staff(ctx.db(), ctx.caller())) items.push_back(m.to_json());
  json::array roles;
  for (const auto& r : ROLES) roles.emplace_back(r);
  return json::object{{"items", std::move(items)}, {"roles", std::move(roles)}};
}

json::value create(http::Context& ctx) {
  with_temporary_password(ctx, [](http::Context& later, const std::string& hash) {
    const auto& b = later.body;
    // Read from the later context's body, where the field checks have already trimmed and
    // normalised the values.
    const NewStaff fields{b.str("name"),  b.str("email"),         b.str("role"),
                          b.str("phone"), b.str("qualification"), b.str("registration_no")};
    const auto made = create_staff(later.db(), later.caller(), fields, hash, later.client_ip);
    later.db().commit();
    return made.to_json();
  });
  return nullptr;
}

json::value update(http::Context& ctx) {
  StaffPatch patch;
  const auto& b = ctx.body;
  for (const char* name : {"name", "role", "phone", "qualification", "registration_no", "active"})
    if (b.sent(name)) patch.present.emplace_back(name);
  patch.name = b.opt_str("name");
  patch.role = b.opt_str("role");
  patch.phone = b.opt_str("phone");
  patch.qualification = b.opt_str("qualification");
  patch.registration_no = b.opt_str("registration_no");
  // active is set only when the body has it; otherwise the patch keeps its default.
  if (b.has("active")) patch.active = b.flag("active");
  const auto done =
      update_staff(ctx.db(), ctx.caller(), ctx.param("user_id"), patch, ctx.client_ip);
  ctx.db().commit();
  return done.to_json();
}

json::value reset_password(http::Context& ctx) {
  with_temporary_password(ctx, [](http::Context& later, const std::string& hash) {
    // still_on is answered so the owner sees whether the second factor is still on after the
    // reset.
    const bool still_on = reset_staff_password(later.db(), later.caller(), later.param("user_id"),
                                               hash, later.client_ip);
    later.db().commit();
    return json::object{{"two_factor_still_on", still_on}};
  });
  return nullptr;
}

json::value clear_2fa(http::Context& ctx) {
  // Runs without the hashing pool, since no password is involved.
  clear_staff_second_factor(ctx.db(), ctx.caller(), ctx.param("user_id"), ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}};
}

}  // namespace

void add_staff_routes(http::Router& router) {
  // Every route here is Owner, so authorize lets only the OWNER role through.
  router.add({.method = "GET",
              .path = "/staff",
              .access = http::Access::Owner,
              .summary = "Every staff account of the clinic",
              .tag = "staff",
              .handler = list});
  // Answers 201, with the temporary password in the body once.
  router.add({.method = "POST",
              .path = "/staff",
              .access = http::Access::Owner,
              .writes = true,
              .body = &staff_in(),
              .status = 201,
              .summary = "Add a staff account; answers its temporary password once",
              .tag = "staff",
              .handler = create});
  router.add({.method = "PATCH",
              .path = "/staff/{user_id}",
              .access = http::Access::Owner,
              .writes = true,
              .body = &staff_patch(),
              .summary = "Change a staff account's details, role or active state",
              .tag = "staff",
              .handler = update});
  router.add({.method = "POST",
              .path = "/staff/{user_id}/reset-password",
              .access = http::Access::Owner,
              .writes = true,
              .summary = "Issue a fresh temporary password",
              .tag = "staff",
              .handler = reset_password});
  router.add({.method = "POST",
              .path = "/staff/{user_id}/clear-2fa",
              .access = http::Access::Owner,
              .writes = true,
              .summary = "Clear a staff member's second factor (lost phone and codes)",
              .tag = "staff",
              .handler = clear_2fa});
}

}  // namespace vc::auth
