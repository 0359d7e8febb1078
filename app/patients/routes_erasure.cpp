/*
 * Registers the owner-only erasure routes: a preview of what erasure would do, anonymising,
 * deleting a record and voiding a visit. Each handler finds its patient or appointment with
 * find_or_404, so a missing one gives a 404. It then calls the matching erasure function, which
 * stages the changes and the audit row, and commits only once that call returns.
 */
#include "app/http/router.h"
#include "app/patients/erasure.h"
#include "app/patients/routes.h"

namespace vc::patients {

namespace json = boost::json;
using http::Field;

namespace {

const http::Schema& anonymise_body() {
  static const http::Schema s{
      "AnonymiseIn",
      {Field::string("reason").required().min_length(1).max_length(300),
       Field::string("confirm_name").required().min_length(1).max_length(120)}};
  return s;
}

// DELETE takes its reason and confirmation from the query. Both default to "", so a request
// without them still reaches hard_delete with empty strings, and no length limits apply here,
// unlike the POST bodies.
const http::Schema& delete_query() {
  static const http::Schema s{
      "PatientDeleteQuery",
      {Field::string("reason").def(""), Field::string("confirm_name").def("")}};
  return s;
}

const http::Schema& void_body() {
  static const http::Schema s{"VoidVisitIn",
                              {Field::string("reason").required().min_length(1).max_length(300)}};
  return s;
}

Patient patient_or_404(http::Context& ctx) {
  return ctx.find_or_404<Patient>(patients_table(), ctx.param("patient_id"), "Patient not found");
}

json::value check(http::Context& ctx) {
  return erasure_check(ctx.db(), ctx.scope(), patient_or_404(ctx));
}

json::value anonymise_route(http::Context& ctx) {
  auto p = patient_or_404(ctx);
  // The id is copied first because `p` is moved into anonymise and cannot be read afterwards.
  const auto id = p.id;
  const auto at = anonymise(ctx.db(), ctx.caller(), ctx.settings(), std::move(p),
                            ctx.body.str("reason"), ctx.body.str("confirm_name"), ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}, {"patient_id", id}, {"anonymised_at", at}};
}

json::value delete_route(http::Context& ctx) {
  // Passed by const reference, so p.id is still usable for the answer after the delete.
  const auto p = patient_or_404(ctx);
  hard_delete(ctx.db(), ctx.caller(), p, ctx.query.str("reason"), ctx.query.str("confirm_name"),
              ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}, {"deleted", p.id}};
}

json::value void_route(http::Context& ctx) {
  auto visit = ctx.find_or_404<diary::Appointment>(
      diary::appointments_table(), ctx.param("appointment_id"), "Appointment not found");
  const auto done =
      void_visit(ctx.db(), ctx.caller(), std::move(visit), ctx.body.str("reason"), ctx.client_ip);
  ctx.db().commit();
  // The status comes from the appointment void_visit returns, so it shows the visit as voided.
  return json::object{{"ok", true}, {"id", done.id}, {"status", done.status}};
}

}  // namespace

// All four routes require the Owner role. The check is a read and is not marked as writing.
void add_erasure_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/patients/{patient_id}/erasure-check",
              .access = http::Access::Owner,
              .summary = "What anonymising or deleting would do to a patient's record",
              .tag = "erasure",
              .handler = check});
  router.add({.method = "POST",
              .path = "/patients/{patient_id}/anonymise",
              .access = http::Access::Owner,
              .writes = true,
              .body = &anonymise_body(),
              .summary = "Erase a patient's identity, keeping the clinical and financial record",
              .tag = "erasure",
              .handler = anonymise_route});
  router.add({.method = "DELETE",
              .path = "/patients/{patient_id}",
              .access = http::Access::Owner,
              .writes = true,
              .query = &delete_query(),
              .summary = "Delete a patient record made in error (nothing may be attached)",
              .tag = "erasure",
              .handler = delete_route});
  router.add({.method = "POST",
              .path = "/appointments/{appointment_id}/void",
              .access = http::Access::Owner,
              .writes = true,
              .body = &void_body(),
              .summary = "Void a visit with a reason; it stays in the diary struck through",
              .tag = "erasure",
              .handler = void_route});
}

}  // namespace vc::patients
