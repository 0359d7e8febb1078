/*
 * HTTP handlers for consents, registered by add_consent_routes. Staff routes work in the caller's
 * scope: they list forms, request a consent and return its signing URL, list and show records,
 * withdraw, and compose a message carrying the link. Two public routes take the token from the
 * path and use the installation scope; one shows the frozen wording and one signs. Request and
 * revoke write an audit entry before committing, so the change and its audit line commit together.
 * The schemas declared here are attached to routes as body or query descriptions.
 */
#include "app/consent/consents.h"
#include "app/consent/routes.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/messaging/outbox.h"
#include "app/messaging/templates.h"

namespace vc::consent {

namespace json = boost::json;
using http::Field;

namespace {

// patient_id and form_slug must be sent. The two link ids default to empty strings, which
// request_consent stores unchanged.
const http::Schema& request_body() {
  static const http::Schema s{
      "ConsentRequestIn",
      {Field::string("patient_id").required(), Field::string("form_slug").required(),
       Field::string("appointment_id").def(""), Field::string("quotation_id").def("")}};
  return s;
}

// An empty patient_id, the default, lists records across all patients.
const http::Schema& list_query() {
  static const http::Schema s{"ConsentListQuery", {Field::string("patient_id").def("")}};
  return s;
}

// The reason is optional and defaults to empty.
const http::Schema& revoke_body() {
  static const http::Schema s{"ConsentRevokeIn", {Field::string("reason").def("")}};
  return s;
}

// Only agreement and name come from the body. IP and user agent are taken from the connection in
// public_sign.
const http::Schema& sign_body() {
  static const http::Schema s{
      "ConsentSignIn",
      {Field::boolean("agreed").required(), Field::string("typed_name").required()}};
  return s;
}

// The link carries no staff sign-in: the installation's clinic is the only
// one its token is looked up in.
db::Scope link_scope() { return db::Scope::installation(); }

// A missing consent_id answers 404 with RECORD_NOT_FOUND.
ConsentRecord record_or_404(http::Context& ctx) {
  return ctx.find_or_404<ConsentRecord>(consent_records_table(), ctx.param("consent_id"),
                                        RECORD_NOT_FOUND);
}

// Titles only; a form's bodies are fetched one at a time through form.
json::value forms(http::Context& ctx) {
  json::array items;
  for (const auto& f : active_forms(ctx.db(), ctx.scope()))
    items.push_back(json::object{{"slug", f.slug},
                                 {"version", f.version},
                                 {"title_en", f.title_en},
                                 {"title_hi", f.title_hi}});
  return json::object{{"items", std::move(items)}};
}

json::value form(http::Context& ctx) {
  // Returns the highest active version of the slug in the path.
  const auto f = latest_form(ctx.db(), ctx.scope(), ctx.param("slug"));
  if (!f) throw http::HttpError(404, "Consent form not found");
  return json::object{{"slug", f->slug},         {"version", f->version}, {"title_en", f->title_en},
                      {"title_hi", f->title_hi}, {"body_en", f->body_en}, {"body_hi", f->body_hi}};
}

json::value request(http::Context& ctx) {
  const auto& b = ctx.body;
  // The patient is looked up first, so an unknown id gives 404 before any form lookup.
  const auto patient = ctx.find_or_404<patients::Patient>(patients::patients_table(),
                                                          b.str("patient_id"), "Patient not found");
  const auto r = request_consent(ctx.db(), ctx.caller(), patient, b.str("form_slug"),
                                 b.str("appointment_id"), b.str("quotation_id"));
  ctx.audit(
      "consent.request", "consent", r.id,
      {{"patient_id", patient.id}, {"form_slug", r.form_slug}, {"form_version", r.form_version}});
  ctx.db().commit();
  // The token is read from the returned record, which request_consent leaves set, and joined to
  // the patient URL from settings.
  return json::object{{"id", r.id},
                      {"form_slug", r.form_slug},
                      {"lang", r.lang},
                      {"sign_url", sign_url(ctx.settings().patient_url(), *r.token)}};
}

json::value list(http::Context& ctx) {
  const auto patient_id = ctx.query.str("patient_id");
  // Newest first, with id breaking ties within one created_at, and capped at 200 rows with no
  // paging. Without a patient_id both the filter and its params are empty.
  const auto rows = db::from_rows<ConsentRecord>(db::select(
      ctx.db(), ctx.scope(), consent_records_table(), patient_id.empty() ? "" : "patient_id = ?",
      patient_id.empty() ? db::Params{} : db::Params{patient_id},
      "ORDER BY created_at DESC, id DESC LIMIT 200"));
  json::array items;
  for (const auto& r : rows)
    items.push_back(json::object{{"id", r.id},
                                 {"patient_id", r.patient_id},
                                 {"form_slug", r.form_slug},
                                 {"form_version", r.form_version},
                                 {"agreed", r.agreed},
                                 {"agreed_at", core::json_or_null(r.agreed_at)},
                                 {"typed_name", r.typed_name},
                                 {"revoked_at", core::json_or_null(r.revoked_at)},
                                 {"lang", r.lang},
                                 {"created_at", r.created_at}});
  return json::object{{"items", std::move(items)}};
}

// The full view, including IP, user agent, witness and revocation reason, which are fields the
// public route never returns.
json::value show(http::Context& ctx) {
  const auto r = record_or_404(ctx);
  return json::object{{"id", r.id},
                      {"patient_id", r.patient_id},
                      {"form_slug", r.form_slug},
                      {"form_version", r.form_version},
                      {"lang", r.lang},
                      {"title", r.title_snapshot},
                      {"body", r.body_snapshot},
                      {"agreed", r.agreed},
                      {"typed_name", r.typed_name},
                      {"agreed_at", core::json_or_null(r.agreed_at)},
                      {"ip", r.ip},
                      {"user_agent", r.user_agent},
                      {"witness_user_id", r.witness_user_id},
                      {"revoked_at", core::json_or_null(r.revoked_at)},
                      {"revoked_reason", r.revoked_reason},
                      {"created_at", r.created_at}};
}

json::value revoke_route(http::Context& ctx) {
  // revoke throws 409 on an already withdrawn record before any audit entry or commit happens.
  const auto r = revoke(ctx.db(), ctx.scope(), record_or_404(ctx), ctx.body.str("reason"));
  ctx.audit("consent.revoke", "consent", r.id,
            {{"patient_id", r.patient_id}, {"form_slug", r.form_slug}});
  ctx.db().commit();
  // revoked_at is always set by a successful revoke, so the dereference holds.
  return json::object{{"ok", true}, {"revoked_at", *r.revoked_at}};
}

json::value message(http::Context& ctx) {
  const auto r = record_or_404(ctx);
  // A signed or withdrawn record has no working link left to send.
  if (!r.token || r.agreed || r.revoked_at)
    throw http::HttpError(409, "This consent is no longer awaiting signature");
  const auto patient =
      db::find<patients::Patient>(ctx.db(), ctx.scope(), patients::patients_table(), r.patient_id);
  // A record whose patient row is missing answers 403 with the not-consented message.
  if (!patient) throw http::HttpError(403, messaging::NOT_CONSENTED);
  messaging::require_contact(*patient);
  // Needs an active "consent_request" template; the title snapshot and the signing link fill its
  // variables.
  const auto tpl = messaging::active_template(ctx.db(), ctx.scope(), "consent_request");
  if (!tpl) throw http::HttpError(404, "consent_request template not found");
  const auto m =
      messaging::compose(ctx.db(), ctx.scope(), *tpl, *patient,
                         {{"title", r.title_snapshot},
                          {"consent_link", sign_url(ctx.settings().patient_url(), *r.token)}},
                         {.related_type = "consent", .related_id = r.id});
  // compose returning nothing is also reported as 403 and commits nothing.
  if (!m) throw http::HttpError(403, messaging::NOT_CONSENTED);
  ctx.db().commit();
  return json::object{{"message_id", m->id}, {"wa_link", m->wa_link}};
}

json::value public_show(http::Context& ctx) {
  // Looked up only in the installation scope, since the caller has no staff sign-in.
  const auto r = awaiting_signature(ctx.db(), link_scope(), ctx.param("token"));
  if (!r) throw http::HttpError(404, LINK_DEAD);
  // The wording and the clinic only: the link may have been forwarded.
  return json::object{{"title", r->title_snapshot},
                      {"body", r->body_snapshot},
                      {"lang", r->lang},
                      {"clinic", ctx.settings().clinic_name}};
}

json::value public_sign(http::Context& ctx) {
  // IP and user agent come from the connection and the request header, never from the body. A
  // missing user-agent header is stored as an empty string.
  const Signature s{.agreed = ctx.body.flag("agreed"),
                    .typed_name = ctx.body.str("typed_name"),
                    .ip = ctx.client_ip,
                    .user_agent = ctx.req.header("user-agent").value_or("")};
  // sign raises refusals for a dead link, a missing agreement or a short name, and in each case
  // the commit below is skipped.
  const auto r = sign(ctx.db(), link_scope(), ctx.param("token"), s);
  ctx.db().commit();
  return json::object{{"ok", true}, {"agreed_at", *r.agreed_at}};
}

}  // namespace

// Registers seven staff routes and two public ones.
void add_consent_routes(http::Router& router) {
  using http::Access;
  router.add({.method = "GET",
              .path = "/consent-forms",
              .access = Access::Staff,
              .summary = "The clinic's active consent forms",
              .tag = "consents",
              .handler = forms});
  router.add({.method = "GET",
              .path = "/consent-forms/{slug}",
              .access = Access::Staff,
              .summary = "The latest active version of a consent form",
              .tag = "consents",
              .handler = form});
  router.add({.method = "POST",
              .path = "/consents/request",
              .access = Access::Staff,
              .writes = true,
              .body = &request_body(),
              .status = 201,
              .summary = "Request a consent: the wording is frozen and a signing link made",
              .tag = "consents",
              .handler = request});
  router.add({.method = "GET",
              .path = "/consents",
              .access = Access::Staff,
              .query = &list_query(),
              .summary = "The most recent consent records",
              .tag = "consents",
              .handler = list});
  router.add({.method = "GET",
              .path = "/consents/{consent_id}",
              .access = Access::Staff,
              .summary = "One consent record in full",
              .tag = "consents",
              .handler = show});
  router.add({.method = "POST",
              .path = "/consents/{consent_id}/revoke",
              .access = Access::Staff,
              .writes = true,
              .body = &revoke_body(),
              .summary = "Withdraw a consent, keeping the agreement on record",
              .tag = "consents",
              .handler = revoke_route});
  router.add({.method = "POST",
              .path = "/consents/{consent_id}/message",
              .access = Access::Staff,
              .writes = true,
              .status = 201,
              .summary = "Queue the WhatsApp message carrying the signing link",
              .tag = "consents",
              .handler = message});
  // The public pair shares the token path and differs only by method: GET shows, POST signs.
  router.add({.method = "GET",
              .path = "/public/consent/{token}",
              .access = Access::Public,
              .summary = "The wording a consent link asks the patient to sign",
              .tag = "public",
              .handler = public_show});
  router.add({.method = "POST",
              .path = "/public/consent/{token}",
              .access = Access::Public,
              .writes = true,
              .body = &sign_body(),
              .summary = "Sign a consent through its single-use link",
              .tag = "public",
              .handler = public_sign});
}

}  // namespace vc::consent
