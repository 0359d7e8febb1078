// The recalls table and its record.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::messaging {

// A row of `recalls`. Dates are "YYYY-MM-DD", date-times "YYYY-MM-DDTHH:MM:SS" (UTC).
struct Recall {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string kind = "checkup";
  std::string due_on;
  std::string source_appointment_id;
  std::string source_treatment_slug;
  std::string source_prescription_id;
  std::string status = "pending";
  std::optional<std::string> messaged_at;
  std::string booked_appointment_id;
  std::string dismissed_reason;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(Recall, (),
                      (id, clinic_id, patient_id, kind, due_on, source_appointment_id,
                       source_treatment_slug, source_prescription_id, status, messaged_at,
                       booked_appointment_id, dismissed_reason, created_at))

const db::Table& recalls_table();

// The recall of that id in that clinic.
std::optional<Recall> find_recall(db::Unit& db, const db::Scope& scope, const std::string& id);

}  // namespace vc::messaging
