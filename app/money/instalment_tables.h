// Instalment plans and their instalments. Whether an instalment is paid is
// never stored: it is worked out from the bill at every read.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/table.h"

namespace vc::money {

struct InstalmentPlan {
  std::string id;
  std::string clinic_id;
  std::string bill_id;
  std::string patient_id;
  std::int64_t amount = 0;
  std::int64_t settled_at_start = 0;
  std::string note;
  std::string created_by;
  std::string created_at;
  std::optional<std::string> cancelled_at;
  std::string cancelled_by;
};
BOOST_DESCRIBE_STRUCT(InstalmentPlan, (),
                      (id, clinic_id, bill_id, patient_id, amount, settled_at_start, note,
                       created_by, created_at, cancelled_at, cancelled_by))

struct Instalment {
  std::string id;
  std::string clinic_id;
  std::string plan_id;
  std::int64_t seq = 0;
  std::string due_on;
  std::int64_t amount = 0;
  std::optional<std::string> reminded_at;
};
BOOST_DESCRIBE_STRUCT(Instalment, (), (id, clinic_id, plan_id, seq, due_on, amount, reminded_at))

const db::Table& instalment_plans_table();
const db::Table& instalments_table();

}  // namespace vc::money
