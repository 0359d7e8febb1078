/*
 * Public routes through which a patient holding only a portal link token sees their own record,
 * asks for an appointment time and withdraws a pending request, plus staff routes to inspect,
 * issue and revoke a patient's link. Every public handler starts with resolve_or_refuse, which
 * applies the sign-in throttle to the caller's address, looks the token up in the installation
 * scope, and turns any dead link into the same 404. The handler then does its work, counts a view
 * on the link, and commits last. Staff routes find the patient by the path id and answer 404 when
 * none is found.
 */
#include "app/auth/throttle.h"
#include "app/patients/tables.h"
#include "app/portal/portal.h"
#include "app/portal/routes.h"

namespace vc::portal {

namespace json = boost::json;
using http::Field;

namespace {

const http::Schema& request_body() {
  static const http::Schema s{
      "PortalRequestIn",
      {Field::datetime("requested_for").required(), Field::datetime("alternate_for").nullable(),
       Field::string("treatment_slug").def(""), Field::string("note").def("").max_length(MAX_NOTE),
       Field::integer("age_years").nullable().min(0).max(120)}};
  return s;
}

const http::Schema& issue_body() {
  static const http::Schema s{"PortalLinkIn",
                              {Field::integer("days").def(DEFAULT_DAYS).min(1).max(MAX_LINK_DAYS)}};
  return s;
}

const http::Schema& revoke_body() {
  static const http::Schema s{"PortalRevokeIn", {Field::string("reason").def("").max_length(200)}};
  return s;
}

// Portal links carry no staff sign-in: the installation's clinic is the only
// one their tokens are looked up in.
db::Scope link_scope() { return db::Scope::installation(); }

// Every public route starts here: the sign-in throttle guards the address, a
// never-issued token counts against it, and every dead link answers alike.
Resolved resolve_or_refuse(http::Context& ctx) {
  // The throttle is keyed on the address with an empty second key, so all tokens tried from one
  // address share one count. It is checked before any lookup, so a blocked address gets 429 with
  // Retry-After without its token being looked up.
  const auto verdict = auth::login_throttle.check(ctx.client_ip, "");
  if (!verdict.allowed)
    throw http::HttpError(429, "Too many attempts. Try again shortly.",
                          {{"Retry-After", std::to_string(verdict.retry_after)}});
  auto found = resolve(ctx.db(), link_scope(), ctx.param("token"));
  // Only never-issued tokens add a failure; a real but revoked or expired token still gets the 404
  // but leaves the address's count alone.
  if (found.unknown) auth::login_throttle.record_failure(ctx.client_ip, "");
  // Every dead link gets link_dead's one text, so the answer does not reveal whether a token was
  // revoked, expired or never issued.
  if (!found.live) throw http::HttpError(404, link_dead(ctx.settings()));
  return found;
}

json::value show(http::Context& ctx) {
  auto found = resolve_or_refuse(ctx);
  // Counting the view stages a write, which is why this GET route is marked as writing; the count
  // and the view are committed together.
  count_view(ctx.db(), link_scope(), found.link, ctx.client_ip);
  auto out = view(ctx.db(), link_scope(), ctx.settings(), found.link, found.patient);
  ctx.db().commit();
  return out;
}

json::value ask_for_time(http::Context& ctx) {
  auto found = resolve_or_refuse(ctx);
  RequestIn in;
  in.requested_for = *core::parse_datetime(ctx.body.str("requested_for"));
  if (const auto alt = ctx.body.opt_str("alternate_for"))
    in.alternate_for = core::parse_datetime(*alt);
  in.treatment_slug = ctx.body.str("treatment_slug");
  in.note = ctx.body.str("note");
  in.age_years = ctx.body.opt_i64("age_years");
  const auto r = ask(ctx.db(), link_scope(), ctx.settings(), found.patient, in);
  // The view is counted only after ask returns, so if ask throws, this request leaves the link's
  // view count untouched.
  count_view(ctx.db(), link_scope(), found.link, ctx.client_ip);
  ctx.db().commit();
  return json::object{{"id", r.id},
                      {"message",
                       "Thank you. We will confirm by WhatsApp once we have checked the diary — "
                       "this is a request, not a confirmed appointment."}};
}

json::value take_back(http::Context& ctx) {
  auto found = resolve_or_refuse(ctx);
  // Withdraw is limited to the patient the link belongs to, so another patient's request id gets
  // withdraw's 404.
  withdraw(ctx.db(), link_scope(), found.patient.id, ctx.param("request_id"));
  count_view(ctx.db(), link_scope(), found.link, ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}};
}

json::value link_status(http::Context& ctx) {
  const auto patient = ctx.find_or_404<patients::Patient>(
      patients::patients_table(), ctx.param("patient_id"), "Patient not found");
  // Only the live link with the latest issue time is reported; a patient whose links are all
  // revoked or expired gets active false.
  const auto link = live_link(ctx.db(), ctx.scope(), patient.id);
  if (!link) return json::object{{"active", false}};
  // Reduces a stored stamp to its date, or null when the stamp is absent or does not parse.
  const auto date_of = [](const std::optional<std::string>& stamp) -> json::value {
    const auto t = stamp ? core::parse_datetime(*stamp) : std::nullopt;
    if (!t) return nullptr;
    return json::value(core::iso_date(core::date_of(*t)));
  };
  // The last view is reported as a full date-time, while issue and expiry are reported as dates
  // only.
  const auto seen = link->last_seen_at ? core::parse_datetime(*link->last_seen_at) : std::nullopt;
  return json::object{
      {"active", true},
      {"url", portal_url(ctx.settings(), link->token)},
      {"expires_on", date_of(link->expires_at)},
      {"view_count", link->view_count},
      {"last_seen_at", seen ? json::value(core::iso_datetime(*seen)) : json::value(nullptr)},
      {"issued_on", date_of(link->issued_at)}};
}

json::value issue(http::Context& ctx) {
  const auto patient = ctx.find_or_404<patients::Patient>(
      patients::patients_table(), ctx.param("patient_id"), "Patient not found");
  const auto made = issue_link(ctx.db(), ctx.caller(), ctx.settings(), patient,
                               ctx.body.i64("days", DEFAULT_DAYS), ctx.client_ip);
  // The commit comes before the response is built, so an unparseable expires_at only blanks
  // expires_on to an empty string and the new link stays issued.
  ctx.db().commit();
  const auto expires = core::parse_datetime(made.link.expires_at);
  return json::object{{"url", made.url},
                      {"expires_on", expires ? core::iso_date(core::date_of(*expires)) : ""},
                      {"wa_link", made.wa_link}};
}

json::value revoke(http::Context& ctx) {
  const auto patient = ctx.find_or_404<patients::Patient>(
      patients::patients_table(), ctx.param("patient_id"), "Patient not found");
  const auto count =
      revoke_links(ctx.db(), ctx.caller(), patient.id, ctx.body.str("reason"), ctx.client_ip);
  ctx.db().commit();
  // revoked is the number of links revoke_links closed; it answers 404 itself when the patient had
  // none unrevoked.
  return json::object{{"ok", true}, {"revoked", count}};
}

}  // namespace

void add_portal_routes(http::Router& router) {
  // The three public routes need no staff sign-in; all are marked as writing because each one
  // updates the link's view counters.
  router.add({.method = "GET",
              .path = "/public/portal/{token}",
              .access = http::Access::Public,
              .writes = true,
              .summary = "The patient's own view through their portal link",
              .tag = "public",
              .handler = show});
  router.add({.method = "POST",
              .path = "/public/portal/{token}/request",
              .access = http::Access::Public,
              .writes = true,
              .body = &request_body(),
              .status = 201,
              .summary = "Ask for an appointment time",
              .tag = "public",
              .handler = ask_for_time});
  router.add({.method = "POST",
              .path = "/public/portal/{token}/request/{request_id}/withdraw",
              .access = http::Access::Public,
              .writes = true,
              .summary = "Withdraw a pending booking request",
              .tag = "public",
              .handler = take_back});
  router.add({.method = "GET",
              .path = "/portal-links/{patient_id}",
              .summary = "The patient's live portal link",
              .tag = "portal",
              .handler = link_status});
  // Issuing replaces any other link, since issue_link revokes every unrevoked link of the patient
  // before staging the new one.
  router.add({.method = "POST",
              .path = "/portal-links/{patient_id}",
              .writes = true,
              .body = &issue_body(),
              .status = 201,
              .summary = "Issue a portal link (replaces any other)",
              .tag = "portal",
              .handler = issue});
  router.add({.method = "POST",
              .path = "/portal-links/{patient_id}/revoke",
              .writes = true,
              .body = &revoke_body(),
              .summary = "Revoke the patient's portal links",
              .tag = "portal",
              .handler = revoke});
}

}  // namespace vc::portal
