// The treatment plan: every finding marked Treat, in five phases, with a
// proposed treatment and an estimate from the rate list. Whether an item is
// planned, booked, under way or done is worked out on every read from the
// diary and the procedure records, never stored.
#pragma once

#include "app/core/errors.h"

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/clinical/tables.h"
#include "app/core/store.h"

namespace vc::clinical {

// A Treat finding marked done keeps its place in the plan: its row is made
// (with the suggested phase and treatment) when it has none.
void keep_in_plan(db::Unit& db, const auth::User& by, const Finding& finding);

struct PlanItemIn {
  std::optional<std::int64_t> phase;
  std::optional<std::string> treatment_slug;
  std::optional<std::int64_t> sort;
  std::optional<std::string> note;
};
// Null fields are left alone. 409 for a finding not in the plan, 422 for an
// unknown phase or treatment; a refusal writes nothing.
PlanItem set_plan_item(db::Unit& db, const auth::User& by, const Finding& finding,
                       const PlanItemIn& in);

// {phases, total, done, remaining_estimate} for the patient, from the
// findings and procedure records already read.
boost::json::object plan_json(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                              const std::vector<Finding>& findings,
                              const std::vector<ProcedureRecord>& procedures);

}  // namespace vc::clinical
