// The clinical area's tables.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/table.h"

namespace vc::clinical {

// A row of `formulary_items`. `is_default_for` keeps the stored JSON text: a
// hand-edited list that cannot be read is shown as none rather than failing
// the whole formulary.
struct FormularyItem {
  std::string id;
  std::string clinic_id;
  std::string code;
  std::string drug_name;
  std::string strength;
  std::string form;
  std::string default_dose;
  std::string default_frequency;
  std::string default_duration;
  std::string default_route = "oral";
  std::string default_timing;
  std::string default_instructions;
  std::string category;
  std::string caution;
  std::string is_default_for = "[]";
  std::int64_t sort_order = 100;
  bool active = true;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(FormularyItem, (),
                      (id, clinic_id, code, drug_name, strength, form, default_dose,
                       default_frequency, default_duration, default_route, default_timing,
                       default_instructions, category, caution, is_default_for, sort_order, active,
                       created_at))

// The clinic's own short list of drugs with adult starting defaults.
const db::Table& formulary_items_table();

inline constexpr const char* ACTIVE = "active";
inline constexpr const char* VOIDED = "voided";

// A row of `exam_findings`. `visit_date` is the IST day of recording.
struct Finding {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string appointment_id;
  std::string visit_date;
  std::string kind;
  std::string site;
  boost::json::array teeth;
  std::string condition;
  std::string text;
  boost::json::object detail;
  std::string plan = "watch";
  std::string status = ACTIVE;
  std::string void_reason;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Finding, (),
                      (id, clinic_id, patient_id, appointment_id, visit_date, kind, site, teeth,
                       condition, text, detail, plan, status, void_reason, created_by, created_at,
                       updated_at))

// A row of `exam_procedures`: never changed after creation except by voiding.
struct ProcedureRecord {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string appointment_id;
  std::string visit_date;
  std::string form;
  boost::json::array teeth;
  boost::json::object data;
  std::string summary;
  std::string status = ACTIVE;
  std::string void_reason;
  std::string created_by;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(ProcedureRecord, (),
                      (id, clinic_id, patient_id, appointment_id, visit_date, form, teeth, data,
                       summary, status, void_reason, created_by, created_at))

// A row of `patient_habits`: current while `ended_on` is unset.
struct PatientHabit {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string habit;
  std::string detail;
  std::string recorded_on;
  std::optional<std::string> ended_on;
  std::string recorded_by;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(PatientHabit, (),
                      (id, clinic_id, patient_id, habit, detail, recorded_on, ended_on, recorded_by,
                       created_at))

inline constexpr const char* RX_ISSUED = "issued";
inline constexpr const char* RX_VOIDED = "voided";

// A row of `prescriptions`: a signed document, so everything it shows is
// copied onto it at issue and only voiding and the print counters change it.
// `issued_at` is IST wall-clock; the other stamps are UTC.
struct Prescription {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string appointment_id;
  std::string prescriber_id;
  std::string prescriber_name;
  std::string prescriber_qualification;
  std::string prescriber_reg_no;
  std::string patient_name_at_issue;
  std::optional<std::int64_t> patient_age_years;
  std::string patient_sex;
  std::optional<double> weight_kg_at_issue;
  bool weight_was_estimated = false;
  std::string chief_complaint;
  std::string treatment_advised;
  std::string advice;
  std::optional<std::string> follow_up_on;
  std::string treatment_agreed;
  std::string treatment_declined;
  std::string refusal_reason;
  boost::json::array annexes;
  std::string allergies_at_issue;
  boost::json::object medical_flags_at_issue;
  std::int64_t valid_days = 5;
  std::string status = RX_ISSUED;
  std::optional<std::string> voided_at;
  std::string voided_by;
  std::string void_reason;
  std::string lang = "en";
  std::int64_t printed_count = 0;
  std::optional<std::string> first_printed_at;
  std::optional<std::string> last_printed_at;
  std::string issued_at;
  std::string created_by;
};
BOOST_DESCRIBE_STRUCT(Prescription, (),
                      (id, clinic_id, patient_id, appointment_id, prescriber_id, prescriber_name,
                       prescriber_qualification, prescriber_reg_no, patient_name_at_issue,
                       patient_age_years, patient_sex, weight_kg_at_issue, weight_was_estimated,
                       chief_complaint, treatment_advised, advice, follow_up_on, treatment_agreed,
                       treatment_declined, refusal_reason, annexes, allergies_at_issue,
                       medical_flags_at_issue, valid_days, status, voided_at, voided_by,
                       void_reason, lang, printed_count, first_printed_at, last_printed_at,
                       issued_at, created_by))

// A row of `prescription_items`, read in `position` order.
struct PrescriptionItem {
  std::string id;
  std::string clinic_id;
  std::string prescription_id;
  std::int64_t position = 0;
  std::string formulary_code;
  std::string drug_name;
  std::string strength;
  std::string form;
  std::string dose;
  std::string frequency;
  std::string duration;
  std::string timing;
  std::string route = "oral";
  std::string instructions;
};
BOOST_DESCRIBE_STRUCT(PrescriptionItem, (),
                      (id, clinic_id, prescription_id, position, formulary_code, drug_name,
                       strength, form, dose, frequency, duration, timing, route, instructions))

const db::Table& prescriptions_table();
const db::Table& prescription_items_table();

const db::Table& exam_findings_table();
const db::Table& exam_procedures_table();
const db::Table& patient_habits_table();
// One row per clinic, keyed by the clinic: `data` holds consultants and protocols.
const db::Table& exam_settings_table();

// A row of `exam_plan_items`: written only when the dentist changes a
// finding's place in the plan (or marks a Treat finding done), keyed by the
// finding. Without one a Treat finding sits where `suggest` puts it.
struct PlanItem {
  std::string finding_id;
  std::string clinic_id;
  std::string patient_id;
  std::int64_t phase = 2;
  std::string treatment_slug;
  std::int64_t sort = 0;
  std::string note;
  std::string updated_by;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(PlanItem, (),
                      (finding_id, clinic_id, patient_id, phase, treatment_slug, sort, note,
                       updated_by, updated_at))

// A row of `visit_notes`: one per patient per IST day. Its wording is
// rewritten only on its own day; after that it grows by addenda alone.
struct VisitNote {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string appointment_id;
  std::string visit_date;
  std::string complaint;
  std::string diagnosis;
  std::string done;
  std::string advice;
  std::string next_step;
  boost::json::array addenda;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(VisitNote, (),
                      (id, clinic_id, patient_id, appointment_id, visit_date, complaint, diagnosis,
                       done, advice, next_step, addenda, created_by, created_at, updated_at))

const db::Table& exam_plan_items_table();
const db::Table& visit_notes_table();

}  // namespace vc::clinical
