#include "app/diary/tables.h"

#include <algorithm>

#include "app/core/record.h"

namespace vc::diary {

using namespace db;

bool is_open_status(std::string_view status) {
  return std::find(OPEN_STATUSES.begin(), OPEN_STATUSES.end(), status) != OPEN_STATUSES.end();
}

bool is_valid_status(std::string_view status) {
  return std::find(VALID_STATUSES.begin(), VALID_STATUSES.end(), status) != VALID_STATUSES.end();
}

const Table& appointments_table() {
  static const Table t{
      .name = "appointments",
      .id_prefix = "APT",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(),
                  col::str("dentist_id").def("").indexed(),
                  col::datetime("starts_at").not_null().indexed(),
                  col::integer("duration_min").def(val(DEFAULT_DURATION_MIN)),
                  col::str("treatment_slug").def(""), col::str("status").def(SCHEDULED).indexed(),
                  col::str("notes").def(""), col::str("reschedule_token").indexed(),
                  col::datetime("reschedule_token_used_at"), col::str("rescheduled_from").def(""),
                  col::str("cancelled_reason").def(""), col::str("created_by").def(""),
                  col::datetime("created_at").now(), col::datetime("completed_at")},
      // A day of the diary and one patient's visits are index ranges, never scans.
      .indexes = {{"ix_appt_clinic_start", {"clinic_id", "starts_at"}, false, ""},
                  // With the id, a patient's latest visits come off the index in order, unsorted.
                  {"ix_appt_clinic_patient_start_id",
                   {"clinic_id", "patient_id", "starts_at", "id"},
                   false,
                   ""},
                  // A link's token is looked up with its clinic: without this the planner
                  // walks the clinic's whole diary.
                  {"ix_appt_clinic_token", {"clinic_id", "reschedule_token"}, false, ""}},
      .record = describe_record<Appointment>("Appointment")};
  return t;
}

const Table& appointment_chairs_table() {
  static const Table t{
      .name = "appointment_chairs",
      .columns = {col::str("appointment_id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::integer("chair").def(val(std::int64_t{1}))}};
  return t;
}

std::optional<Appointment> find_appointment(Unit& db, const Scope& scope, const std::string& id) {
  return find<Appointment>(db, scope, appointments_table(), id);
}

}  // namespace vc::diary
