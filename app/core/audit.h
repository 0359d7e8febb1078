// The audit trail: one append-only row per action that changes data.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::core {

struct Actor {
  std::string clinic_id;
  std::string id;
  std::string role;
};

const db::Table& clinics_table();
const db::Table& audit_log_table();

// Stages one audit_log row in the caller's transaction, without names, phones,
// dates of birth or clinical text. Never throws: a failure to record must not
// fail the action that caused it.
void audit(db::Unit& db, const std::optional<Actor>& actor, const std::string& action,
           const std::string& entity_type = "", const std::string& entity_id = "",
           const boost::json::object& detail = {}, const std::string& ip = "");

}  // namespace vc::core
