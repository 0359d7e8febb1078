#include "app/diary/diary.h"
#include "app/diary/reschedule.h"
#include "app/diary/routes.h"

namespace vc::diary {

namespace json = boost::json;
using http::Field;

namespace {

const http::Schema& move_query() {
  static const http::Schema s{"RescheduleQuery", {Field::datetime("starts_at").required()}};
  return s;
}

// The link carries no staff sign-in: the installation's clinic is the only
// one its token is looked up in.
db::Scope link_scope() { return db::Scope::installation(); }

json::value show(http::Context& ctx) {
  const auto a = find_by_token(ctx.db(), link_scope(), ctx.param("token"));
  if (!a) throw http::HttpError(404, LINK_DEAD);
  // The time of the visit and the clinic's hours only: never who the patient is.
  return json::object{{"appointment_id", a->id},
                      {"starts_at", a->starts_at},
                      {"duration_min", a->duration_min},
                      {"open_time", ctx.settings().clinic_open_time},
                      {"close_time", ctx.settings().clinic_close_time}};
}

json::value move(http::Context& ctx) {
  const auto a = reschedule(ctx.db(), link_scope(), ctx.settings(), ctx.param("token"),
                            *core::parse_datetime(ctx.query.str("starts_at")));
  ctx.db().commit();
  return json::object{{"ok", true}, {"appointment_id", a.id}, {"starts_at", a.starts_at}};
}

}  // namespace

void add_reschedule_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/public/reschedule/{token}",
              .access = http::Access::Public,
              .summary = "The visit a reschedule link moves",
              .tag = "public",
              .handler = show});
  router.add({.method = "POST",
              .path = "/public/reschedule/{token}",
              .access = http::Access::Public,
              .writes = true,
              .query = &move_query(),
              .summary = "Move a visit through its single-use link",
              .tag = "public",
              .handler = move});
}

}  // namespace vc::diary
