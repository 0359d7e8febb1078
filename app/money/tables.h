// The money area's tables and records. Amounts are whole rupees; dates are
// "YYYY-MM-DD"; money date-times (issue, receipt) are IST wall clock and
// machine stamps (created_at and the like) UTC, both "YYYY-MM-DDTHH:MM:SS".
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::money {

// A rate-list version as saved: the database copy of its file.
struct RatelistFile {
  std::string version;
  // The whole file is kept as one JSON object, so its inner layout is not fixed by this struct.
  boost::json::object data;
  std::string created_at;
};
// The listed members are exposed by name to generic code; a member added to the struct but left
// out of this list stays invisible to anything that walks the description.
BOOST_DESCRIBE_STRUCT(RatelistFile, (), (version, data, created_at))

struct Quotation {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string appointment_id;
  // A record built in code starts as a draft unless status is set.
  std::string status = "draft";
  std::int64_t subtotal = 0;
  std::int64_t discount = 0;
  std::int64_t total = 0;
  std::string notes;
  // Optional, so a quotation with no validity date stays distinct from one holding an empty
  // string.
  std::optional<std::string> valid_until;
  std::string rate_list_version;
  std::optional<std::string> sent_at;
  std::optional<std::string> accepted_at;
  std::string accepted_via;
  std::optional<std::string> declined_at;
  std::string declined_reason;
  std::string created_by;
  std::string created_at;
};
// Reflection reports the members in the order listed here.
BOOST_DESCRIBE_STRUCT(Quotation, (),
                      (id, clinic_id, patient_id, appointment_id, status, subtotal, discount, total,
                       notes, valid_until, rate_list_version, sent_at, accepted_at, accepted_via,
                       declined_at, declined_reason, created_by, created_at))

// A priced line; quotation and bill lines share the shape.
struct QuotationItem {
  std::string id;
  std::string quotation_id;
  std::string rate_code;
  std::string treatment_slug;
  std::string label;
  // A JSON array rather than a typed list, so the element type is not checked by this struct.
  boost::json::array tooth_numbers;
  // Defaults to one unit when unset.
  std::int64_t qty = 1;
  std::int64_t unit_price = 0;
  std::int64_t line_total = 0;
  bool off_list = false;
  // An absent list price stays distinct from a price of zero.
  std::optional<std::int64_t> list_price;
  std::int64_t line_no = 0;  // the line's place on the document
};
BOOST_DESCRIBE_STRUCT(QuotationItem, (),
                      (id, quotation_id, rate_code, treatment_slug, label, tooth_numbers, qty,
                       unit_price, line_total, off_list, list_price, line_no))

struct Bill {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string quotation_id;
  std::string appointment_id;
  std::int64_t subtotal = 0;
  std::int64_t discount = 0;
  std::int64_t tax = 0;
  std::int64_t total = 0;
  std::int64_t amount_paid = 0;
  std::int64_t balance = 0;
  // Starts as unpaid, with amount_paid and balance at zero until they are set.
  std::string status = "unpaid";
  std::optional<std::string> due_on;
  std::string notes;
  std::string issued_at;
  std::string created_by;
};
BOOST_DESCRIBE_STRUCT(Bill, (),
                      (id, clinic_id, patient_id, quotation_id, appointment_id, subtotal, discount,
                       tax, total, amount_paid, balance, status, due_on, notes, issued_at,
                       created_by))

struct BillItem {
  std::string id;
  std::string bill_id;
  std::string rate_code;
  std::string treatment_slug;
  std::string label;
  boost::json::array tooth_numbers;
  std::int64_t qty = 1;
  std::int64_t unit_price = 0;
  std::int64_t line_total = 0;
  bool off_list = false;
  std::optional<std::int64_t> list_price;
  std::int64_t line_no = 0;
};
BOOST_DESCRIBE_STRUCT(BillItem, (),
                      (id, bill_id, rate_code, treatment_slug, label, tooth_numbers, qty,
                       unit_price, line_total, off_list, list_price, line_no))

struct Payment {
  std::string id;
  std::string clinic_id;
  std::string bill_id;
  std::int64_t amount = 0;
  // Cash unless another method is given.
  std::string method = "cash";
  std::string reference;
  std::string razorpay_payment_id;
  std::string received_at;
  std::string received_by;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(Payment, (),
                      (id, clinic_id, bill_id, amount, method, reference, razorpay_payment_id,
                       received_at, received_by, note))

struct BillConcession {
  std::string id;
  std::string clinic_id;
  std::string bill_id;
  std::string patient_id;
  std::int64_t amount = 0;
  std::string reason;
  std::string granted_on;
  std::string granted_by;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(BillConcession, (),
                      (id, clinic_id, bill_id, patient_id, amount, reason, granted_on, granted_by,
                       created_at))

// A copy of a bill as handed to the patient: the exact HTML and the figures of
// that moment. Never changed or deleted.
struct BillDocument {
  std::string id;
  std::string clinic_id;
  std::string bill_id;
  std::string patient_id;
  // The exact markup given to the patient, stored whole so the copy can be shown again as it was.
  std::string html;
  std::string sha256;
  // Separate from the Bill's own total, amount_paid and balance, which are ordinary fields that
  // can still be changed after this copy is made.
  std::int64_t total_at_issue = 0;
  std::int64_t paid_at_issue = 0;
  std::int64_t balance_at_issue = 0;
  std::string status_at_issue;
  std::string created_at;
  std::string created_by;
};
BOOST_DESCRIBE_STRUCT(BillDocument, (),
                      (id, clinic_id, bill_id, patient_id, html, sha256, total_at_issue,
                       paid_at_issue, balance_at_issue, status_at_issue, created_at, created_by))

const db::Table& ratelist_files_table();
// Each accessor returns a const reference, so the table description outlives every call and
// callers share it rather than each holding a copy.
const db::Table& quotations_table();
const db::Table& quotation_items_table();
const db::Table& bills_table();
const db::Table& bill_items_table();
const db::Table& payments_table();
const db::Table& bill_concessions_table();
const db::Table& bill_documents_table();

}  // namespace vc::money
