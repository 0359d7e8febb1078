// What the dentist records at the chair: findings, procedure records and
// habits, the clinic's examination settings and the consultant message.
// Nothing here is deleted: a wrong item is voided with a reason and stays.
#pragma once

#include "app/core/errors.h"

#include <boost/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/clinical/bespoke_forms.h"
#include "app/clinical/tables.h"
#include "app/core/store.h"
#include "app/patients/tables.h"

namespace vc::clinical {

// ---- settings -------------------------------------------------------------

struct ExamSettings {
  boost::json::object protocols;
  boost::json::array consultants;
  bool is_default_protocols = true;
};

ExamSettings effective_settings(db::Unit& db, const db::Scope& scope);
Protocols protocols_of(const ExamSettings& settings);
boost::json::object settings_json(const ExamSettings& settings);

// Null fields are left as stored. Throws core::Refusal(422) for a short phone
// or an unknown complication.
ExamSettings save_settings(db::Unit& db, const db::Scope& scope,
                           const std::optional<boost::json::array>& consultants,
                           const std::optional<boost::json::object>& protocols);

// ---- findings -------------------------------------------------------------

struct FindingIn {
  std::string appointment_id;
  std::string kind;
  std::string site;
  boost::json::value teeth;
  std::string condition;
  std::string text;
  boost::json::object detail;
  std::string plan;
};

// 404 "Appointment not found" unless the id is an appointment of this patient.
void check_visit(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                 const std::string& appointment_id);

Finding record_finding(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                       const FindingIn& in);
Finding update_finding(db::Unit& db, const auth::User& by, Finding finding,
                       const std::optional<std::string>& plan,
                       const std::optional<std::string>& text);
Finding void_finding(db::Unit& db, const db::Scope& scope, Finding finding,
                     const std::string& reason);

// ---- procedure records ----------------------------------------------------

ProcedureRecord record_procedure(db::Unit& db, const auth::User& by,
                                 const patients::Patient& patient,
                                 const std::string& appointment_id, const std::string& form,
                                 const boost::json::object& data);
ProcedureRecord void_procedure(db::Unit& db, const db::Scope& scope, ProcedureRecord record,
                               const std::string& reason);

// ---- habits ---------------------------------------------------------------

struct HabitIn {
  std::string habit;
  std::string detail;
};
// The listed habits become the patient's current ones; returns how many distinct.
std::size_t set_habits(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                       const std::vector<HabitIn>& listed);
boost::json::object habits_json(db::Unit& db, const db::Scope& scope,
                                const std::string& patient_id);

// ---- answers --------------------------------------------------------------

boost::json::object finding_json(const Finding& f);
boost::json::object procedure_json(const ProcedureRecord& p);

// The WhatsApp text for a visiting consultant: {text, consultant, wa_url}.
boost::json::object consult_message(db::Unit& db, const db::Scope& scope,
                                    const patients::Patient& patient, const std::string& role,
                                    const std::string& form, const boost::json::object& data,
                                    bool share_name);

// The Examination tab in one answer.
boost::json::object exam_view(db::Unit& db, const db::Scope& scope,
                              const patients::Patient& patient, const std::string& appointment_id);

}  // namespace vc::clinical
