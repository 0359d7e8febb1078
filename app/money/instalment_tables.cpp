/*
 * Declares the schemas of the two instalment tables. The plan table ties a plan to a bill and a
 * patient, and records the amount, what was already settled at the start and a cancellation stamp.
 * The instalment table links each row to its plan by plan_id, with a sequence number, a due date
 * and an amount.
 */
#include "app/money/instalment_tables.h"

#include "app/core/record.h"

namespace vc::money {

using namespace db;

const Table& instalment_plans_table() {
  // Built on the first call and returned by reference after that. The extra index covers lookups
  // that filter on clinic and bill together.
  static const Table t{
      .name = "instalment_plans",
      .id_prefix = "EMI",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("bill_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(), col::integer("amount").not_null(),
                  col::integer("settled_at_start").def(val(0)), col::str("note").def(""),
                  col::str("created_by").def(""), col::datetime("created_at").now(),
                  col::datetime("cancelled_at"), col::str("cancelled_by").def("")},
      .indexes = {{"ix_plan_clinic_bill", {"clinic_id", "bill_id"}, false, ""}},
      .record = describe_record<InstalmentPlan>("InstalmentPlan")};
  return t;
}

// Has no paid or state column, so nothing about payment progress is kept per instalment.
const Table& instalments_table() {
  static const Table t{
      .name = "instalments",
      .id_prefix = "INS",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("plan_id").not_null().indexed(), col::integer("seq").not_null(),
                  col::date("due_on").not_null().indexed(), col::integer("amount").not_null(),
                  col::datetime("reminded_at")},
      .record = describe_record<Instalment>("Instalment")};
  return t;
}

}  // namespace vc::money
