/*
 * Exposes the warranty register over HTTP for staff, plus a public list of types. Each handler
 * first checks the body or query against a static schema. It then hands the parsed values to the
 * register functions in register.cpp, writes an audit entry, builds the JSON answer and finally
 * commits. The writing handlers are the only commit point, since the register functions themselves
 * never commit.
 */
#include "app/core/json.h"
#include "app/core/text.h"
#include "app/http/context.h"
#include "app/patients/tables.h"
#include "app/warranty/register.h"
#include "app/warranty/routes.h"
#include "app/warranty/terms.h"

namespace vc::warranty {

namespace json = boost::json;
using http::Field;
using http::FieldType;

namespace {

// A trimmed text of at least three characters: blanks are no reason.
std::optional<std::string> three_after_trim(json::value& v) {
  // The schema's min_length counts untrimmed characters. Here the trimmed text is measured in
  // UTF-8 characters, so "  a  " passes min_length yet is refused.
  if (core::utf8_length(core::trim(v.as_string())) < 3)
    return "Give a reason of at least 3 characters";
  return std::nullopt;
}

const http::Schema& create_body() {
  // Built once on first use. The length limits match the ones create applies with cut, so text
  // that passes here is never shortened later.
  static const http::Schema s{
      "WarrantyIn",
      {Field::string("patient_id").required(), Field::string("warranty_key").def(""),
       Field::string("treatment_slug").def(""), Field::string("appointment_id").def(""),
       Field::integer("tier_years").nullable().def(nullptr),
       Field::string("provider").max_length(120).def(""),
       Field::string("card_id").max_length(80).def(""),
       Field::array("tooth_numbers", FieldType::Integer).def(json::array{}),
       Field::string("starts_on").def(""), Field::integer("custom_days").nullable().def(nullptr),
       Field::string("custom_label").max_length(120).def(""),
       Field::string("notes").max_length(2000).def("")}};
  return s;
}

const http::Schema& patch_body() {
  // There are no defaults, so each field stays unset unless it is sent, and update changes only
  // the fields that arrive.
  static const http::Schema s{"WarrantyPatch",
                              {Field::string("provider").max_length(120).nullable(),
                               Field::string("card_id").max_length(80).nullable(),
                               Field::string("notes").max_length(2000).nullable(),
                               Field::integer("tier_years").nullable()}};
  return s;
}

const http::Schema& claim_body() {
  static const http::Schema s{
      "WarrantyClaimIn",
      {Field::string("note").max_length(500).def(""), Field::string("appointment_id").def("")}};
  return s;
}

const http::Schema& void_body() {
  static const http::Schema s{
      "WarrantyVoidIn",
      {Field::string("reason").required().min_length(3).max_length(300).with_check(
          three_after_trim)}};
  return s;
}

const http::Schema& list_query() {
  // limit is held between 1 and 500, and register_json stops adding items once it reaches it.
  static const http::Schema s{
      "WarrantyListQuery",
      {Field::string("state").def(""), Field::string("patient_id").def(""),
       Field::boolean("unreviewed").def(false), Field::integer("limit").min(1).max(500).def(200)}};
  return s;
}

Warranty warranty_or_404(http::Context& ctx) {
  // Looks up warranty_id through the request context, answering 404 with NOT_FOUND when the lookup
  // finds nothing.
  return ctx.find_or_404<Warranty>(warranties_table(), ctx.param("warranty_id"), NOT_FOUND);
}

json::value create_route(http::Context& ctx) {
  const auto& b = ctx.body;
  const auto patient = ctx.find_or_404<patients::Patient>(patients::patients_table(),
                                                          b.str("patient_id"), "Patient not found");
  // An anonymised patient cannot gain new warranties, although the record itself still exists.
  if (patient.anonymised_at) throw http::HttpError(409, "This record has been anonymised.");
  const WarrantyIn in{.warranty_key = b.str("warranty_key"),
                      .treatment_slug = b.str("treatment_slug"),
                      .appointment_id = b.str("appointment_id"),
                      .tier_years = b.opt_i64("tier_years"),
                      .provider = b.str("provider"),
                      .card_id = b.str("card_id"),
                      .tooth_numbers = b.at("tooth_numbers").as_array(),
                      .starts_on = b.str("starts_on"),
                      .custom_days = b.opt_i64("custom_days"),
                      .custom_label = b.str("custom_label"),
                      .notes = b.str("notes")};
  // create does not commit. The commit below comes only after the audit entry and the answer are
  // built, so nothing is committed if either of them throws.
  const auto w = create(ctx.db(), ctx.caller(), patient, in);
  ctx.audit("warranty.create", "warranty", w.id,
            {{"patient_id", w.patient_id},
             {"key", w.warranty_key},
             {"term_days", core::json_or_null(w.term_days_at_issue)},
             {"expires_on", core::json_or_null(w.expires_on)}});
  auto answer = warranty_json(ctx.db(), ctx.scope(), w);
  ctx.db().commit();
  return answer;
}

json::value list_route(http::Context& ctx) {
  const auto& q = ctx.query;
  return register_json(ctx.db(), ctx.scope(),
                       {.state = q.str("state"),
                        .patient_id = q.str("patient_id"),
                        .unreviewed = q.flag("unreviewed"),
                        .limit = q.i64("limit", 200)});
}

json::value types_route(http::Context&) {
  return json::object{{"types", available()}, {"zirconia_tiers", zirconia_tiers_json()}};
}

json::value show_route(http::Context& ctx) {
  return warranty_json(ctx.db(), ctx.scope(), warranty_or_404(ctx));
}

json::value patch_route(http::Context& ctx) {
  const auto& b = ctx.body;
  const WarrantyPatch patch{.provider = b.opt_str("provider"),
                            .card_id = b.opt_str("card_id"),
                            .notes = b.opt_str("notes"),
                            .tier_years = b.opt_i64("tier_years")};
  const auto w = update(ctx.db(), ctx.caller(), warranty_or_404(ctx), patch);
  // The loop's fixed list is already in alphabetical order, so the audit lists the sent field
  // names in a stable order, whatever order the body used.
  json::array fields;  // the names sent, sorted
  for (const char* name : {"card_id", "notes", "provider", "tier_years"})
    if (b.sent(name)) fields.emplace_back(name);
  ctx.audit("warranty.update", "warranty", w.id, {{"fields", std::move(fields)}});
  auto answer = warranty_json(ctx.db(), ctx.scope(), w);
  ctx.db().commit();
  return answer;
}

json::value claim_route(http::Context& ctx) {
  auto w = warranty_or_404(ctx);
  const auto before =
      claim(ctx.db(), ctx.caller(), w, ctx.body.str("note"), ctx.body.str("appointment_id"));
  ctx.audit("warranty.claim", "warranty", w.id,
            {{"patient_id", w.patient_id},
             {"state_before", before},
             {"out_of_term", before == "expired"}});
  auto answer = warranty_json(ctx.db(), ctx.scope(), w);
  ctx.db().commit();
  return answer;
}

json::value void_route(http::Context& ctx) {
  auto w = warranty_or_404(ctx);
  void_warranty(ctx.db(), ctx.caller(), w, ctx.body.str("reason"));
  ctx.audit("warranty.void", "warranty", w.id, {{"patient_id", w.patient_id}});
  auto answer = warranty_json(ctx.db(), ctx.scope(), w);
  ctx.db().commit();
  return answer;
}

}  // namespace

void add_warranty_routes(http::Router& router) {
  using http::Access;
  // Creation answers 201. Only the writing routes carry a body schema.
  router.add({.method = "POST",
              .path = "/warranties",
              .access = Access::Staff,
              .writes = true,
              .body = &create_body(),
              .status = 201,
              .summary = "Record a warranty by hand",
              .tag = "warranties",
              .handler = create_route});
  router.add({.method = "GET",
              .path = "/warranties",
              .access = Access::Staff,
              .query = &list_query(),
              .summary = "The warranty register with counts by state",
              .tag = "warranties",
              .handler = list_route});
  // The only route open without a staff login; it reads the type catalogue and touches no clinic
  // data.
  router.add({.method = "GET",
              .path = "/warranties/types",
              .access = Access::Public,
              .summary = "Warranty types and zirconia tiers for the picker",
              .tag = "warranties",
              .handler = types_route});
  router.add({.method = "GET",
              .path = "/warranties/{warranty_id}",
              .access = Access::Staff,
              .summary = "One warranty",
              .tag = "warranties",
              .handler = show_route});
  router.add({.method = "PATCH",
              .path = "/warranties/{warranty_id}",
              .access = Access::Staff,
              .writes = true,
              .body = &patch_body(),
              .summary = "Paperwork, and the zirconia tier once",
              .tag = "warranties",
              .handler = patch_route});
  router.add({.method = "POST",
              .path = "/warranties/{warranty_id}/claim",
              .access = Access::Staff,
              .writes = true,
              .body = &claim_body(),
              .summary = "Record that the clinic served a warranty",
              .tag = "warranties",
              .handler = claim_route});
  router.add({.method = "POST",
              .path = "/warranties/{warranty_id}/void",
              .access = Access::Staff,
              .writes = true,
              .body = &void_body(),
              .summary = "Withdraw a warranty with a reason",
              .tag = "warranties",
              .handler = void_route});
}

}  // namespace vc::warranty
