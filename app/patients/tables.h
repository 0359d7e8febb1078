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

// A row of `case_files`: a radiograph or photograph of a patient. The bytes
// live in the data folder under a name made of their digest (see
// case_files.h); `removed_at` set means they were purged and the row kept.
struct CaseFile {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string appointment_id;
  std::string stage = "other";
  std::string description;
  boost::json::array tooth_numbers;
  std::string mime;
  std::int64_t byte_size = 0;
  std::string sha256;
  std::string original_name;
  std::string taken_on;
  std::string uploaded_at;
  std::string uploaded_by;
  std::optional<std::string> removed_at;
  std::string removed_by;
  std::string remove_reason;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(CaseFile, (),
                      (id, clinic_id, patient_id, appointment_id, stage, description, tooth_numbers,
                       mime, byte_size, sha256, original_name, taken_on, uploaded_at, uploaded_by,
                       removed_at, removed_by, remove_reason, notes))

const db::Table& case_files_table();

// The trigram index over names and phones, so that substring searches need
// not read every patient. Created (and filled) when missing.
void ensure_search_index(db::Unit& db);

// Stages the patient for the scope's clinic; sets its id and clinic_id.
void insert_patient(db::Unit& db, const db::Scope& scope, Patient& p);

// The patient of that id in that clinic, active or not.
std::optional<Patient> find_patient(db::Unit& db, const db::Scope& scope, const std::string& id);

}  // namespace vc::patients
