// Prescriptions: issued once with everything they show copied onto them,
// corrected only by voiding and issuing a new one.
#pragma once

#include "app/core/errors.h"

#include <boost/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/clinical/tables.h"
#include "app/core/store.h"
#include "app/patients/tables.h"

namespace vc::clinical {

inline constexpr const char* RX_NOT_FOUND = "Prescription not found";

struct LineIn {
  std::string formulary_code, drug_name, strength, form, dose, frequency, duration, timing, route,
      instructions;
};

struct PrescriptionIn {
  std::string patient_id;
  std::string appointment_id;
  std::vector<LineIn> items;
  std::string chief_complaint, treatment_advised, treatment_agreed, refusal_reason, advice;
  std::optional<std::string> follow_up_on;
  std::int64_t valid_days = 5;
  std::string lang = "en";
  std::optional<std::int64_t> patient_age_years;
  std::optional<double> weight_kg;
  bool weight_was_estimated = false;
  std::string aftercare_slug;
  std::string warranty_key;
  std::optional<std::int64_t> warranty_years;
  std::string consent_record_id;
};

struct Issued {
  Prescription rx;
  std::vector<PrescriptionItem> items;
  std::string recall_id;  // empty when no review was asked for
};

// Does not re-check the prescribing rules: the composer applied them.
Issued issue_prescription(db::Unit& db, const auth::User& by, const PrescriptionIn& in);

// Voids it and dismisses every pending review recall it opened; returns the
// dismissed recall ids.
std::vector<std::string> void_prescription(db::Unit& db, const auth::User& by, Prescription& rx,
                                           const std::string& reason);

void count_print(db::Unit& db, const db::Scope& scope, Prescription& rx);

std::vector<PrescriptionItem> items_of(db::Unit& db, const db::Scope& scope,
                                       const std::string& rx_id);
boost::json::object prescription_json(const Prescription& rx,
                                      const std::vector<PrescriptionItem>& items);

}  // namespace vc::clinical
