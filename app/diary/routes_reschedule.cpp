#include "app/diary/diary.h"
#include "app/diary/reschedule.h"
#include "app/diary/routes.h"
#include "app/messaging/tables.h"
#include "app/patients/tables.h"

namespace vc::diary {

namespace json = boost::json;
using http::Field;

namespace {

const http::Schema& show_query() {
  static const http::Schema s{"RescheduleShowQuery", {Field::date("day")}};
  return s;
}

const http::Schema& move_query() {
  static const http::Schema s{"RescheduleQuery", {Field::datetime("starts_at").required()}};
  return s;
}

// The link carries no staff sign-in: the installation's clinic is the only
// one its token is looked up in.
db::Scope link_scope() { return db::Scope::installation(); }

// The language the link went out in: that of the latest message about the
// visit, else the patient's preference.
std::string link_language(http::Context& ctx, const Appointment& a) {
  const auto rows = db::select(ctx.db(), link_scope(), messaging::messages_table(),
                               "related_type = ? AND related_id = ?", {"appointment", a.id},
                               "ORDER BY created_at DESC, id DESC LIMIT 1");
  if (!rows.empty()) return rows.front().str("lang_used") == "hi" ? "hi" : "en";
  const auto p =
      db::select_one(ctx.db(), link_scope(), patients::patients_table(), "id = ?", {a.patient_id});
  return p && p->str("lang_pref") == "hi" ? "hi" : "en";
}

json::value show(http::Context& ctx) {
  const auto a = find_by_token(ctx.db(), link_scope(), ctx.param("token"));
  if (!a) throw http::HttpError(404, LINK_DEAD);
  const auto& s = ctx.settings();
  // The time of the visit, the clinic's hours and name, and the language to
  // open in: never who the patient is.
  json::object out{{"appointment_id", a->id},
                   {"starts_at", a->starts_at},
                   {"duration_min", a->duration_min},
                   {"open_time", s.clinic_open_time},
                   {"close_time", s.clinic_close_time},
                   {"clinic_name", s.clinic_name},
                   {"clinic_name_hi", s.clinic_name_hi},
                   {"lang", link_language(ctx, *a)}};
  // The times of one day that a chair has room for this visit, from half an
  // hour ahead: which chair, and who sits in the others, stays here.
  if (const auto day = ctx.query.opt_str("day")) {
    const auto date = *core::parse_date(*day);
    const auto soonest = core::now_ist() + std::chrono::minutes(30);
    json::array times;
    for (auto& t : free_starts(ctx.db(), link_scope(), s, date, a->length_min(), a->id, soonest))
      if (a->starts_at != *day + "T" + t + ":00") times.emplace_back(t);
    out["day"] = *day;
    out["free_times"] = std::move(times);
  }
  return out;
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
              .query = &show_query(),
              .summary = "The visit a reschedule link moves, and a day's free start times",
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
