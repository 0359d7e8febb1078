/*
 * Registers the lab area's HTTP routes. Each handler reads a query or body already checked against
 * one of the schemas here, calls the case or ledger functions, and builds the JSON answer.
 * Handlers that write call commit themselves, after the response data has been read from the same
 * unit, so the counts and views they return include the change. owner_route limits a route to
 * owners and gives the refusal text. Cost visibility in the case views follows is_owner. Each
 * schema is a function-local static, built on first use and then shared.
 */
#include <regex>

#include "app/auth/users.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/lab/cases.h"
#include "app/lab/ledger.h"
#include "app/lab/routes.h"
#include "app/money/money.h"
#include "app/patients/tables.h"

namespace vc::lab {

namespace json = boost::json;
using http::Field;
using http::FieldType;

namespace {

// days runs from 0 to 3650 and defaults to 0; it is passed straight to sync.
const http::Schema& sync_query() {
  static const http::Schema s{"LabSyncQuery", {Field::integer("days").def(0).min(0).max(3650)}};
  return s;
}

// Every filter defaults to empty. limit defaults to 300 and is held to 1..1000.
const http::Schema& list_query() {
  static const http::Schema s{"LabCaseListQuery",
                              {Field::string("stage").def(""), Field::string("patient_id").def(""),
                               Field::string("lab").def(""), Field::string("q").def(""),
                               Field::integer("limit").def(300).min(1).max(1000)}};
  return s;
}

// Only patient_id is required. units runs 1..32, rate_code is capped at 16 characters and
// treatment_slug at 60. The list of tooth numbers defaults to empty.
const http::Schema& create_body() {
  static const http::Schema s{
      "LabCaseIn",
      {Field::string("patient_id").required(), Field::string("label").def(""),
       Field::string("rate_code").def("").max_length(16),
       Field::string("treatment_slug").def("").max_length(60),
       Field::array("tooth_numbers", FieldType::Integer).def(json::array{}),
       Field::integer("units").def(1).min(1).max(32), Field::string("billed_on").def(""),
       Field::integer("billed_amount").def(0).min(0), Field::string("bill_id").def(""),
       Field::string("lab_name").def(""), Field::string("shade").def(""),
       Field::string("docket_no").def(""), Field::string("notes").def("")}};
  return s;
}

// Every field here is nullable with no default, so the patch handler can tell a field left out
// from one sent as null.
const http::Schema& patch_body() {
  static const http::Schema s{
      "LabCasePatch",
      {Field::string("lab_name").nullable().max_length(120),
       Field::string("shade").nullable().max_length(40),
       Field::string("docket_no").nullable().max_length(60),
       Field::string("expected_on").nullable(), Field::string("label").nullable().max_length(120),
       Field::array("tooth_numbers", FieldType::Integer).nullable(),
       Field::string("notes").nullable().max_length(2000),
       Field::integer("lab_cost").nullable().min(0),
       Field::string("lab_invoice_no").nullable().max_length(60)}};
  return s;
}

// Only stage is required. units is nullable and runs 1..32 when given, and reason is capped at 300
// characters.
const http::Schema& stage_body() {
  static const http::Schema s{
      "LabStageIn",
      {Field::string("stage").required(), Field::integer("units").nullable().min(1).max(32),
       Field::array("tooth_numbers", FieldType::Integer).def(json::array{}),
       Field::string("on").def(""), Field::string("expected_on").nullable(),
       Field::string("lab_name").def("").max_length(120),
       Field::string("docket_no").def("").max_length(60),
       Field::string("reason").def("").max_length(300)}};
  return s;
}

const http::Schema& split_body() {
  static const http::Schema s{
      "LabSplitIn",
      {Field::integer("units").nullable().min(1).max(32),
       Field::array("tooth_numbers", FieldType::Integer).def(json::array{})}};
  return s;
}

const http::Schema& rates_body() {
  static const http::Schema s{"LabRatesIn", {Field::boolean("overwrite").def(false)}};
  return s;
}

// months is held to 1..60 and defaults to 12, so ledger_horizon's lower clamp is never needed from
// this route.
const http::Schema& ledger_query() {
  static const http::Schema s{"LabLedgerQuery", {Field::integer("months").def(12).min(1).max(60)}};
  return s;
}

// Requires a whole-string match of four digits, a dash, and a month from 01 to 12. So a month
// written "-13", or a one-digit "-3", is refused with the given message. The regex is compiled
// once.
const http::FieldCheck PERIOD_CHECK = [](json::value& v) -> std::optional<std::string> {
  static const std::regex period("^[0-9]{4}-(0[1-9]|1[0-2])$");
  if (!std::regex_match(std::string(v.as_string()), period))
    return std::string("String should match pattern '^\\d{4}-(0[1-9]|1[0-2])$'");
  return std::nullopt;
};

// amount must be at least 1 and period must pass PERIOD_CHECK. paid_on may be null, and
// record_settlement then uses today.
const http::Schema& settlement_body() {
  static const http::Schema s{
      "LabSettlementIn",
      {Field::string("lab_name").def("").max_length(120),
       Field::string("period").required().with_check(PERIOD_CHECK),
       Field::integer("amount").required().min(1), Field::date("paid_on").nullable(),
       Field::string("invoice_no").def("").max_length(60),
       Field::string("method").def("").max_length(40),
       Field::string("note").def("").max_length(500)}};
  return s;
}

// Owners alone see lab costs in the case views and the catalogue.
bool is_owner(http::Context& ctx) { return ctx.caller().role == auth::OWNER; }

LabCase case_or_404(http::Context& ctx) {
  return ctx.find_or_404<LabCase>(lab_cases_table(), ctx.param("case_id"), NO_SUCH_CASE);
}

// Renders one case as the caller's role may see it, against today's IST date.
json::object answer(http::Context& ctx, const LabCase& c) {
  return case_out(ctx.db(), ctx.scope(), c, is_owner(ctx), core::today_ist());
}

// The counts are read inside the same uncommitted unit as the sync, so they already include the
// newly raised cases.
json::value sync_cases(http::Context& ctx) {
  const auto done = sync(ctx.db(), ctx.caller(), ctx.query.i64("days"), ctx.client_ip);
  auto tally = counts(ctx.db(), ctx.scope(), core::today_ist());
  ctx.db().commit();
  return json::object{
      {"bills_scanned", done.bills_scanned}, {"raised", done.raised}, {"counts", std::move(tally)}};
}

// One today value serves both the filter and the output, so a case cannot be judged against two
// different dates.
json::value list(http::Context& ctx) {
  const auto today = core::today_ist();
  ListFilter f{ctx.query.str("stage"), ctx.query.str("patient_id"), ctx.query.str("lab"),
               ctx.query.str("q"), ctx.query.i64("limit")};
  const auto found = list_cases(ctx.db(), ctx.scope(), f, today);
  json::array labs;
  for (const auto& l : lab_names(ctx.db(), ctx.scope())) labs.push_back(json::string(l));
  return json::object{{"items", cases_out(ctx.db(), ctx.scope(), found, is_owner(ctx), today)},
                      {"counts", counts(ctx.db(), ctx.scope(), today)},
                      {"labs", std::move(labs)},
                      {"can_see_cost", is_owner(ctx)}};
}

json::value catalogue(http::Context& ctx) { return catalogue_out(is_owner(ctx)); }

// The patient is looked up first, so an unknown patient gets a 404 before anything is written. The
// stored id comes from the record found, not from the body.
json::value create(http::Context& ctx) {
  const auto patient = ctx.find_or_404<patients::Patient>(
      patients::patients_table(), ctx.body.str("patient_id"), "Patient not found");
  CaseIn in;
  in.patient_id = patient.id;
  in.label = ctx.body.str("label");
  in.rate_code = ctx.body.str("rate_code");
  in.treatment_slug = ctx.body.str("treatment_slug");
  in.tooth_numbers = ctx.body.at("tooth_numbers").as_array();
  in.units = ctx.body.i64("units");
  in.billed_on = ctx.body.str("billed_on");
  in.billed_amount = ctx.body.i64("billed_amount");
  in.bill_id = ctx.body.str("bill_id");
  in.lab_name = ctx.body.str("lab_name");
  in.shade = ctx.body.str("shade");
  in.docket_no = ctx.body.str("docket_no");
  in.notes = ctx.body.str("notes");
  const auto made = create_case(ctx.db(), ctx.caller(), patient, in, ctx.client_ip);
  auto out = answer(ctx, made);
  ctx.db().commit();
  return out;
}

json::value read(http::Context& ctx) { return answer(ctx, case_or_404(ctx)); }

// Copies only the keys the client actually sent, so patch_case leaves omitted fields alone and
// sees an explicit null as a request to clear.
json::value patch(http::Context& ctx) {
  auto c = case_or_404(ctx);
  json::object sent;
  for (const auto& kv : ctx.body.values())
    if (ctx.body.sent(kv.key())) sent[kv.key()] = kv.value();
  const auto done = patch_case(ctx.db(), ctx.caller(), std::move(c), sent, ctx.client_ip);
  auto out = answer(ctx, done);
  ctx.db().commit();
  return out;
}

json::value stage(http::Context& ctx) {
  auto c = case_or_404(ctx);
  StageIn in;
  in.stage = ctx.body.str("stage");
  in.units = ctx.body.opt_i64("units");
  in.tooth_numbers = ctx.body.at("tooth_numbers").as_array();
  in.on = ctx.body.str("on");
  in.expected_on = ctx.body.opt_str("expected_on");
  in.lab_name = ctx.body.str("lab_name");
  in.docket_no = ctx.body.str("docket_no");
  in.reason = ctx.body.str("reason");
  const auto moved = move_stage(ctx.db(), ctx.caller(), std::move(c), in, ctx.client_ip);
  auto out = answer(ctx, moved);
  ctx.db().commit();
  return out;
}

// Both halves are rendered in one call: index 0 is the part broken off, and index 1 is what
// remains.
json::value split(http::Context& ctx) {
  auto c = case_or_404(ctx);
  const auto parts = split_case(ctx.db(), ctx.caller(), std::move(c), ctx.body.opt_i64("units"),
                                ctx.body.at("tooth_numbers").as_array(), ctx.client_ip);
  const auto today = core::today_ist();
  auto both = cases_out(ctx.db(), ctx.scope(), {parts.part, parts.remainder}, is_owner(ctx), today);
  ctx.db().commit();
  return json::object{{"part", both.at(0)}, {"remainder", both.at(1)}};
}

// The log line is written only after the commit has succeeded.
json::value apply_rates(http::Context& ctx) {
  const auto done =
      apply_standard_rates(ctx.db(), ctx.caller(), ctx.body.flag("overwrite"), ctx.client_ip);
  auto tally = counts(ctx.db(), ctx.scope(), core::today_ist());
  ctx.db().commit();
  log::get("vellumcrest.clinic.labwork")
      ->info("lab rates applied to {} case(s); {} have no standard rate", done.filled,
             done.no_standard_rate);
  return json::object{{"filled", done.filled},
                      {"no_standard_rate", done.no_standard_rate},
                      {"rate_needs_teeth", done.rate_needs_teeth},
                      {"counts", std::move(tally)}};
}

// The schema keeps months within 1..60, so the cast to int cannot overflow.
json::value ledger_of(http::Context& ctx) {
  return ledger(ctx.db(), ctx.scope(), static_cast<int>(ctx.query.i64("months")),
                core::today_ist());
}

json::value pay_lab(http::Context& ctx) {
  SettlementIn in;
  in.lab_name = ctx.body.str("lab_name");
  in.period = ctx.body.str("period");
  in.amount = ctx.body.i64("amount");
  in.paid_on = ctx.body.opt_str("paid_on");
  in.invoice_no = ctx.body.str("invoice_no");
  in.method = ctx.body.str("method");
  in.note = ctx.body.str("note");
  const auto s = record_settlement(ctx.db(), ctx.caller(), in, ctx.client_ip);
  ctx.db().commit();
  return json::object{{"id", s.id},
                      {"lab_name", s.lab_name},
                      {"period", s.period},
                      {"amount", s.amount},
                      {"amount_display", money::inr(s.amount)},
                      {"paid_on", core::json_or_null(s.paid_on)},
                      {"invoice_no", s.invoice_no}};
}

// Replies with the id it was given once the delete and its audit row are committed.
json::value unpay_lab(http::Context& ctx) {
  const auto& id = ctx.param("settlement_id");
  delete_settlement(ctx.db(), ctx.caller(), id, ctx.client_ip);
  ctx.db().commit();
  return json::object{{"deleted", id}};
}

const http::RouteGroup route{"lab"};

// Builds the route like any other, then limits it to the OWNER role, with the given text as the
// refusal.
http::Route owner_route(std::string method, std::string path, bool writes, std::string summary,
                        std::string refusal, http::Handler handler) {
  auto r =
      route(std::move(method), std::move(path), writes, std::move(summary), std::move(handler));
  r.roles = http::Roles{{auth::OWNER}, std::move(refusal)};
  return r;
}

}  // namespace

// Sync, list, catalogue, create, read, patch, stage and split are open to any caller role.
// Applying rates, the ledger, and recording and deleting payments are owner-only, and the delete
// reuses the refusal text of recording. The routes that create something answer 201.
void add_lab_work_routes(http::Router& router) {
  auto synced = route("POST", "/lab-cases/sync", true, "Raise the lab work of bills not yet raised",
                      sync_cases);
  synced.query = &sync_query();
  router.add(std::move(synced));
  auto listed = route("GET", "/lab-cases", false, "The lab register", list);
  listed.query = &list_query();
  router.add(std::move(listed));
  router.add(route("GET", "/lab-cases/catalogue", false, "Lab items and stages", catalogue));
  auto rates = owner_route("POST", "/lab-cases/apply-standard-rates", true,
                           "Fill lab costs from the standard rates", COST_OWNER_ONLY, apply_rates);
  rates.body = &rates_body();
  router.add(std::move(rates));
  auto owed = owner_route("GET", "/lab-cases/ledger", false, "What the clinic owes each lab",
                          "What the clinic pays its labs is owner-only.", ledger_of);
  owed.query = &ledger_query();
  router.add(std::move(owed));
  auto made = route("POST", "/lab-cases", true, "Raise a lab case by hand", create);
  made.body = &create_body();
  made.status = 201;
  router.add(std::move(made));
  router.add(route("GET", "/lab-cases/{case_id}", false, "One lab case", read));
  auto patched = route("PATCH", "/lab-cases/{case_id}", true, "Correct a case's paperwork", patch);
  patched.body = &patch_body();
  router.add(std::move(patched));
  auto moved = route("POST", "/lab-cases/{case_id}/stage", true, "Move a case", stage);
  moved.body = &stage_body();
  router.add(std::move(moved));
  auto parted = route("POST", "/lab-cases/{case_id}/split", true, "Break units off a case", split);
  parted.body = &split_body();
  parted.status = 201;
  router.add(std::move(parted));
  auto paid = owner_route("POST", "/lab-settlements", true, "Record a payment to a lab",
                          "Recording a payment to a lab is owner-only.", pay_lab);
  paid.body = &settlement_body();
  paid.status = 201;
  router.add(std::move(paid));
  router.add(owner_route("DELETE", "/lab-settlements/{settlement_id}", true,
                         "Remove a payment to a lab entered in error",
                         "Recording a payment to a lab is owner-only.", unpay_lab));
}

}  // namespace vc::lab
