/*
 * Staff routes to create, list, read and change the status of quotations and to queue their
 * WhatsApp message, with the rate-list route registered alongside them. Create resolves the
 * patient from the body, turns item rows into lines with lines_from_json and lets create_quotation
 * price them. Create and read both shape their reply through quotation_object, so they return the
 * same JSON. Handlers that write commit before replying.
 */
#include "app/auth/users.h"
#include "app/core/json.h"
#include "app/money/quotations.h"
#include "app/money/routes.h"

namespace vc::money {

namespace json = boost::json;
using http::Field;
using http::FieldType;

namespace {

// Every field has a default except unit_price, which may be null. qty defaults to 1 and
// tooth_numbers to an empty array.
const http::Schema& line_schema() {
  static const http::Schema s{
      "QuotationItemIn",
      {Field::string("rate_code").def(""), Field::string("label").def(""),
       Field::string("treatment_slug").def(""),
       Field::array("tooth_numbers", FieldType::Integer).def(json::array{}),
       Field::integer("qty").def(1), Field::integer("unit_price").nullable()}};
  return s;
}

// patient_id and items must be present. The discount defaults to 0, and notes and appointment_id
// default to "".
const http::Schema& create_body() {
  static const http::Schema s{"QuotationIn",
                              {Field::string("patient_id").required(),
                               Field::array("items", FieldType::Object, &line_schema()).required(),
                               Field::integer("discount").def(0), Field::string("notes").def(""),
                               Field::string("appointment_id").def("")}};
  return s;
}

// Absent filters reach list_quotations as empty strings.
const http::Schema& list_query() {
  static const http::Schema s{
      "QuotationListQuery", {Field::string("patient_id").def(""), Field::string("status").def("")}};
  return s;
}

// status is required; via and reason default to "".
const http::Schema& status_body() {
  static const http::Schema s{"QuotationStatusIn",
                              {Field::string("status").required(), Field::string("via").def(""),
                               Field::string("reason").def("")}};
  return s;
}

json::object quotation_object(const QuotationView& view) {
  const auto& q = view.quotation;
  json::array items;
  // off_list_lines counts the lines flagged off_list. Three lines with one off-list give 1.
  std::int64_t off_list = 0;
  for (const auto& i : view.items) {
    off_list += i.off_list ? 1 : 0;
    items.push_back(json::object{{"id", i.id},
                                 {"rate_code", i.rate_code},
                                 {"label", i.label},
                                 {"treatment_slug", i.treatment_slug},
                                 {"tooth_numbers", i.tooth_numbers},
                                 {"qty", i.qty},
                                 {"unit_price", i.unit_price},
                                 {"line_total", i.line_total},
                                 {"off_list", i.off_list},
                                 {"list_price", core::json_or_null(i.list_price)}});
  }
  // total_display is the same total formatted by inr. Nullable dates pass through
  // core::json_or_null.
  return json::object{{"id", q.id},
                      {"patient_id", q.patient_id},
                      {"status", q.status},
                      {"subtotal", q.subtotal},
                      {"discount", q.discount},
                      {"total", q.total},
                      {"total_display", inr(q.total)},
                      {"notes", q.notes},
                      {"valid_until", core::json_or_null(q.valid_until)},
                      {"rate_list_version", q.rate_list_version},
                      {"created_at", q.created_at},
                      {"accepted_at", core::json_or_null(q.accepted_at)},
                      {"off_list_lines", off_list},
                      {"items", std::move(items)}};
}

Quotation quotation_or_404(http::Context& ctx) {
  return ctx.find_or_404<Quotation>(quotations_table(), ctx.param("quotation_id"),
                                    "Quotation not found");
}

json::value create(http::Context& ctx) {
  // The patient comes from the body rather than the path, so an unknown id answers 404 with
  // "Patient not found".
  const auto patient = ctx.find_or_404<patients::Patient>(
      patients::patients_table(), ctx.body.str("patient_id"), "Patient not found");
  QuotationIn in;
  in.items = lines_from_json(ctx.body.at("items").as_array());
  in.discount = ctx.body.i64("discount");
  in.notes = ctx.body.str("notes");
  in.appointment_id = ctx.body.str("appointment_id");
  const auto made = create_quotation(ctx.db(), ctx.caller(), patient, in, ctx.client_ip);
  ctx.db().commit();
  return quotation_object(made);
}

json::value list(http::Context& ctx) {
  json::array items;
  // The list carries only summary fields and no lines, so each quotation's items are not loaded.
  for (const auto& q :
       list_quotations(ctx.db(), ctx.scope(), ctx.query.str("patient_id"), ctx.query.str("status")))
    items.push_back(json::object{{"id", q.id},
                                 {"patient_id", q.patient_id},
                                 {"status", q.status},
                                 {"total", q.total},
                                 {"total_display", inr(q.total)},
                                 {"valid_until", core::json_or_null(q.valid_until)},
                                 {"created_at", q.created_at}});
  return json::object{{"items", std::move(items)}};
}

json::value read(http::Context& ctx) {
  auto q = quotation_or_404(ctx);
  auto items = quotation_items(ctx.db(), ctx.scope(), q.id);
  // Ownership of the quotation and its items is moved into the view that quotation_object formats.
  return quotation_object({std::move(q), std::move(items)});
}

json::value change_status(http::Context& ctx) {
  // q stays non-const because move_quotation receives it, and the reply reads q.status after that
  // call.
  auto q = quotation_or_404(ctx);
  move_quotation(ctx.db(), ctx.caller(), q, ctx.body.str("status"), ctx.body.str("via"),
                 ctx.body.str("reason"), ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}, {"status", q.status}};
}

json::value message(http::Context& ctx) {
  auto q = quotation_or_404(ctx);
  const auto m = queue_quotation_message(ctx.db(), ctx.caller(), q, ctx.client_ip);
  ctx.db().commit();
  // quotation_status is read from q after queue_quotation_message has run.
  return json::object{{"message_id", m.id}, {"wa_link", m.wa_link}, {"quotation_status", q.status}};
}

}  // namespace

void add_quotation_routes(http::Router& router) {
  // The rate-list route is registered here together with the quotation routes.
  add_rate_list_route(router);
  router.add({.method = "POST",
              .path = "/quotations",
              .access = http::Access::Staff,
              .writes = true,
              .body = &create_body(),
              .status = 201,
              .summary = "Price a quotation from the rate list",
              .tag = "quotations",
              .handler = create});
  router.add({.method = "GET",
              .path = "/quotations",
              .access = http::Access::Staff,
              .query = &list_query(),
              .summary = "Quotations, newest first",
              .tag = "quotations",
              .handler = list});
  router.add({.method = "GET",
              .path = "/quotations/{quotation_id}",
              .access = http::Access::Staff,
              .summary = "A quotation with its lines",
              .tag = "quotations",
              .handler = read});
  router.add({.method = "POST",
              .path = "/quotations/{quotation_id}/status",
              .access = http::Access::Staff,
              .writes = true,
              .body = &status_body(),
              .summary = "Mark a quotation sent, accepted, declined or expired",
              .tag = "quotations",
              .handler = change_status});
  router.add({.method = "POST",
              .path = "/quotations/{quotation_id}/message",
              .access = http::Access::Staff,
              .writes = true,
              .status = 201,
              .summary = "Queue the quotation's WhatsApp message",
              .tag = "quotations",
              .handler = message});
}

}  // namespace vc::money
