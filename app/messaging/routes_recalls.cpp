/*
 * Registers the staff-only recall endpoints: a list, opening a recall by hand, dismissing one, and
 * linking one to the appointment that answers it. Each route points at a schema built here, and
 * the router parses the query or body against it before the handler reads `ctx.query` or
 * `ctx.body`. The handlers look up the patient or recall in the caller's scope, hand the work to
 * the recall functions, and commit the unit themselves on every write. All responses reuse
 * `recall_object`, so list and create return the same recall shape.
 */
#include "app/messaging/routes_recalls.h"

#include "app/auth/users.h"
#include "app/core/json.h"
#include "app/messaging/recalls.h"

namespace vc::messaging {

namespace json = boost::json;
using http::Field;

namespace {

const http::Schema& list_query() {
  // Built once on first call and kept for the program, so the router can keep the pointer it is
  // given. `due` defaults to true and `status` to empty, and both go straight to `list_recalls`.
  static const http::Schema s{"RecallListQuery",
                              {Field::boolean("due").def(true), Field::string("status").def("")}};
  return s;
}

const http::Schema& create_body() {
  // `patient_id` and `due_on` are required. `kind` falls back to "checkup" when the body leaves it
  // out.
  static const http::Schema s{
      "RecallIn",
      {Field::string("patient_id").required(), Field::string("kind").def("checkup"),
       Field::string("due_on").required()}};
  return s;
}

const http::Schema& dismiss_body() {
  static const http::Schema s{"RecallDismiss", {Field::string("reason").def("")}};
  return s;
}

const http::Schema& booked_query() {
  static const http::Schema s{"RecallBookedQuery", {Field::string("appointment_id").required()}};
  return s;
}

// The reason text is in the patient's preferred language, or "en" when no patient row came with
// the recall. An unset `messaged_at` becomes JSON null. The `patient` sub-object is added only
// when a patient is present, so clients must allow for it being missing.
json::object recall_object(const ListedRecall& listed) {
  const auto& r = listed.recall;
  json::object o{{"id", r.id},
                 {"patient_id", r.patient_id},
                 {"kind", r.kind},
                 {"reason", reason(r.kind, listed.patient ? listed.patient->lang_pref : "en")},
                 {"due_on", r.due_on},
                 {"status", r.status},
                 {"urgent", is_urgent(r.kind)},
                 {"source_treatment_slug", r.source_treatment_slug},
                 {"messaged_at", core::json_or_null(r.messaged_at)},
                 {"created_at", r.created_at}};
  if (listed.patient)
    o["patient"] = json::object{{"id", listed.patient->id},
                                {"name", listed.patient->name},
                                {"phone", listed.patient->phone}};
  return o;
}

// Reads `recall_id` from the path and looks it up through the context, answering 404 "Recall not
// found" when the lookup finds nothing.
Recall recall_or_404(http::Context& ctx) {
  return ctx.find_or_404<Recall>(recalls_table(), ctx.param("recall_id"), "Recall not found");
}

json::value list(http::Context& ctx) {
  const auto recalls = list_recalls(ctx.db(), ctx.scope(), ctx.query.flag("due"),
                                    ctx.query.str("status"), core::today_ist());
  json::array items;
  // Counts urgent kinds over every returned item, not per page. For example, five recalls of which
  // two have an urgent kind give "urgent": 2.
  std::int64_t urgent = 0;
  for (const auto& r : recalls) {
    items.push_back(recall_object(r));
    if (is_urgent(r.recall.kind)) ++urgent;
  }
  return json::object{{"items", std::move(items)}, {"urgent", urgent}};
}

json::value create(http::Context& ctx) {
  const auto patient = ctx.find_or_404<patients::Patient>(
      patients::patients_table(), ctx.body.str("patient_id"), "Patient not found");
  // The date is checked after the patient lookup and before any write. So a missing patient gives
  // 404, a bad date gives 422, and neither leaves a row staged.
  const auto due_on = core::parse_date(ctx.body.str("due_on"));
  if (!due_on) throw http::HttpError(422, "due_on must be YYYY-MM-DD");
  const auto made =
      create_recall(ctx.db(), ctx.caller(), patient, ctx.body.str("kind"), *due_on, ctx.client_ip);
  // The commit comes before the response, so the 201 is only sent for a stored recall.
  ctx.db().commit();
  return recall_object(made);
}

json::value dismiss(http::Context& ctx) {
  const auto r = recall_or_404(ctx);
  dismiss_recall(ctx.db(), ctx.caller(), r, ctx.body.str("reason"), ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}};
}

json::value booked(http::Context& ctx) {
  const auto r = recall_or_404(ctx);
  mark_booked(ctx.db(), ctx.caller(), r, ctx.query.str("appointment_id"), ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}};
}

}  // namespace

// The dismiss route takes its reason in the body, while the booked route takes `appointment_id` as
// a query parameter. Only create declares status 201; the others keep the router's default.
void add_recall_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/recalls",
              .access = http::Access::Staff,
              .query = &list_query(),
              .summary = "Recalls to act on, urgent kinds first",
              .tag = "recalls",
              .handler = list});
  router.add({.method = "POST",
              .path = "/recalls",
              .access = http::Access::Staff,
              .writes = true,
              .body = &create_body(),
              .status = 201,
              .summary = "Open a recall by hand",
              .tag = "recalls",
              .handler = create});
  router.add({.method = "POST",
              .path = "/recalls/{recall_id}/dismiss",
              .access = http::Access::Staff,
              .writes = true,
              .body = &dismiss_body(),
              .summary = "Dismiss a recall",
              .tag = "recalls",
              .handler = dismiss});
  router.add({.method = "POST",
              .path = "/recalls/{recall_id}/booked",
              .access = http::Access::Staff,
              .writes = true,
              .query = &booked_query(),
              .summary = "Link the appointment that answers a recall",
              .tag = "recalls",
              .handler = booked});
}

}  // namespace vc::messaging
