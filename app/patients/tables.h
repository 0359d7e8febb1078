// The patient register's table and record.
#pragma once

#include <boost/describe.hpp>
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
BOOST_DESCRIBE_STRUCT(Patient, (),
                      (id, clinic_id, name, phone, alt_phone, email, dob, gender, address, area,
                       pincode, medical_flags, notes, weight_kg, weight_recorded_on, age_years,
                       age_recorded_on, lang_pref, consent_to_contact, marketing_opt_in,
                       marketing_opt_in_at, source, referred_by, first_seen_at, last_seen_at,
                       recall_due_on, anniversary_date, active, anonymised_at, created_by,
                       created_at))

const db::Table& patients_table();

// The trigram index over names and phones, so that substring searches need
// not read every patient. Created (and filled) when missing.
void ensure_search_index(db::Unit& db);

// Stages the patient for the scope's clinic; sets its id and clinic_id.
void insert_patient(db::Unit& db, const db::Scope& scope, Patient& p);

// The patient of that id in that clinic, active or not.
std::optional<Patient> find_patient(db::Unit& db, const db::Scope& scope, const std::string& id);

}  // namespace vc::patients
