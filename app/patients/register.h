// The patient register: cleaning what staff type, registering, editing and
// searching patients, and the patient object every route answers with.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/core/store.h"
#include "app/patients/tables.h"

namespace vc::patients {

// Shown to and accepted from clinical roles only.
inline constexpr std::array<std::string_view, 2> CLINICAL_FIELDS = {"medical_flags", "notes"};

inline constexpr const char* PHONE_ERROR = "Enter a 10-digit Indian mobile number";
inline constexpr double MIN_WEIGHT_KG = 1;
inline constexpr double MAX_WEIGHT_KG = 250;
inline constexpr std::size_t MAX_SEARCH_LENGTH = 80;

// A phone as typed, reduced to its ten digits: "" when it holds no digit at
// all, nullopt when it cannot be an Indian mobile number. A leading "91"
// country code on twelve digits is dropped.
std::optional<std::string> clean_phone(std::string_view raw);

// Unknown values fall back silently: staff are never stopped over these.
std::string normalise_gender(std::string_view raw);  // "f", "m", "other" or ""
std::string normalise_lang(std::string_view raw);    // "en" or "hi"

// Kilograms to one decimal place.
double round_weight(double kg);

// Values for a patient's editable fields. An empty optional is a field that
// was not sent or was sent as null (either way it changes nothing); `sent`
// names every field the request carried, null ones included.
struct PatientFields {
  std::optional<std::string> name, phone, alt_phone, email, dob, gender, address, area, pincode,
      lang_pref, notes, source, referred_by;
  std::optional<boost::json::object> medical_flags;
  std::optional<double> weight_kg;
  std::optional<std::int64_t> age_years;
  std::optional<bool> consent_to_contact, marketing_opt_in;
  std::set<std::string> sent;
};

struct DuplicateWarning {
  std::string id;
  std::string name;
};

struct Registered {
  Patient patient;
  std::optional<DuplicateWarning> duplicate;  // an active patient with the same phone
};

// Registers a patient for the caller's clinic and stages its audit row; the
// caller commits. `fields.phone` must be a non-empty cleaned phone.
Registered register_patient(db::Unit& db, const auth::User& by, const PatientFields& fields,
                            const std::string& ip = "");

struct Updated {
  Patient patient;
  std::vector<std::string> fields;  // names of the fields applied, sorted
  int marketing_withdrawn = 0;      // queued promotional messages pulled back
};

// Applies the fields present in `changes` to `patient` (found in the caller's
// clinic), dropping clinical fields for callers who may not see them, and
// stages the audit row; the caller commits.
Updated update_patient(db::Unit& db, const auth::User& by, Patient patient, PatientFields changes,
                       const std::string& ip = "");

struct SearchPage {
  std::int64_t total = 0;
  std::vector<Patient> items;
};

// Active patients of the clinic whose name contains `q` (trimmed, any case)
// or whose phone contains the digits of `q`, ordered by name.
SearchPage search_patients(db::Unit& db, const db::Scope& scope, std::string_view q,
                           std::int64_t limit, std::int64_t offset);

// The patient's latest outbox messages, newest first.
db::Rows latest_messages(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                         int limit);

// The patient as the routes answer it; the clinical keys exist only when
// `clinical` is true. `storage` is where the object's memory comes from.
boost::json::object patient_object(const Patient& patient, bool clinical, core::Date today,
                                   boost::json::storage_ptr storage = {});

}  // namespace vc::patients
