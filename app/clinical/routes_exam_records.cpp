/*
 * Exposes the examination record over HTTP: findings, procedure forms, habits, clinic exam
 * settings and consultant messages. Each route pairs a static validation schema with a thin
 * handler. The handler reads the already validated body or query, loads the patient or record or
 * answers not found, and hands the work to the exam_records functions. It then writes an audit
 * entry and only after that commits. Creating a finding, recording a procedure and setting habits
 * go through writable_patient first. Schemas are function-local statics, so the addresses given to
 * router.add stay valid for the life of the program.
 */
#include "app/clinical/exam_records.h"
#include "app/clinical/routes.h"

namespace vc::clinical {

namespace json = boost::json;
using http::Field;
using http::FieldType;

namespace {

// Shared message for the 409 that writable_patient raises on an anonymised record.
constexpr const char* ANONYMISED = "This record has been anonymised.";

// Looks the patient up with find_or_404 and the "Patient not found" message. Read-only and consult
// handlers use this directly, so anonymisation does not stop them.
patients::Patient patient_or_404(http::Context& ctx, const std::string& id) {
  return ctx.find_or_404<patients::Patient>(patients::patients_table(), id, "Patient not found");
}

// A record that no longer names anyone takes no new clinical entries.
patients::Patient writable_patient(http::Context& ctx, const std::string& id) {
  auto p = patient_or_404(ctx, id);
  // Any set anonymised_at blocks the write, whatever time it holds.
  if (p.anonymised_at) throw http::HttpError(409, ANONYMISED);
  return p;
}

const http::Schema& finding_body() {
  // Only patient_id and kind are required. Every other field has a default, so handlers can call
  // str and at on them without checking presence. teeth accepts any JSON value and is passed on
  // unchecked, while detail must be an object.
  static const http::Schema s{
      "FindingIn",
      {Field::string("patient_id").required(), Field::string("appointment_id").def(""),
       Field::string("kind").required(), Field::string("site").max_length(80).def(""),
       Field::any("teeth").def(json::array{}), Field::string("condition").max_length(80).def(""),
       Field::string("text").max_length(500).def(""), Field::object("detail").def(json::object{}),
       Field::string("plan").def("")}};
  return s;
}

const http::Schema& finding_patch() {
  // Both fields are nullable and have no default, so a patch may carry either, both or neither.
  // update_finding receives them as optionals.
  static const http::Schema s{
      "FindingPatch",
      {Field::string("plan").nullable(), Field::string("text").max_length(500).nullable()}};
  return s;
}

const http::Schema& void_body() {
  // reason may be left out and then arrives as the empty string. The finding void and the
  // procedure void share this schema.
  static const http::Schema s{"VoidIn", {Field::string("reason").max_length(300).def("")}};
  return s;
}

const http::Schema& procedure_body() {
  static const http::Schema s{
      "ProcedureIn",
      {Field::string("patient_id").required(), Field::string("appointment_id").def(""),
       Field::string("form").required(), Field::object("data").def(json::object{})}};
  return s;
}

const http::Schema& habit_schema() {
  static const http::Schema s{
      "HabitIn",
      {Field::string("habit").required(), Field::string("detail").max_length(60).def("")}};
  return s;
}

// Each element of habits is checked against habit_schema. That schema makes habit a required
// string and fills detail with an empty default, which put_habits relies on.
const http::Schema& habits_body() {
  static const http::Schema s{
      "HabitsIn", {Field::array("habits", FieldType::Object, &habit_schema()).required()}};
  return s;
}

const http::Schema& consultant_schema() {
  // role must be 2 to 60 characters. name and phone default to empty strings.
  static const http::Schema s{"ConsultantIn",
                              {Field::string("role").required().min_length(2).max_length(60),
                               Field::string("name").max_length(80).def(""),
                               Field::string("phone").max_length(20).def("")}};
  return s;
}

// Every value of the protocols object is a list of texts.
std::optional<std::string> protocol_lists(json::value& v) {
  // as_object relies on the field already being validated as an object. An empty object passes.
  // Example: {"x": ["a", 5]} fails on the 5 with the step message, and {"x": "a"} fails with the
  // list message.
  for (const auto& [_, steps] : v.as_object()) {
    if (!steps.is_array()) return "Each complication needs a list of steps";
    for (const auto& s : steps.get_array())
      if (!s.is_string()) return "Each step must be text";
  }
  return std::nullopt;
}

const http::Schema& settings_body() {
  // Both fields are nullable and optional. put_settings passes on only those present in the body.
  static const http::Schema s{
      "ExamSettingsIn",
      {Field::array("consultants", FieldType::Object, &consultant_schema()).nullable(),
       Field::object("protocols").nullable().with_check(protocol_lists)}};
  return s;
}

const http::Schema& consult_body() {
  // Only patient_id is required. share_name defaults to false, and role, form and data default to
  // empty.
  static const http::Schema s{
      "ConsultMessageIn",
      {Field::string("patient_id").required(), Field::string("role").max_length(60).def(""),
       Field::string("form").def(""), Field::object("data").def(json::object{}),
       Field::boolean("share_name").def(false)}};
  return s;
}

const http::Schema& exam_query() {
  static const http::Schema s{"ExamQuery", {Field::string("appointment_id").def("")}};
  return s;
}

// Copies the named object out of the validated body. Any other value, such as a null, gives an
// empty object, so callers always pass an object on.
json::object object_of(const http::Validated& v, std::string_view name) {
  const auto& value = v.at(name);
  return value.is_object() ? value.get_object() : json::object{};
}

json::value exam(http::Context& ctx) {
  const auto patient = patient_or_404(ctx, ctx.param("patient_id"));
  // An absent appointment_id arrives as the empty string from exam_query's default and is passed
  // on unchanged.
  return exam_view(ctx.db(), ctx.scope(), patient, ctx.query.str("appointment_id"));
}

json::value create_finding(http::Context& ctx) {
  const auto& b = ctx.body;
  const auto patient = writable_patient(ctx, b.str("patient_id"));
  // The body's fields map one to one onto FindingIn, and teeth is handed over as the raw JSON
  // value.
  const FindingIn in{.appointment_id = b.str("appointment_id"),
                     .kind = b.str("kind"),
                     .site = b.str("site"),
                     .teeth = b.at("teeth"),
                     .condition = b.str("condition"),
                     .text = b.str("text"),
                     .detail = object_of(b, "detail"),
                     .plan = b.str("plan")};
  // record_finding gets the caller as well as the patient. The audit below takes its id and kind
  // from the saved finding, not from the body.
  const auto f = record_finding(ctx.db(), ctx.caller(), patient, in);
  ctx.audit("finding.created", "finding", f.id, {{"patient_id", patient.id}, {"kind", f.kind}});
  // The audit call comes before commit, so the audit entry goes out in the same commit as the
  // finding.
  ctx.db().commit();
  return finding_json(f);
}

// Takes finding_id from the path. The patch and void routes both use it.
Finding finding_or_404(http::Context& ctx) {
  return ctx.find_or_404<Finding>(exam_findings_table(), ctx.param("finding_id"),
                                  "Finding not found");
}

json::value patch_finding(http::Context& ctx) {
  // plan and text reach update_finding as optionals.
  const auto f = update_finding(ctx.db(), ctx.caller(), finding_or_404(ctx),
                                ctx.body.opt_str("plan"), ctx.body.opt_str("text"));
  // Only the resulting plan goes into the audit details; a change of text leaves no value there.
  ctx.audit("finding.updated", "finding", f.id, {{"plan", f.plan}});
  ctx.db().commit();
  return finding_json(f);
}

json::value void_finding_route(http::Context& ctx) {
  // void_finding is given the request scope rather than the caller, and the reason defaults to
  // empty.
  const auto f = void_finding(ctx.db(), ctx.scope(), finding_or_404(ctx), ctx.body.str("reason"));
  ctx.audit("finding.voided", "finding", f.id, {{"patient_id", f.patient_id}});
  ctx.db().commit();
  return finding_json(f);
}

json::value create_procedure(http::Context& ctx) {
  const auto& b = ctx.body;
  const auto patient = writable_patient(ctx, b.str("patient_id"));
  const auto p = record_procedure(ctx.db(), ctx.caller(), patient, b.str("appointment_id"),
                                  b.str("form"), object_of(b, "data"));
  ctx.audit("procedure.recorded", "procedure", p.id,
            {{"patient_id", patient.id}, {"form", p.form}});
  ctx.db().commit();
  return procedure_json(p);
}

json::value void_procedure_route(http::Context& ctx) {
  // Procedure ids come from the proc_id path parameter, and a miss answers "Record not found".
  const auto record = ctx.find_or_404<ProcedureRecord>(exam_procedures_table(),
                                                       ctx.param("proc_id"), "Record not found");
  const auto p = void_procedure(ctx.db(), ctx.scope(), record, ctx.body.str("reason"));
  ctx.audit("procedure.voided", "procedure", p.id,
            {{"patient_id", p.patient_id}, {"form", p.form}});
  ctx.db().commit();
  return procedure_json(p);
}

json::value put_habits(http::Context& ctx) {
  const auto patient = writable_patient(ctx, ctx.param("patient_id"));
  std::vector<HabitIn> listed;
  // The as_string calls assume each element passed habit_schema, so habit is present and detail
  // holds at least its empty default.
  for (const auto& h : ctx.body.at("habits").as_array())
    listed.push_back(
        {std::string(h.at("habit").as_string()), std::string(h.at("detail").as_string())});
  // The count set_habits returns is cast to a 64-bit integer for the JSON audit detail.
  const auto count = set_habits(ctx.db(), ctx.caller(), patient, listed);
  ctx.audit("patient.habits_updated", "patient", patient.id,
            {{"count", static_cast<std::int64_t>(count)}});
  // The answer is built before commit, so it reads the habits just written through the same
  // database handle.
  auto answer = habits_json(ctx.db(), ctx.scope(), patient.id);
  ctx.db().commit();
  return answer;
}

json::value get_settings(http::Context& ctx) {
  // Answers with the effective settings, not the stored row as it stands.
  return settings_json(effective_settings(ctx.db(), ctx.scope()));
}

json::value put_settings(http::Context& ctx) {
  const auto& b = ctx.body;
  std::optional<json::array> consultants;
  std::optional<json::object> protocols;
  // Only keys present in the body become engaged optionals. A missing key reaches save_settings as
  // nullopt.
  if (b.has("consultants")) consultants = b.at("consultants").as_array();
  if (b.has("protocols")) protocols = b.at("protocols").as_object();
  const auto s = save_settings(ctx.db(), ctx.scope(), consultants, protocols);
  // The clinic from the request scope is the audit subject, and no details are recorded.
  ctx.audit("exam.settings_updated", "clinic", ctx.scope().clinic_id(), {});
  ctx.db().commit();
  return settings_json(s);
}

json::value consult(http::Context& ctx) {
  const auto& b = ctx.body;
  // Uses patient_or_404, not writable_patient, so an anonymised patient still gets a composed
  // message.
  const auto patient = patient_or_404(ctx, b.str("patient_id"));
  auto answer = consult_message(ctx.db(), ctx.scope(), patient, b.str("role"), b.str("form"),
                                object_of(b, "data"), b.flag("share_name"));
  // role and form are audited as sent in the body, not taken from the composed answer.
  ctx.audit("exam.consult_composed", "patient", patient.id,
            {{"role", b.str("role")}, {"form", b.str("form")}});
  ctx.db().commit();
  return answer;
}

}  // namespace

// Every route here is Clinical except PUT /exam/settings, which needs Owner. Each writing route
// sets writes, and the finding and procedure creations answer 201.
void add_exam_record_routes(http::Router& router) {
  using http::Access;
  router.add({.method = "GET",
              .path = "/patients/{patient_id}/exam",
              .access = Access::Clinical,
              .query = &exam_query(),
              .summary = "The Examination tab in one answer",
              .tag = "exam",
              .handler = exam});
  router.add({.method = "POST",
              .path = "/findings",
              .access = Access::Clinical,
              .writes = true,
              .body = &finding_body(),
              .status = 201,
              .summary = "Record a finding",
              .tag = "exam",
              .handler = create_finding});
  router.add({.method = "PATCH",
              .path = "/findings/{finding_id}",
              .access = Access::Clinical,
              .writes = true,
              .body = &finding_patch(),
              .summary = "Change a finding's plan or today's wording",
              .tag = "exam",
              .handler = patch_finding});
  router.add({.method = "POST",
              .path = "/findings/{finding_id}/void",
              .access = Access::Clinical,
              .writes = true,
              .body = &void_body(),
              .summary = "Void a finding with a reason",
              .tag = "exam",
              .handler = void_finding_route});
  router.add({.method = "POST",
              .path = "/procedures",
              .access = Access::Clinical,
              .writes = true,
              .body = &procedure_body(),
              .status = 201,
              .summary = "Record a procedure form",
              .tag = "exam",
              .handler = create_procedure});
  // Shares void_body with the finding void, so both take the same optional reason of up to 300
  // characters.
  router.add({.method = "POST",
              .path = "/procedures/{proc_id}/void",
              .access = Access::Clinical,
              .writes = true,
              .body = &void_body(),
              .summary = "Void a procedure record with a reason",
              .tag = "exam",
              .handler = void_procedure_route});
  router.add({.method = "PUT",
              .path = "/patients/{patient_id}/habits",
              .access = Access::Clinical,
              .writes = true,
              .body = &habits_body(),
              .summary = "Set the patient's current habits",
              .tag = "exam",
              .handler = put_habits});
  router.add({.method = "GET",
              .path = "/exam/settings",
              .access = Access::Clinical,
              .summary = "The clinic's effective examination settings",
              .tag = "exam",
              .handler = get_settings});
  router.add({.method = "PUT",
              .path = "/exam/settings",
              .access = Access::Owner,
              .writes = true,
              .body = &settings_body(),
              .summary = "Change consultants and complication protocols",
              .tag = "exam",
              .handler = put_settings});
  router.add({.method = "POST",
              .path = "/exam/consult-message",
              .access = Access::Clinical,
              .writes = true,
              .body = &consult_body(),
              .summary = "Compose a message to a visiting consultant",
              .tag = "exam",
              .handler = consult});
  // Plan and visit-note routes are registered from here, so callers of this function get them too.
  add_plan_note_routes(router);
}

}  // namespace vc::clinical
