#include "app/messaging/recall_tables.h"

namespace vc::messaging {

using namespace db;

const Table& recalls_table() {
  static const Table t{
      "recalls",
      {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
       col::str("patient_id").not_null().indexed(), col::str("kind").def("checkup").indexed(),
       col::date("due_on").not_null().indexed(), col::str("source_appointment_id").def(""),
       col::str("source_treatment_slug").def(""), col::str("source_prescription_id").def(""),
       col::str("status").def("pending").indexed(), col::datetime("messaged_at"),
       col::str("booked_appointment_id").def(""), col::str("dismissed_reason").def(""),
       col::datetime("created_at").now()},
      // The list and the daily queue ask for a clinic's open recalls by date.
      {{"ix_recalls_clinic_status_due", {"clinic_id", "status", "due_on"}, false, ""}}};
  return t;
}

Recall recall_from_row(const Row& row) {
  Recall r;
  r.id = row.str("id");
  r.clinic_id = row.str("clinic_id");
  r.patient_id = row.str("patient_id");
  r.kind = row.str("kind");
  r.due_on = row.str("due_on");
  r.source_appointment_id = row.str("source_appointment_id");
  r.source_treatment_slug = row.str("source_treatment_slug");
  r.source_prescription_id = row.str("source_prescription_id");
  r.status = row.str("status");
  r.messaged_at = row.opt_str("messaged_at");
  r.booked_appointment_id = row.str("booked_appointment_id");
  r.dismissed_reason = row.str("dismissed_reason");
  r.created_at = row.str("created_at");
  return r;
}

std::optional<Recall> find_recall(Unit& db, const Scope& scope, const std::string& id) {
  auto row = select_one(db, scope, recalls_table(), "id = ?", {id});
  if (!row) return std::nullopt;
  return recall_from_row(*row);
}

}  // namespace vc::messaging
