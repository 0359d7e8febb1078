/*
 * Declares the schemas of the money tables: rate-list files, quotations and their lines, bills and
 * their lines, payments, concessions and saved bill documents. Each accessor builds its Table once
 * as a function-local static and returns that same reference. Each Table names its columns,
 * defaults, indexes and the record type it maps to. Quotation lines and bill lines share one
 * column list from line_columns and differ only in the parent key column.
 */
#include "app/money/tables.h"

#include "app/core/record.h"

namespace vc::money {

using namespace db;

// Files are keyed by the version string itself. data holds JSON and defaults to "{}".
const Table& ratelist_files_table() {
  static const Table t{.name = "ratelist_files",
                       .columns = {col::str("version").primary(), col::json("data").def("{}"),
                                   col::datetime("created_at").now()},
                       .record = describe_record<RatelistFile>("RatelistFile")};
  return t;
}

// A quotation starts as "draft" with zero amounts. ix_quo_clinic_patient serves lookups by clinic
// and patient together.
const Table& quotations_table() {
  static const Table t{
      .name = "quotations",
      .id_prefix = "QUO",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(), col::str("appointment_id").def(""),
                  col::str("status").def("draft").indexed(), col::integer("subtotal").def(val(0)),
                  col::integer("discount").def(val(0)), col::integer("total").def(val(0)),
                  col::str("notes").def(""), col::date("valid_until"),
                  col::str("rate_list_version").def(""), col::datetime("sent_at"),
                  col::datetime("accepted_at"), col::str("accepted_via").def(""),
                  col::datetime("declined_at"), col::str("declined_reason").def(""),
                  col::str("created_by").def(""), col::datetime("created_at").now()},
      .indexes = {{"ix_quo_clinic_patient", {"clinic_id", "patient_id"}, false, ""}},
      .record = describe_record<Quotation>("Quotation")};
  return t;
}

namespace {

// The columns of a priced line, after its parent's key.
std::vector<Column> line_columns(std::string parent) {
  // The parent column name is moved in, giving quotation_id or bill_id. unit_price and line_total
  // are not null, so every stored line carries a price, while list_price may be null.
  return {col::str("id").primary(), col::str(std::move(parent)).not_null().indexed(),
          col::str("rate_code").def(""), col::str("treatment_slug").def(""),
          col::str("label").def(""), col::json("tooth_numbers").def("[]"),
          col::integer("qty").def(val(1)), col::integer("unit_price").not_null(),
          col::integer("line_total").not_null(), col::boolean("off_list").def(val(false)),
          col::integer("list_price"),
          // Ids are random, so the order the lines were given in is kept here.
          col::integer("line_no").def(val(0))};
}

}  // namespace

// Line ids use the QLI prefix with id_length 8, the same length as bill_items.
const Table& quotation_items_table() {
  static const Table t{.name = "quotation_items",
                       .id_prefix = "QLI",
                       .id_length = 8,
                       .columns = line_columns("quotation_id"),
                       .record = describe_record<QuotationItem>("QuotationItem")};
  return t;
}

// subtotal, total, balance and issued_at must be given. A new bill defaults to status "unpaid"
// with amount_paid 0.
const Table& bills_table() {
  static const Table t{
      .name = "bills",
      .id_prefix = "BIL",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(), col::str("quotation_id").def(""),
                  col::str("appointment_id").def(""), col::integer("subtotal").not_null(),
                  col::integer("discount").def(val(0)), col::integer("tax").def(val(0)),
                  col::integer("total").not_null(), col::integer("amount_paid").def(val(0)),
                  col::integer("balance").not_null(), col::str("status").def("unpaid").indexed(),
                  col::date("due_on"), col::str("notes").def(""),
                  col::datetime("issued_at").not_null(), col::str("created_by").def("")},
      .indexes =
          {{"ix_bill_clinic_status", {"clinic_id", "status"}, false, ""},
           // A patient's bills and the whole list newest first; the quotation check.
           {"ix_bill_clinic_patient_issued", {"clinic_id", "patient_id", "issued_at"}, false, ""},
           {"ix_bill_clinic_issued", {"clinic_id", "issued_at"}, false, ""},
           {"ix_bill_clinic_quotation", {"clinic_id", "quotation_id"}, false, ""},
           // The aggregate reads (analytics, revenue) answer from these alone.
           {"ix_bill_clinic_status_issued",
            {"clinic_id", "status", "issued_at", "total", "discount"},
            false,
            ""},
           {"ix_bill_clinic_status_due", {"clinic_id", "status", "due_on", "balance"}, false, ""}},
      .record = describe_record<Bill>("Bill")};
  return t;
}

const Table& bill_items_table() {
  static const Table t{.name = "bill_items",
                       .id_prefix = "BLI",
                       .id_length = 8,
                       .columns = line_columns("bill_id"),
                       .record = describe_record<BillItem>("BillItem")};
  return t;
}

// A payment defaults to method "cash", and razorpay_payment_id stays "" unless set.
const Table& payments_table() {
  static const Table t{
      .name = "payments",
      .id_prefix = "PAY",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("bill_id").not_null().indexed(), col::integer("amount").not_null(),
                  col::str("method").def("cash"), col::str("reference").def(""),
                  col::str("razorpay_payment_id").def(""), col::datetime("received_at").not_null(),
                  col::str("received_by").def(""), col::str("note").def("")},
      // The day book and the aggregate reads sum payments by receipt time.
      .indexes = {{"ix_payment_clinic_received",
                   {"clinic_id", "received_at", "method", "amount"},
                   false,
                   ""}},
      .record = describe_record<Payment>("Payment")};
  return t;
}

// A concession needs an amount and a granted_on date. ix_concession_bill serves lookups by clinic
// and bill together.
const Table& bill_concessions_table() {
  static const Table t{
      .name = "bill_concessions",
      .id_prefix = "CON",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("bill_id").not_null().indexed(),
                  col::str("patient_id").def("").indexed(), col::integer("amount").not_null(),
                  col::str("reason").def(""), col::date("granted_on").not_null(),
                  col::str("granted_by").def(""), col::datetime("created_at").now()},
      .indexes = {{"ix_concession_bill", {"clinic_id", "bill_id"}, false, ""}},
      .record = describe_record<BillConcession>("BillConcession")};
  return t;
}

// html must be given. The *_at_issue columns default to 0 or "", and ix_billdoc_bill_created
// orders a bill's documents by created_at.
const Table& bill_documents_table() {
  static const Table t{
      .name = "bill_documents",
      .id_prefix = "BDC",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("bill_id").not_null().indexed(),
                  col::str("patient_id").def("").indexed(), col::str("html").not_null(),
                  col::str("sha256").def("").indexed(), col::integer("total_at_issue").def(val(0)),
                  col::integer("paid_at_issue").def(val(0)),
                  col::integer("balance_at_issue").def(val(0)), col::str("status_at_issue").def(""),
                  col::datetime("created_at").now().indexed(), col::str("created_by").def("")},
      .indexes = {{"ix_billdoc_bill_created", {"bill_id", "created_at"}, false, ""}},
      .record = describe_record<BillDocument>("BillDocument")};
  return t;
}

}  // namespace vc::money
