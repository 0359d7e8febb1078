/*
 * Defines the recalls table once, with its columns, defaults, a composite index and a record
 * description tied to the Recall struct, and looks up one recall by id within a scope.
 */
#include "app/messaging/recall_tables.h"

#include "app/core/record.h"

namespace vc::messaging {

using namespace db;

const Table& recalls_table() {
  // Built on the first call and shared after that; the column defaults "checkup" and "pending"
  // match the Recall struct's own defaults.
  static const Table t{
      .name = "recalls",
      .id_prefix = "REC",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(),
                  col::str("kind").def("checkup").indexed(),
                  col::date("due_on").not_null().indexed(),
                  col::str("source_appointment_id").def(""),
                  col::str("source_treatment_slug").def(""),
                  col::str("source_prescription_id").def(""),
                  col::str("status").def("pending").indexed(), col::datetime("messaged_at"),
                  col::str("booked_appointment_id").def(""), col::str("dismissed_reason").def(""),
                  col::datetime("created_at").now()},
      // The list and the daily queue ask for a clinic's open recalls by date.
      .indexes = {{"ix_recalls_clinic_status_due", {"clinic_id", "status", "due_on"}, false, ""}},
      .record = describe_record<Recall>("Recall")};
  return t;
}

std::optional<Recall> find_recall(Unit& db, const Scope& scope, const std::string& id) {
  // Delegates to db::find with the same scope and table that the other recall writes use.
  return db::find<Recall>(db, scope, recalls_table(), id);
}

}  // namespace vc::messaging
