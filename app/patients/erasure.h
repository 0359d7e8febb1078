// Erasure and voiding, the owner's three ways of removing things: wiping a
// patient's identity (the record stays under an anonymous label), deleting a
// record that should never have existed, and striking through a visit.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/auth/users.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/diary/tables.h"
#include "app/patients/tables.h"

namespace vc::patients {

// Steps of the warranty register, which sits above the patient register and
// registers them at start-up. Until it does, a patient has no warranties.
struct ErasureHooks {
  // The patient's warranty records.
  std::function<std::int64_t(db::Unit&, const db::Scope&, const std::string& patient_id)>
      count_warranties;
  // Clears `card_id` and `notes` of the patient's warranty records; the number
  // of records where either was set.
  std::function<std::int64_t(db::Unit&, const db::Scope&, const std::string& patient_id)>
      clear_warranty_details;
};
void set_erasure_hooks(ErasureHooks hooks);

// What makes a record real rather than a mistake, counted in the clinic.
struct Attachments {
  std::int64_t bills = 0, quotations = 0, consents = 0, prescriptions = 0, case_files = 0,
               warranties = 0, completed_visits = 0;
  std::int64_t total() const;
  boost::json::object json() const;
  // "2 bills, 1 completed visits": the non-zero counts in table order.
  std::string described() const;
};
Attachments count_attachments(db::Unit& db, const db::Scope& scope, const std::string& patient_id);

boost::json::object erasure_check(db::Unit& db, const db::Scope& scope, const Patient& patient);

// Wipes the identity, cancels waiting messages, dismisses pending recalls,
// purges images and clears warranty details; stages the audit row. The
// caller commits. The UTC time of the erasure.
std::string anonymise(db::Unit& db, const auth::User& by, const core::Settings& settings,
                      Patient patient, std::string_view reason, std::string_view confirm_name,
                      const std::string& ip = "");

// Deletes a record with nothing attached, with its visits, messages and
// recalls; stages the audit row. The caller commits.
void hard_delete(db::Unit& db, const auth::User& by, const Patient& patient,
                 std::string_view reason, std::string_view confirm_name,
                 const std::string& ip = "");

// Strikes a visit through with a reason and dismisses the recall it opened;
// refused while live bills or prescriptions name it. The caller commits.
diary::Appointment void_visit(db::Unit& db, const auth::User& by, diary::Appointment visit,
                              std::string_view reason, const std::string& ip = "");

}  // namespace vc::patients
