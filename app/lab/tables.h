// The lab area's tables: the cases sent to outside labs and the payments made
// to those labs. Case dates are IST calendar dates ("YYYY-MM-DD"); machine
// stamps (created_at, reviewed_at, cancelled_at) are UTC.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::lab {

// One row per lab case, tied to a patient, an appointment and the bill line it came from through
// bill_id and bill_item_id; stage starts as "pending", and every optional date is unset until it
// is filled in.
struct LabCase {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string bill_id;
  std::string bill_item_id;
  std::string appointment_id;
  std::string rate_code;
  std::string treatment_slug;
  std::string kind;
  std::string label;
  // Kept as a raw JSON array, so this struct does not fix what type each tooth entry has.
  boost::json::array tooth_numbers;
  // A case counts as one unit unless told otherwise; billed_amount and remakes both start at zero.
  std::int64_t units = 1;
  std::string billed_on;
  std::int64_t billed_amount = 0;
  std::string lab_name;
  std::string shade;
  std::string docket_no;
  // Optional, so a lab cost not yet known stays distinct from a cost of zero.
  std::optional<std::int64_t> lab_cost;
  std::string lab_invoice_no;
  std::string stage = "pending";
  std::optional<std::string> sent_on;
  std::optional<std::string> expected_on;
  std::optional<std::string> trial_on;
  std::optional<std::string> received_on;
  std::optional<std::string> fitted_on;
  std::int64_t remakes = 0;
  std::string remake_reason;
  bool auto_created = false;
  std::optional<std::string> reviewed_at;
  std::string reviewed_by;
  std::optional<std::string> cancelled_at;
  std::string cancelled_by;
  std::string cancel_reason;
  std::string notes;
  std::string created_at;
  std::string created_by;
};
// Lists every member for Boost.Describe reflection; a field added to the struct but left out of
// this list is invisible to anything that walks the description.
BOOST_DESCRIBE_STRUCT(LabCase, (),
                      (id, clinic_id, patient_id, bill_id, bill_item_id, appointment_id, rate_code,
                       treatment_slug, kind, label, tooth_numbers, units, billed_on, billed_amount,
                       lab_name, shade, docket_no, lab_cost, lab_invoice_no, stage, sent_on,
                       expected_on, trial_on, received_on, fitted_on, remakes, remake_reason,
                       auto_created, reviewed_at, reviewed_by, cancelled_at, cancelled_by,
                       cancel_reason, notes, created_at, created_by))

struct LabSettlement {
  std::string id;
  std::string clinic_id;
  std::string lab_name;
  std::string period;  // "YYYY-MM", kept as text so nobody does date arithmetic on it
  std::int64_t amount = 0;
  // Optional, so a settlement row can exist before a payment date is recorded.
  std::optional<std::string> paid_on;
  std::string invoice_no;
  std::string method;
  std::string note;
  std::string created_at;
  std::string created_by;
};
// Must name the same members as the struct above, for the same reason as the LabCase description.
BOOST_DESCRIBE_STRUCT(LabSettlement, (),
                      (id, clinic_id, lab_name, period, amount, paid_on, invoice_no, method, note,
                       created_at, created_by))

const db::Table& lab_cases_table();
const db::Table& lab_settlements_table();

}  // namespace vc::lab
