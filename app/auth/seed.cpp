/*
 * Inserts the clinic row and, when no account exists yet, an owner account, both from the settings
 * snapshot. Each step returns early when its row or any account already exists, so running it
 * again changes nothing.
 */
#include "app/auth/seed.h"

#include "app/auth/passwords.h"
#include "app/auth/users.h"
#include "app/core/audit.h"
#include "app/core/ids.h"
#include "app/core/log.h"
#include "app/core/settings.h"

namespace vc::auth {

namespace {
std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.seed"); }
}  // namespace

void seed_clinic(db::Unit& db) {
  // Holding the snapshot keeps the settings alive while s refers into them.
  const auto snapshot = core::settings();
  const auto& s = *snapshot;
  if (db.query_one("SELECT id FROM clinics WHERE id = ?", {s.clinic_id})) return;
  // Inserted globally, without a clinic scope.
  db::insert_global(db, core::clinics_table(),
                    {{"id", s.clinic_id},
                     {"name", s.clinic_name},
                     {"legal_name", s.clinic_legal_name},
                     {"address", s.clinic_address},
                     {"phone", s.clinic_phone},
                     {"whatsapp", s.clinic_whatsapp},
                     {"timezone", s.clinic_timezone},
                     {"open_time", s.clinic_open_time},
                     {"close_time", s.clinic_close_time},
                     {"chairs", db::val(static_cast<std::int64_t>(s.clinic_chairs))},
                     {"rate_list_version", s.rate_list_version}});
  logger()->info("seeded clinic {}", s.clinic_id);
}

void seed_owner(db::Unit& db) {
  const auto snapshot = core::settings();
  const auto& s = *snapshot;
  // Any account at all, of any clinic, means the installation has its people.
  if (db.query_one("SELECT id FROM users LIMIT 1")) return;
  // The desktop edition makes its owner in the setup wizard.
  if (s.desktop) return;
  // An account of any clinic, or a desktop install, has already returned above. Only the prod
  // environment refuses the placeholder password; other environments seed an owner with it.
  if (s.env == "prod" && s.admin_password == core::PLACEHOLDER_ADMIN_PASSWORD)
    throw SeedError(PLACEHOLDER_OWNER_REFUSAL);
  // No security row is made here, so security_row answers defaults for this owner until one is
  // written.
  db::insert(db, db::Scope::installation(), users_table(),
             {{"name", s.admin_name},
              {"email", normalise_email(s.admin_email)},
              {"role", OWNER},
              {"password_hash", hash_password(s.admin_password)},
              {"qualification", "BDS"},
              {"registration_no", "00001"}});
  logger()->info("seeded owner {}", s.admin_email);
}

}  // namespace vc::auth
