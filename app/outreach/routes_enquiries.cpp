/*
 * Registers the public enquiry form route and the staff routes that list, restatus and promote
 * enquiries, each a thin adapter over the enquiry functions. The public handler runs admit_enquiry
 * first and records and commits only if that passes. It records under Scope::installation() rather
 * than a caller's scope. The staff handlers use the caller and its scope, and they commit only
 * after the outreach function returns, so a Refusal thrown inside leaves nothing staged behind.
 */
#include "app/core/json.h"
#include "app/outreach/enquiries.h"
#include "app/outreach/routes.h"

namespace vc::outreach {

namespace json = boost::json;
using http::Field;

namespace {

// No field is required; each value is bounded by its length cap before admit_enquiry sees it. A
// phone of up to 15 characters leaves room for a few separators around the 10 to 13 digits
// admit_enquiry accepts.
const http::Schema& enquiry_in() {
  static const http::Schema s{
      "EnquiryIn",
      {Field::string("name").max_length(MAX_NAME), Field::string("phone").max_length(15),
       Field::string("treatment").max_length(MAX_TREATMENT),
       Field::string("preferred").max_length(20), Field::string("message").max_length(MAX_MESSAGE),
       Field::string("lang").max_length(5).def("en"), Field::string("page").max_length(MAX_PAGE),
       Field::boolean("consent").def(false),
       Field::string("website").max_length(200).describe(
           "Kept empty and hidden by the real form; anything here is a robot.")}};
  return s;
}

// With status defaulting to NEW, a request that omits it lists only new enquiries.
const http::Schema& list_query() {
  static const http::Schema s{
      "EnquiriesQuery",
      {Field::string("status").def(NEW).describe("Empty lists every status."),
       Field::integer("limit").def(50).min(1).describe("At most 200 are answered.")}};
  return s;
}

const http::Schema& status_in() {
  static const http::Schema s{"EnquiryStatusIn",
                              {Field::string("status").required(),
                               Field::string("note").max_length(MAX_STAFF_NOTE).def("")}};
  return s;
}

// Ceiling on the list limit: limit=500 is answered with at most 200.
constexpr std::int64_t MAX_LIST = 200;

// Every outcome answers the same, so the form cannot be used to learn
// anything: not whether a number is a patient's, nor where a limit stands.
json::value receive(http::Context& ctx) {
  EnquiryForm form{.name = ctx.body.str("name"),
                   .phone = ctx.body.str("phone"),
                   .treatment = ctx.body.str("treatment"),
                   .preferred = ctx.body.str("preferred"),
                   .message = ctx.body.str("message"),
                   .lang = ctx.body.str("lang"),
                   .page = ctx.body.str("page"),
                   .website = ctx.body.str("website"),
                   .consent = ctx.body.flag("consent")};
  // The settings' jwt_secret keys the address digest, so digests of two enquiries match only while
  // that secret stays the same.
  const auto& secret = ctx.settings().jwt_secret;
  if (admit_enquiry(form, ctx.client_ip, secret)) {
    record_enquiry(ctx.db(), db::Scope::installation(), form, ctx.client_ip, secret,
                   ctx.req.header("user-agent").value_or(""));
    ctx.db().commit();
  }
  // The body is the same whether the enquiry was dropped or stored, and the route answers 201 in
  // both cases.
  return json::object{{"message", ACCEPTED}};
}

json::value list(http::Context& ctx) {
  const auto page = list_enquiries(ctx.db(), ctx.scope(), ctx.query.str("status"),
                                   std::min(ctx.query.i64("limit"), MAX_LIST));
  json::array items;
  for (const auto& e : page.items) items.push_back(enquiry_object(e));
  json::object counts;
  // Copies the map into a JSON object; every known status is present, with 0 where there are none.
  for (const auto& [status, n] : page.counts) counts[status] = n;
  return json::object{{"items", std::move(items)}, {"counts", std::move(counts)}};
}

json::value set_status(http::Context& ctx) {
  const auto e = set_enquiry_status(ctx.db(), ctx.caller(), ctx.param("enquiry_id"),
                                    ctx.body.str("status"), ctx.body.str("note"), ctx.client_ip);
  ctx.db().commit();
  return enquiry_object(e);
}

json::value promote(http::Context& ctx) {
  const auto made = promote_enquiry(ctx.db(), ctx.caller(), ctx.param("enquiry_id"), ctx.client_ip);
  ctx.db().commit();
  return json::object{{"patient_id", made.patient_id},
                      {"created", made.created},
                      {"enquiry", enquiry_object(made.enquiry)}};
}

}  // namespace

void add_enquiry_routes(http::Router& router) {
  router.add({.method = "POST",
              .path = "/public/enquiry",
              .access = http::Access::Public,
              .writes = true,
              .body = &enquiry_in(),
              .status = 201,
              .summary = "The website's enquiry form (always the same answer)",
              .tag = "enquiries",
              .handler = receive});
  router.add({.method = "GET",
              .path = "/enquiries",
              .query = &list_query(),
              .summary = "Website enquiries, newest first, with counts by status",
              .tag = "enquiries",
              .handler = list});
  router.add({.method = "POST",
              .path = "/enquiries/{enquiry_id}/status",
              .writes = true,
              .body = &status_in(),
              .summary = "Mark an enquiry new, contacted, closed or spam",
              .tag = "enquiries",
              .handler = set_status});
  router.add({.method = "POST",
              .path = "/enquiries/{enquiry_id}/promote",
              .writes = true,
              .status = 201,
              .summary = "Add the enquirer as a patient, or link the patient with that number",
              .tag = "enquiries",
              .handler = promote});
}

}  // namespace vc::outreach
