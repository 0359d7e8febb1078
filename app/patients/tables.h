// The patient register's table and record.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::patients {

// A row of `patients`. Dates are "YYYY-MM-DD", date-times "YYYY-MM-DDTHH:MM:SS".
struct Patient {
  std::string id;
  std::string clinic_id;
  std::string name;
  std::string phone;
  std::string alt_phone;
  std::string email;
  std::optional<std::string> dob;
  std::string gender;
  std::string address;
  std::string area;
  std::string pincode;
  boost::json::object medical_flags;
  std::string notes;
  std::optional<double> weight_kg;
  std::optional<std::string> weight_recorded_on;
  std::optional<std::int64_t> age_years;
  std::optional<std::string> age_recorded_on;
  std::string lang_pref = "en";
  bool consent_to_contact = true;
  bool marketing_opt_in = false;
  std::optional<std::string> marketing_opt_in_at;
  std::string source;
  std::string referred_by;
  std::string first_seen_at;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> recall_due_on;
  std::optional<std::string> anniversary_date;
  bool active = true;
  std::optional<std::string> anonymised_at;
  std::string created_by;
  std::string created_at;
};

const db::Table& patients_table();

// SQLite only: a trigram index over names and phones, kept in step with
// `patients` by triggers, so that substring searches need not read every
// patient. Created (and filled) when missing; other dialects have none.
void ensure_search_index(db::Unit& db);
bool has_search_index(db::Unit& db);

Patient patient_from_row(const db::Row& row);

// Every column of the record, as an insert writes them.
db::Values patient_values(const Patient& p);
void insert_patient(db::Unit& db, const Patient& p);

// The patient of that id in that clinic, active or not.
std::optional<Patient> find_patient(db::Unit& db, const db::Scope& scope, const std::string& id);

}  // namespace vc::patients
