/*
 * Registers the four patient-register HTTP routes and their handlers: search, register, read one
 * and edit. Each handler takes the request context and calls the register and diary modules with
 * the context's database unit and scope. Every patient is rendered through one helper, so clinical
 * visibility follows the caller's rights and today's IST date. The two writing handlers commit the
 * unit themselves before building the response.
 */
#include "app/auth/users.h"
#include "app/core/json.h"
#include "app/diary/diary.h"
#include "app/http/router.h"
#include "app/patients/register.h"
#include "app/patients/routes.h"
#include "app/patients/schemas.h"

namespace vc::patients {

namespace json = boost::json;

namespace {

// Caps on how many recent messages and visits read_patient attaches to one patient.
constexpr int LATEST_MESSAGES = 30;
constexpr int LATEST_VISITS = 50;

// Looks up the path's patient_id in the patients table through the context; a miss becomes a 404
// with this message from find_or_404 rather than an empty result.
Patient patient_or_404(http::Context& ctx) {
  return ctx.find_or_404<Patient>(patients_table(), ctx.param("patient_id"), "Patient not found");
}

// Renders a patient with clinical fields gated by the caller's rights; passing a storage pointer
// lets list_patients place the object in its arena, while the default uses the default resource.
json::object shown(const http::Context& ctx, const Patient& p, json::storage_ptr storage = {}) {
  return patient_object(p, auth::can_see_clinical(ctx.caller()), core::today_ist(),
                        std::move(storage));
}

// limit and offset come from query values already checked by patient_search_schema, so limit lies
// in 0..200 and offset is never negative.
json::value list_patients(http::Context& ctx) {
  const auto page = search_patients(ctx.db(), ctx.scope(), ctx.query.str("q"),
                                    ctx.query.i64("limit"), ctx.query.i64("offset"));
  // A page of patients is hundreds of small allocations: taken from one
  // arena, they cost a pointer bump each and are freed together.
  const auto arena = json::make_shared_resource<json::monotonic_resource>();
  json::array items(arena);
  // Reserving the page size up front avoids regrowing the array inside the arena, where a
  // monotonic resource never reuses freed blocks.
  items.reserve(page.items.size());
  for (const auto& p : page.items) items.push_back(shown(ctx, p, arena));
  json::object out(arena);
  out["total"] = page.total;
  out["items"] = std::move(items);
  return out;
}

json::value create_patient(http::Context& ctx) {
  const auto fields = patient_fields(ctx.body);
  // Checked here as well, so a missing or empty phone yields a 422 before anything is staged.
  if (!fields.phone || fields.phone->empty())
    throw http::HttpError(422, "A mobile number is required");
  const auto made = register_patient(ctx.db(), ctx.caller(), fields, ctx.client_ip);
  // The commit comes before rendering, so a commit that throws leaves no response built.
  ctx.db().commit();
  auto out = shown(ctx, made.patient);
  // A found duplicate does not block registration; the caller gets its id and name as a warning
  // beside the new patient.
  if (made.duplicate)
    out["duplicate_warning"] =
        json::object{{"id", made.duplicate->id}, {"name", made.duplicate->name}};
  return out;
}

json::value read_patient(http::Context& ctx) {
  const auto p = patient_or_404(ctx);
  auto out = shown(ctx, p);
  json::array visits;
  // Both lists are read through the caller's scope and capped by the constants above.
  for (const auto& v : diary::latest_visits(ctx.db(), ctx.scope(), p.id, LATEST_VISITS))
    visits.push_back(diary::appointment_object(v));
  out["appointments"] = std::move(visits);
  json::array messages;
  for (const auto& m : latest_messages(ctx.db(), ctx.scope(), p.id, LATEST_MESSAGES))
    messages.push_back(
        json::object{{"id", m.str("id")},
                     {"template_slug", m.str("template_slug")},
                     {"status", m.str("status")},
                     {"queued_for", core::json_or_null(m.opt_str("queued_for"))},
                     {"marked_sent_at", core::json_or_null(m.opt_str("marked_sent_at"))}});
  out["messages"] = std::move(messages);
  return out;
}

json::value edit_patient(http::Context& ctx) {
  auto p = patient_or_404(ctx);
  // The found patient is moved into update_patient, whose returned record is what the response
  // shows; patient_fields also records which field names the body carried.
  const auto done =
      update_patient(ctx.db(), ctx.caller(), std::move(p), patient_fields(ctx.body), ctx.client_ip);
  ctx.db().commit();
  return shown(ctx, done.patient);
}

}  // namespace

// Every route needs staff access; the two writing routes set writes and a body schema,
// registration answers 201, and the read route declares no query or body schema.
void add_patient_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/patients",
              .access = http::Access::Staff,
              .query = &patient_search_schema(),
              .summary = "Search the patient register",
              .tag = "patients",
              .handler = list_patients});
  router.add({.method = "POST",
              .path = "/patients",
              .access = http::Access::Staff,
              .writes = true,
              .body = &patient_in_schema(),
              .status = 201,
              .summary = "Register a patient",
              .tag = "patients",
              .handler = create_patient});
  router.add({.method = "GET",
              .path = "/patients/{patient_id}",
              .access = http::Access::Staff,
              .summary = "A patient with their latest visits and messages",
              .tag = "patients",
              .handler = read_patient});
  router.add({.method = "PATCH",
              .path = "/patients/{patient_id}",
              .access = http::Access::Staff,
              .writes = true,
              .body = &patient_patch_schema(),
              .summary = "Edit a patient",
              .tag = "patients",
              .handler = edit_patient});
}

}  // namespace vc::patients
