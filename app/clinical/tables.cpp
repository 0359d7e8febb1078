/*
 * Declares the database tables for clinical records: the formulary, prescriptions and their lines,
 * exam findings and procedures, habits, exam settings, plan items and visit notes. Each table is a
 * function-local static built on first call. It gives the table's name, id prefix, columns with
 * their defaults and indexes, and the record type its rows map to through describe_record. Every
 * table has a clinic_id column. exam_settings and exam_plan_items have no id prefix and are keyed
 * by clinic_id and finding_id instead.
 */
#include "app/clinical/tables.h"

#include "app/core/record.h"

namespace vc::clinical {

using namespace db;

// is_default_for is a JSON list that defaults to [], sort_order defaults to 100 and active
// defaults to true.
const Table& formulary_items_table() {
  static const Table t{
      .name = "formulary_items",
      .id_prefix = "FRM",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("code").not_null().indexed(), col::str("drug_name").not_null(),
                  col::str("strength").def(""), col::str("form").def(""),
                  col::str("default_dose").def(""), col::str("default_frequency").def(""),
                  col::str("default_duration").def(""), col::str("default_route").def("oral"),
                  col::str("default_timing").def(""), col::str("default_instructions").def(""),
                  col::str("category").def("").indexed(), col::str("caution").def(""),
                  col::json("is_default_for").def("[]"), col::integer("sort_order").def(val(100)),
                  col::boolean("active").def(val(true)), col::datetime("created_at").now()},
      // A code occurs once per clinic: prescriptions, rules and the
      // paediatric table name drugs by it.
      .indexes = {{"ix_formulary_clinic_code", {"clinic_id", "code"}, true, ""}},
      .record = describe_record<FormularyItem>("FormularyItem")};
  return t;
}

const Table& prescriptions_table() {
  // Columns declared without a default are patient_age_years, weight_kg_at_issue, follow_up_on,
  // voided_at and the two print times. status defaults to RX_ISSUED and valid_days to 5. The two
  // indexes pair clinic_id with patient_id and with issued_at.
  static const Table t{.name = "prescriptions",
                       .id_prefix = "RX",
                       .columns = {col::str("id").primary(),
                                   col::str("clinic_id").not_null().indexed(),
                                   col::str("patient_id").not_null().indexed(),
                                   col::str("appointment_id").not_null().indexed(),
                                   col::str("prescriber_id").not_null().indexed(),
                                   col::str("prescriber_name").def(""),
                                   col::str("prescriber_qualification").def(""),
                                   col::str("prescriber_reg_no").def(""),
                                   col::str("patient_name_at_issue").def(""),
                                   col::integer("patient_age_years"),
                                   col::str("patient_sex").def(""),
                                   col::real("weight_kg_at_issue"),
                                   col::boolean("weight_was_estimated").def(val(false)),
                                   col::str("chief_complaint").def(""),
                                   col::str("treatment_advised").def(""),
                                   col::str("advice").def(""),
                                   col::date("follow_up_on"),
                                   col::str("treatment_agreed").def(""),
                                   col::str("treatment_declined").def(""),
                                   col::str("refusal_reason").def(""),
                                   col::json("annexes").def("[]"),
                                   col::str("allergies_at_issue").def(""),
                                   col::json("medical_flags_at_issue").def("{}"),
                                   col::integer("valid_days").def(val(5)),
                                   col::str("status").def(RX_ISSUED).indexed(),
                                   col::datetime("voided_at"),
                                   col::str("voided_by").def(""),
                                   col::str("void_reason").def(""),
                                   col::str("lang").def("en"),
                                   col::integer("printed_count").def(val(0)),
                                   col::datetime("first_printed_at"),
                                   col::datetime("last_printed_at"),
                                   col::datetime("issued_at").not_null().indexed(),
                                   col::str("created_by").def("")},
                       .indexes = {{"ix_rx_clinic_patient", {"clinic_id", "patient_id"}, false, ""},
                                   {"ix_rx_clinic_issued", {"clinic_id", "issued_at"}, false, ""}},
                       .record = describe_record<Prescription>("Prescription")};
  return t;
}

// Lines carry their clinic so that they are read through the same scope as
// their prescription.
const Table& prescription_items_table() {
  // position orders the lines within a prescription, and the (prescription_id, position) index
  // serves lookups by prescription in that order.
  static const Table t{
      .name = "prescription_items",
      .id_prefix = "RXI",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("prescription_id").not_null().indexed(),
                  col::integer("position").def(val(0)), col::str("formulary_code").def(""),
                  col::str("drug_name").not_null(), col::str("strength").def(""),
                  col::str("form").def(""), col::str("dose").def(""), col::str("frequency").def(""),
                  col::str("duration").def(""), col::str("timing").def(""),
                  col::str("route").def("oral"), col::str("instructions").def("")},
      .indexes = {{"ix_rxitem_rx_pos", {"prescription_id", "position"}, false, ""}},
      .record = describe_record<PrescriptionItem>("PrescriptionItem")};
  return t;
}

const Table& exam_findings_table() {
  // New findings default to plan "watch" and status ACTIVE. The index pairs patient_id with
  // visit_date and leaves out clinic_id.
  static const Table t{
      .name = "exam_findings",
      .id_prefix = "FND",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(), col::str("appointment_id").def(""),
                  col::date("visit_date").not_null(), col::str("kind").not_null(),
                  col::str("site").def(""), col::json("teeth").def("[]"),
                  col::str("condition").def(""), col::str("text").def(""),
                  col::json("detail").def("{}"), col::str("plan").def("watch"),
                  col::str("status").def(ACTIVE), col::str("void_reason").def(""),
                  col::str("created_by").def(""), col::datetime("created_at").now(),
                  col::datetime("updated_at").now()},
      .indexes = {{"ix_findings_patient_date", {"patient_id", "visit_date"}, false, ""}},
      .record = describe_record<Finding>("Finding")};
  return t;
}

const Table& exam_procedures_table() {
  // Procedures default to ACTIVE like findings. teeth and data default to an empty JSON list and
  // object, and the index pairs patient_id with form.
  static const Table t{
      .name = "exam_procedures",
      .id_prefix = "PRC",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(), col::str("appointment_id").def(""),
                  col::date("visit_date").not_null(), col::str("form").not_null(),
                  col::json("teeth").def("[]"), col::json("data").def("{}"),
                  col::str("summary").def(""), col::str("status").def(ACTIVE),
                  col::str("void_reason").def(""), col::str("created_by").def(""),
                  col::datetime("created_at").now()},
      .indexes = {{"ix_procedures_patient_form", {"patient_id", "form"}, false, ""}},
      .record = describe_record<ProcedureRecord>("ProcedureRecord")};
  return t;
}

const Table& patient_habits_table() {
  // recorded_on is required, while ended_on has no default. This table declares no composite
  // index.
  static const Table t{
      .name = "patient_habits",
      .id_prefix = "HAB",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(), col::str("habit").not_null(),
                  col::str("detail").def(""), col::date("recorded_on").not_null(),
                  col::date("ended_on"), col::str("recorded_by").def(""),
                  col::datetime("created_at").now()},
      .record = describe_record<PatientHabit>("PatientHabit")};
  return t;
}

const Table& exam_settings_table() {
  // Keyed by clinic_id, so each clinic has at most one row, with all its settings in the data
  // object. No record description is attached.
  static const Table t{.name = "exam_settings",
                       .columns = {col::str("clinic_id").primary(), col::json("data").def("{}"),
                                   col::datetime("updated_at").now()}};
  return t;
}

const Table& exam_plan_items_table() {
  // Keyed by finding_id, so each finding has at most one plan row. phase defaults to 2 and sort to
  // 0.
  static const Table t{
      .name = "exam_plan_items",
      .columns = {col::str("finding_id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(), col::integer("phase").def(val(2)),
                  col::str("treatment_slug").def(""), col::integer("sort").def(val(0)),
                  col::str("note").def(""), col::str("updated_by").def(""),
                  col::datetime("updated_at").now()},
      .record = describe_record<PlanItem>("PlanItem")};
  return t;
}

const Table& visit_notes_table() {
  // Addenda live in a JSON array on the note itself, defaulting to empty, rather than in a table
  // of their own.
  static const Table t{
      .name = "visit_notes",
      .id_prefix = "VNT",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(), col::str("appointment_id").def(""),
                  col::date("visit_date").not_null(), col::str("complaint").def(""),
                  col::str("diagnosis").def(""), col::str("done").def(""),
                  col::str("advice").def(""), col::str("next_step").def(""),
                  col::json("addenda").def("[]"), col::str("created_by").def(""),
                  col::datetime("created_at").now(), col::datetime("updated_at").now()},
      // One note per patient per day, held by the database too: two dentists
      // saving at once cannot make two.
      .indexes =
          {{"ix_visitnote_patient_day", {"clinic_id", "patient_id", "visit_date"}, true, ""}},
      .record = describe_record<VisitNote>("VisitNote")};
  return t;
}

}  // namespace vc::clinical
