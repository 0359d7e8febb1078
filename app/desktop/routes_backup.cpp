/*
 * Registers the backup routes: an owner-only immediate backup, the cloud account's backup list and
 * a restore that replaces the local database, the latter two also open before setup. Restore needs
 * a stored device token and a non-blank backup id, and hands the store to backup::restore. It then
 * runs the caller's after_restore hook, reapplies the profile and reports whether the restored
 * data has finished setup.
 */
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/desktop/backup.h"
#include "app/desktop/cloud.h"
#include "app/desktop/profile.h"
#include "app/desktop/routes.h"
#include "app/desktop/state_file.h"

namespace vc::desktop {

namespace json = boost::json;
using http::Field;

namespace {

const http::Schema& restore_body() {
  static const http::Schema s{"RestoreIn", {Field::string("backup_id").def("")}};
  return s;
}

json::value backup_now(http::Context&) { return backup::run(true); }

json::value list_backups(http::Context&) { return cloud::call("GET", "/pms/backups"); }

}  // namespace

void add_backup_routes(http::Router& router, std::function<void(db::Store&)> after_restore) {
  // Lets desktop_state report backup::status under the backup key.
  set_state_section("backup", [](http::Context&) -> json::value { return backup::status(); });
  const auto add = [&](http::Route r, void (*rule)(http::Context&)) {
    r.access = http::Access::Public;
    r.check = rule;
    r.tag = "desktop";
    router.add(std::move(r));
  };
  add({.method = "POST",
       .path = "/desktop/backup/now",
       .summary = "Back the database up to the cloud account now",
       .handler = backup_now},
      owner);
  add({.method = "GET",
       .path = "/desktop/backups",
       .summary = "The cloud account's backups",
       .handler = list_backups},
      owner_or_setup);
  add({.method = "POST",
       .path = "/desktop/restore",
       .writes = true,
       .body = &restore_body(),
       .summary = "Replace the local database with a backup",
       .handler = [after_restore](http::Context& ctx) -> json::value {
         // The cloud credential lives in the state file, not the database; without a non-empty
         // string token the restore gets 409.
         const auto token = state::get("device_token");
         if (!token.is_string() || token.as_string().empty())
           throw http::HttpError(409, backup::NOT_CONNECTED);
         // An id of only spaces trims to empty and gets 422 before the store is touched.
         const auto id = std::string(core::trim(ctx.body.str("backup_id")));
         if (id.empty()) throw http::HttpError(422, backup::CHOOSE_A_BACKUP);
         // The request holds no connection of its own: the store is
         // closed around the swap and this request must not keep it open.
         const auto restored = backup::restore(ctx.store(), id);
         if (after_restore) after_restore(ctx.store());
         profile::apply(ctx.store());
         bool complete;
         {
           // Read from the restored data in its own unit, closed by the block before the answer is
           // built.
           db::Unit read(ctx.store(), db::Mode::Read);
           complete = profile::is_setup_complete(read);
         }
         return json::object{{"ok", true},
                             {"setup_complete", complete},
                             {"kept", restored.kept.filename().string()}};
       }},
      owner_or_setup);
}

}  // namespace vc::desktop
