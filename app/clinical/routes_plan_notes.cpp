/*
 * Places findings in the treatment plan and writes the daily visit note with its addenda.
 * put_plan_item changes one finding's plan row, put_note saves today's note for a patient, and
 * post_addendum appends text to an existing note. The note handlers check the patient with a local
 * writable_patient, so an anonymised record refuses them with 409. Plan item changes look up only
 * the finding. Each handler audits before committing, and the note handlers build their answer
 * before the commit.
 */
#include "app/clinical/exam_records.h"
#include "app/clinical/routes.h"
#include "app/clinical/treatment_plan.h"
#include "app/clinical/visit_notes.h"
#include "app/core/text.h"

namespace vc::clinical {

namespace json = boost::json;
using http::Field;

namespace {

// A record that no longer names anyone takes no new clinical entries.
patients::Patient writable_patient(http::Context& ctx, const std::string& id) {
  auto p = ctx.find_or_404<patients::Patient>(patients::patients_table(), id, "Patient not found");
  if (p.anonymised_at) throw http::HttpError(409, "This record has been anonymised.");
  return p;
}

const http::Schema& plan_item_body() {
  // All four fields are nullable with no default, so a body may change any subset. They reach
  // set_plan_item as optionals.
  static const http::Schema s{
      "PlanItemIn",
      {Field::integer("phase").nullable(), Field::string("treatment_slug").nullable(),
       Field::integer("sort").nullable(), Field::string("note").max_length(200).nullable()}};
  return s;
}

const http::Schema& note_body() {
  // Every field defaults to the empty string, so a save may fill in only some parts. Length limits
  // run from 1000 to 4000 characters.
  static const http::Schema s{
      "VisitNoteIn",
      {Field::string("appointment_id").def(""), Field::string("complaint").max_length(2000).def(""),
       Field::string("diagnosis").max_length(2000).def(""),
       Field::string("done").max_length(4000).def(""),
       Field::string("advice").max_length(4000).def(""),
       Field::string("next_step").max_length(1000).def("")}};
  return s;
}

// Blanks around the words do not count towards the three characters.
std::optional<std::string> three_after_trim(json::value& v) {
  // Example: "  ab  " is six characters and passes min_length(3), but trims to "ab" of length 2,
  // so this check refuses it.
  if (core::utf8_length(core::trim(v.as_string())) < 3) return "Write at least 3 characters";
  return std::nullopt;
}

const http::Schema& addendum_body() {
  // Both min_length(3) and three_after_trim apply. The second catches padding that the first still
  // counts.
  static const http::Schema s{
      "AddendumIn",
      {Field::string("text").required().min_length(3).max_length(2000).with_check(
          three_after_trim)}};
  return s;
}

json::value put_plan_item(http::Context& ctx) {
  const auto finding =
      ctx.find_or_404<Finding>(exam_findings_table(), ctx.param("finding_id"), "Finding not found");
  const auto& b = ctx.body;
  // The four optionals go straight into set_plan_item, which returns the plan row. phase and
  // treatment_slug are read back from that row for the audit.
  const auto row = set_plan_item(ctx.db(), ctx.caller(), finding,
                                 {.phase = b.opt_i64("phase"),
                                  .treatment_slug = b.opt_str("treatment_slug"),
                                  .sort = b.opt_i64("sort"),
                                  .note = b.opt_str("note")});
  ctx.audit("plan.item", "finding", finding.id,
            {{"phase", row.phase}, {"treatment", row.treatment_slug}});
  ctx.db().commit();
  // The response carries no plan data, only ok.
  return json::object{{"ok", true}};
}

json::value put_note(http::Context& ctx) {
  const auto patient = writable_patient(ctx, ctx.param("patient_id"));
  const auto& b = ctx.body;
  // The six text fields go to save_today_note. The visit_notes unique index on clinic, patient and
  // visit date keeps this to one note per patient per day.
  const auto note = save_today_note(ctx.db(), ctx.caller(), patient,
                                    {.appointment_id = b.str("appointment_id"),
                                     .complaint = b.str("complaint"),
                                     .diagnosis = b.str("diagnosis"),
                                     .done = b.str("done"),
                                     .advice = b.str("advice"),
                                     .next_step = b.str("next_step")});
  ctx.audit("visit_note.saved", "patient", patient.id, {{"note_id", note.id}});
  // note_json is built before commit, so it reads the saved note through the same database handle.
  auto answer = note_json(ctx.db(), ctx.scope(), note);
  ctx.db().commit();
  return answer;
}

json::value post_addendum(http::Context& ctx) {
  // The note is loaded first because its patient_id is what the anonymisation check needs.
  auto note = ctx.find_or_404<VisitNote>(visit_notes_table(), ctx.param("note_id"), NOTE_NOT_FOUND);
  const auto patient = writable_patient(ctx, note.patient_id);
  // The note is moved into add_addendum and replaced by its return value, so only the returned
  // note is used afterwards.
  note = add_addendum(ctx.db(), ctx.caller(), std::move(note), ctx.body.str("text"));
  ctx.audit("visit_note.addendum", "patient", patient.id, {{"note_id", note.id}});
  auto answer = note_json(ctx.db(), ctx.scope(), note);
  ctx.db().commit();
  return answer;
}

}  // namespace

// Called from add_exam_record_routes. Only the addendum route answers 201.
void add_plan_note_routes(http::Router& router) {
  using http::Access;
  router.add({.method = "PUT",
              .path = "/plan-items/{finding_id}",
              .access = Access::Clinical,
              .writes = true,
              .body = &plan_item_body(),
              .summary = "Change a finding's phase, treatment, order or note in the plan",
              .tag = "exam",
              .handler = put_plan_item});
  router.add({.method = "PUT",
              .path = "/patients/{patient_id}/visit-note",
              .access = Access::Clinical,
              .writes = true,
              .body = &note_body(),
              .summary = "Write today's visit note",
              .tag = "exam",
              .handler = put_note});
  router.add({.method = "POST",
              .path = "/visit-notes/{note_id}/addendum",
              .access = Access::Clinical,
              .writes = true,
              .body = &addendum_body(),
              .status = 201,
              .summary = "Add to a visit note",
              .tag = "exam",
              .handler = post_addendum});
}

}  // namespace vc::clinical
