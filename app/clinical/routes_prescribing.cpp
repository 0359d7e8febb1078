/*
 * Serves prescribing: the formulary, prescribing rules, paediatric doses, annex catalogues, and
 * issuing, voiding, print counting, listing and showing prescriptions. Every route is Staff access
 * narrowed by prescribers(), so staff outside auth::CLINICAL_ROLES are refused with NOT_PERMITTED.
 * Issuing validates the body with issue_body and line_schema, converts it with prescription_in and
 * leaves the work to issue_prescription. Writing handlers audit and then commit. Every
 * prescription answer attaches its lines through items_of before serialising.
 */
#include "app/auth/users.h"
#include "app/clinical/aftercare.h"
#include "app/clinical/conditions.h"
#include "app/clinical/formulary.h"
#include "app/clinical/paediatric.h"
#include "app/clinical/prescriptions.h"
#include "app/clinical/routes.h"
#include "app/core/text.h"
#include "app/warranty/terms.h"

namespace vc::clinical {

namespace json = boost::json;
using http::Field;
using http::FieldType;

namespace {

constexpr const char* NOT_PERMITTED = "Not permitted to prescribe";

// The front desk neither prescribes nor reads what a prescriber works from.
http::Roles prescribers() { return {auth::CLINICAL_ROLES, NOT_PERMITTED}; }

// Copies a list of codes into a JSON array of strings, used for the penicillin and NSAID groups.
json::array codes(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& c : list) out.emplace_back(c);
  return out;
}

json::value formulary(http::Context& ctx) {
  // The clinic's active items and the child dose sets come back in one answer.
  return json::object{{"items", active_formulary(ctx.db(), ctx.scope())},
                      {"child_sets", child_sets_json()}};
}

json::value prescription_annexes(http::Context&) {
  // Reads nothing from the context, so every clinic gets the same aftercare, warranty and zirconia
  // tier lists.
  return json::object{{"aftercare", aftercare::available()},
                      {"warranty", warranty::available()},
                      {"zirconia_tiers", warranty::zirconia_tiers_json()}};
}

json::value prescribing_rules(http::Context&) {
  // Serialises every entry of RULES in order, together with the two drug groups and the
  // disclaimer.
  json::array rules;
  for (const auto& r : RULES) rules.push_back(rule_json(r));
  return json::object{
      {"rules", std::move(rules)},
      {"groups", json::object{{"penicillins", codes(PENICILLINS)}, {"nsaids", codes(NSAIDS)}}},
      {"disclaimer", DISCLAIMER}};
}

const http::Schema& dose_query() {
  // Only code is required. Weight and the age and liquid fields are optional and bounded, for
  // example age_months at most 1440 and liquid_index 0 to 9.
  static const http::Schema s{
      "PaediatricDoseQuery",
      {Field::string("code").required().max_length(40), Field::number("weight_kg").min(1).max(250),
       Field::integer("age_years").min(0).max(120), Field::integer("age_months").min(0).max(1440),
       Field::integer("liquid_index").min(0).max(9)}};
  return s;
}

json::value paediatric_dose(http::Context& ctx) {
  const auto& q = ctx.query;
  paediatric::DoseRequest request;
  request.code = q.str("code");
  if (q.has("weight_kg")) request.weight_kg = q.num("weight_kg");
  // The casts to int cannot overflow, because the schema bounds these values to at most 1440.
  if (q.has("age_years")) request.age_years = static_cast<int>(q.i64("age_years"));
  if (q.has("age_months")) request.age_months = static_cast<int>(q.i64("age_months"));
  if (q.has("liquid_index")) request.liquid_index = static_cast<int>(q.i64("liquid_index"));
  // Refusals are ordinary answers: the console branches on `ok`.
  const auto calc = paediatric::calculate(request);
  // A refusal reports reviewed from is_reviewed(), while a success sets it to true before the
  // result fields are copied in.
  if (!calc.ok())
    return json::object{
        {"ok", false}, {"reason", calc.refusal}, {"reviewed", paediatric::is_reviewed()}};
  json::object out{{"ok", true}, {"reviewed", true}};
  // Result keys are copied after ok and reviewed, so a key of the same name from result_json would
  // replace them.
  for (auto& [key, value] : paediatric::result_json(*calc.result)) out[key] = value;
  return out;
}

std::optional<std::string> not_blank(json::value& v) {
  // Example: a drug name of a single space passes min_length(1) but trims to empty and is refused
  // here.
  if (core::trim(v.as_string()).empty()) return "drug_name cannot be blank";
  return std::nullopt;
}

const http::Schema& line_schema() {
  // Only drug_name is required. route defaults to "oral" like the table column, and every other
  // field defaults to an empty string.
  static const http::Schema s{
      "PrescriptionLineIn",
      {Field::string("drug_name").required().min_length(1).max_length(200).with_check(not_blank),
       Field::string("formulary_code").def(""), Field::string("strength").def(""),
       Field::string("form").def(""), Field::string("dose").def(""),
       Field::string("frequency").def(""), Field::string("duration").def(""),
       Field::string("timing").def(""), Field::string("instructions").def(""),
       Field::string("route").def("oral")}};
  return s;
}

// Lists of 1 to 20 lines; the schema checks each line.
std::optional<std::string> one_to_twenty(json::value& v) {
  // Example: an empty list gives n = 0 and a 21-line list gives n = 21, and both are refused; 1
  // through 20 pass.
  const auto n = v.as_array().size();
  if (n < 1 || n > 20) return "A prescription has 1 to 20 lines";
  return std::nullopt;
}

const http::Schema& issue_body() {
  // patient_id, appointment_id and items are required. valid_days runs 1 to 90 with default 5,
  // matching the column default. The nullable fields default to null, so leaving them out and
  // sending null read alike.
  static const http::Schema s{
      "PrescriptionIn",
      {Field::string("patient_id").required(), Field::string("appointment_id").required(),
       Field::array("items", FieldType::Object, &line_schema())
           .required()
           .with_check(one_to_twenty),
       Field::string("chief_complaint").def(""), Field::string("treatment_advised").def(""),
       Field::string("treatment_agreed").def(""), Field::string("refusal_reason").def(""),
       Field::string("advice").def(""), Field::date("follow_up_on").nullable().def(nullptr),
       Field::integer("valid_days").min(1).max(90).def(5), Field::string("lang").def("en"),
       Field::integer("patient_age_years").min(0).max(120).nullable().def(nullptr),
       Field::number("weight_kg").min(1).max(250).nullable().def(nullptr),
       Field::boolean("weight_was_estimated").def(false), Field::string("aftercare_slug").def(""),
       Field::string("warranty_key").def(""),
       Field::integer("warranty_years").nullable().def(nullptr),
       Field::string("consent_record_id").def("")}};
  return s;
}

const http::Schema& void_body() {
  // Unlike the exam void, reason here is required and must have at least one character.
  static const http::Schema s{"PrescriptionVoidIn",
                              {Field::string("reason").required().min_length(1).max_length(300)}};
  return s;
}

const http::Schema& list_query() {
  // Both filters default to empty, which list_rx treats as no filter.
  static const http::Schema s{
      "PrescriptionListQuery",
      {Field::string("patient_id").def(""), Field::string("appointment_id").def("")}};
  return s;
}

std::string text_of(const json::object& o, std::string_view key) {
  // Uses at, which throws when the key is missing. line_schema's defaults put every key in place
  // first.
  return std::string(o.at(key).as_string());
}

PrescriptionIn prescription_in(const http::Validated& b) {
  PrescriptionIn in;
  in.patient_id = b.str("patient_id");
  in.appointment_id = b.str("appointment_id");
  for (const auto& v : b.at("items").as_array()) {
    const auto& l = v.as_object();
    // The braced list is positional, so its order must follow the line struct's members: code
    // before name, and route before instructions.
    in.items.push_back({text_of(l, "formulary_code"), text_of(l, "drug_name"),
                        text_of(l, "strength"), text_of(l, "form"), text_of(l, "dose"),
                        text_of(l, "frequency"), text_of(l, "duration"), text_of(l, "timing"),
                        text_of(l, "route"), text_of(l, "instructions")});
  }
  in.chief_complaint = b.str("chief_complaint");
  in.treatment_advised = b.str("treatment_advised");
  in.treatment_agreed = b.str("treatment_agreed");
  in.refusal_reason = b.str("refusal_reason");
  in.advice = b.str("advice");
  // follow_up_on is a nullable date, carried on as an optional string.
  in.follow_up_on = b.opt_str("follow_up_on");
  in.valid_days = b.i64("valid_days");
  in.lang = b.str("lang");
  in.patient_age_years = b.opt_i64("patient_age_years");
  // weight_kg is set only when present; otherwise the optional stays empty.
  if (b.has("weight_kg")) in.weight_kg = b.num("weight_kg");
  in.weight_was_estimated = b.flag("weight_was_estimated");
  in.aftercare_slug = b.str("aftercare_slug");
  in.warranty_key = b.str("warranty_key");
  in.warranty_years = b.opt_i64("warranty_years");
  in.consent_record_id = b.str("consent_record_id");
  return in;
}

Prescription rx_or_404(http::Context& ctx) {
  return ctx.find_or_404<Prescription>(prescriptions_table(), ctx.param("rx_id"), RX_NOT_FOUND);
}

json::value issue(http::Context& ctx) {
  // issue_prescription returns the row, its lines and a recall id, and all three feed the audit.
  const auto made = issue_prescription(ctx.db(), ctx.caller(), prescription_in(ctx.body));
  ctx.audit("prescription.create", "prescription", made.rx.id,
            {{"patient_id", made.rx.patient_id},
             {"appointment_id", made.rx.appointment_id},
             {"item_count", static_cast<std::int64_t>(made.items.size())},
             {"recall_id", made.recall_id}});
  ctx.db().commit();
  return prescription_json(made.rx, made.items);
}

json::value void_rx(http::Context& ctx) {
  auto rx = rx_or_404(ctx);
  // void_prescription returns the ids of the recalls it dismissed, which are audited as a JSON
  // array.
  const auto dismissed = void_prescription(ctx.db(), ctx.caller(), rx, ctx.body.str("reason"));
  json::array ids;
  for (const auto& id : dismissed) ids.emplace_back(id);
  ctx.audit("prescription.void", "prescription", rx.id,
            {{"patient_id", rx.patient_id}, {"recalls_dismissed", std::move(ids)}});
  // The response reloads the lines through items_of and is built before the commit.
  auto answer = prescription_json(rx, items_of(ctx.db(), ctx.scope(), rx.id));
  ctx.db().commit();
  return answer;
}

json::value printed(http::Context& ctx) {
  auto rx = rx_or_404(ctx);
  // count_print is handed rx itself, and the answer reads rx.printed_count after it. This route
  // takes no body.
  count_print(ctx.db(), ctx.scope(), rx);
  ctx.db().commit();
  return json::object{{"id", rx.id}, {"printed_count", rx.printed_count}};
}

json::value list_rx(http::Context& ctx) {
  std::string where;
  db::Params params;
  // Builds the WHERE text from the two fixed key names only, and the values are bound as
  // parameters. Example: with both given it reads "patient_id = ? AND appointment_id = ?" with
  // params in that order. With neither given, where stays empty and only the scope filters.
  for (const char* key : {"patient_id", "appointment_id"})
    if (const auto v = ctx.query.str(key); !v.empty()) {
      where += (where.empty() ? "" : " AND ") + std::string(key) + " = ?";
      params.emplace_back(v);
    }
  json::array items;
  // Returns at most 200 rows, newest first, with id breaking ties on issued_at. Each row's lines
  // are read by a separate items_of call.
  for (const auto& rx : db::from_rows<Prescription>(
           db::select(ctx.db(), ctx.scope(), prescriptions_table(), where, params,
                      "ORDER BY issued_at DESC, id DESC LIMIT 200")))
    items.push_back(prescription_json(rx, items_of(ctx.db(), ctx.scope(), rx.id)));
  return json::object{{"items", std::move(items)}};
}

json::value show_rx(http::Context& ctx) {
  // Same answer shape as one entry of the list.
  const auto rx = rx_or_404(ctx);
  return prescription_json(rx, items_of(ctx.db(), ctx.scope(), rx.id));
}

}  // namespace

// All five routes are Staff access narrowed to prescribers(). Only issuing answers 201.
void add_prescription_routes(http::Router& router) {
  router.add({.method = "POST",
              .path = "/prescriptions",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .writes = true,
              .body = &issue_body(),
              .status = 201,
              .summary = "Issue a prescription",
              .tag = "prescriptions",
              .handler = issue});
  router.add({.method = "POST",
              .path = "/prescriptions/{rx_id}/void",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .writes = true,
              .body = &void_body(),
              .summary = "Void a prescription with a reason",
              .tag = "prescriptions",
              .handler = void_rx});
  router.add({.method = "POST",
              .path = "/prescriptions/{rx_id}/printed",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .writes = true,
              .summary = "Count a printed copy",
              .tag = "prescriptions",
              .handler = printed});
  router.add({.method = "GET",
              .path = "/prescriptions",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .query = &list_query(),
              .summary = "The clinic's most recent prescriptions",
              .tag = "prescriptions",
              .handler = list_rx});
  router.add({.method = "GET",
              .path = "/prescriptions/{rx_id}",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .summary = "One prescription",
              .tag = "prescriptions",
              .handler = show_rx});
}

// Read-only routes that feed the prescription composer, each with the same prescriber restriction.
void add_prescribing_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/formulary",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .summary = "The clinic's active formulary with each drug's paediatric status",
              .tag = "prescriptions",
              .handler = formulary});
  router.add({.method = "GET",
              .path = "/prescribing-rules",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .summary = "The prescribing rules the composer applies",
              .tag = "prescriptions",
              .handler = prescribing_rules});
  // The only route in this group that takes a validated query.
  router.add({.method = "GET",
              .path = "/paediatric-dose",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .query = &dose_query(),
              .summary = "A child's dose for one formulary drug",
              .tag = "prescriptions",
              .handler = paediatric_dose});
  router.add({.method = "GET",
              .path = "/prescription-annexes",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .summary = "The aftercare sheets and warranty terms a prescription may carry",
              .tag = "prescriptions",
              .handler = prescription_annexes});
}

}  // namespace vc::clinical
