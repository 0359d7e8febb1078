/*
 * Describes the two stored tables, each built once as a function-local static. lab_cases holds one
 * row per lab job, with an id prefixed LAB, per-clinic scoping, billing links, stage dates and
 * review and cancel marks. lab_settlements holds one row per payment to a lab, with an id prefixed
 * LSP, filed under a "YYYY-MM" period. lab_cost has no default, so an unpriced case stays null
 * rather than 0, and the ledger and apply_standard_rates both tell priced from unpriced by that.
 */
#include "app/lab/tables.h"

#include "app/core/record.h"

namespace vc::lab {

using namespace db;

const Table& lab_cases_table() {
  // Most text columns default to "", tooth_numbers to an empty JSON array, and stage to "pending".
  // The stage dates have no default, and the ledger reads only cases whose sent_on is set.
  static const Table t{
      .name = "lab_cases",
      .id_prefix = "LAB",
      .columns = {col::str("id").primary(),
                  col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(),
                  col::str("bill_id").def("").indexed(),
                  col::str("bill_item_id").def("").indexed(),
                  col::str("appointment_id").def(""),
                  col::str("rate_code").def(""),
                  col::str("treatment_slug").def("").indexed(),
                  col::str("kind").def("").indexed(),
                  col::str("label").def(""),
                  col::json("tooth_numbers").def("[]"),
                  col::integer("units").def(val(1)),
                  col::date("billed_on").not_null().indexed(),
                  col::integer("billed_amount").def(val(0)),
                  col::str("lab_name").def("").indexed(),
                  col::str("shade").def(""),
                  col::str("docket_no").def(""),
                  col::integer("lab_cost"),
                  col::str("lab_invoice_no").def(""),
                  col::str("stage").def("pending").indexed(),
                  col::date("sent_on").indexed(),
                  col::date("expected_on").indexed(),
                  col::date("trial_on"),
                  col::date("received_on"),
                  col::date("fitted_on"),
                  col::integer("remakes").def(val(0)),
                  col::str("remake_reason").def(""),
                  col::boolean("auto_created").def(val(false)),
                  col::datetime("reviewed_at"),
                  col::str("reviewed_by").def(""),
                  col::datetime("cancelled_at"),
                  col::str("cancelled_by").def(""),
                  col::str("cancel_reason").def(""),
                  col::str("notes").def(""),
                  col::datetime("created_at").now(),
                  col::str("created_by").def("")},
      .indexes = {{"ix_labcase_clinic_stage", {"clinic_id", "stage", "expected_on"}, false, ""},
                  {"ix_labcase_patient", {"clinic_id", "patient_id"}, false, ""},
                  {"ix_labcase_bill_item", {"bill_item_id"}, false, ""},
                  // The bill hooks (void, delete, the marks) read a bill's cases.
                  {"ix_labcase_clinic_bill", {"clinic_id", "bill_id"}, false, ""}},
      .record = describe_record<LabCase>("LabCase")};
  return t;
}

const Table& lab_settlements_table() {
  // period is a required "YYYY-MM" string, and the (clinic_id, period) index serves the ledger's
  // "period >= ?" read. lab_name defaults to "", which the ledger still shows as a row but leaves
  // out of its list of labs.
  static const Table t{
      .name = "lab_settlements",
      .id_prefix = "LSP",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("lab_name").def("").indexed(), col::str("period").not_null().indexed(),
                  col::integer("amount").def(val(0)), col::date("paid_on"),
                  col::str("invoice_no").def(""), col::str("method").def(""),
                  col::str("note").def(""), col::datetime("created_at").now(),
                  col::str("created_by").def("")},
      .indexes = {{"ix_labsettle_clinic_period", {"clinic_id", "period"}, false, ""}},
      .record = describe_record<LabSettlement>("LabSettlement")};
  return t;
}

}  // namespace vc::lab
