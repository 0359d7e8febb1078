/*
 * Declares the `warranties` table once for the store: one column per Warranty field in the same
 * order, with defaults and per-column indexes, plus two composite indexes and the record
 * description built from Warranty's described members.
 */
#include "app/warranty/tables.h"

#include "app/core/record.h"

namespace vc::warranty {

using namespace db;

const Table& warranties_table() {
  // This is a function-local static, so it is built on the first call and every later call returns
  // the same object. Because clinic_id, status and expires_on lead in that order, the composite
  // index can serve a filter on one clinic and status together with a range or order on expiry.
  static const Table t{
      .name = "warranties",
      .id_prefix = "WTY",
      .columns = {col::str("id").primary(),
                  col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(),
                  col::str("appointment_id").def("").indexed(),
                  col::str("treatment_slug").def("").indexed(),
                  col::str("warranty_key").def("").indexed(),
                  col::str("label").def(""),
                  col::json("tooth_numbers").def("[]"),
                  col::str("provider").def(""),
                  col::str("card_id").def(""),
                  col::date("starts_on").not_null().indexed(),
                  col::date("expires_on").indexed(),
                  col::integer("term_days_at_issue"),
                  col::integer("tier_years"),
                  col::str("status").def(ACTIVE).indexed(),
                  col::str("notes").def(""),
                  col::boolean("auto_created").def(val(false)),
                  col::datetime("reviewed_at"),
                  col::str("reviewed_by").def(""),
                  col::date("claimed_on"),
                  col::str("claim_note").def(""),
                  col::str("claim_appointment_id").def(""),
                  col::datetime("voided_at"),
                  col::str("voided_by").def(""),
                  col::str("void_reason").def(""),
                  col::datetime("created_at").now(),
                  col::str("created_by").def("")},
      .indexes = {{"ix_warranty_clinic_status", {"clinic_id", "status", "expires_on"}, false, ""},
                  {"ix_warranty_patient", {"clinic_id", "patient_id"}, false, ""}},
      .record = describe_record<Warranty>("Warranty")};
  return t;
}

}  // namespace vc::warranty
