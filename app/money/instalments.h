// Instalment plans: one bill's balance split into dated instalments. Each
// instalment's state comes from applying, in order, everything settled on the
// bill since the plan was made.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/messaging/tables.h"
#include "app/money/instalment_tables.h"
#include "app/money/tables.h"

namespace vc::money {

inline constexpr int MIN_INSTALMENTS = 2;
inline constexpr int MAX_INSTALMENTS = 24;
inline constexpr int MAX_PLAN_DAYS = 1098;
inline constexpr int MAX_DUE_DAYS = 60;

struct ScheduleRow {
  core::Date due_on;
  std::int64_t amount = 0;
};

// A generated schedule: `count` instalments from `first` every "week",
// "2weeks" or "month" (calendar months from the first date, the day clamped
// to the month's end), the balance split in hundreds with the remainder on
// the first (or in rupees when the balance is small).
std::vector<ScheduleRow> generate_schedule(std::int64_t balance, std::int64_t count,
                                           core::Date first, const std::string& every);

// `date` plus `months` calendar months, the day clamped to the month's end.
core::Date add_months(core::Date date, int months);

struct PlanIn {
  std::vector<std::pair<std::string, boost::json::value>> rows;  // due_on, amount as typed
  std::int64_t count = 0;
  std::optional<core::Date> first_due;
  std::string every = "month";
  std::string note;
};

struct InstalmentState {
  Instalment row;
  std::int64_t paid = 0;
  std::string state;  // "paid", "overdue", "due", "upcoming"
};
struct PlanState {
  InstalmentPlan plan;
  bool bill_voided = false;
  std::int64_t remaining = 0;
  std::vector<InstalmentState> instalments;
};

PlanState plan_state(db::Unit& db, const db::Scope& scope, const InstalmentPlan& plan,
                     core::Date today);
boost::json::object plan_json(const PlanState& s);
boost::json::object instalment_json(const InstalmentState& i);

std::optional<InstalmentPlan> active_plan(db::Unit& db, const db::Scope& scope,
                                          const std::string& bill_id);

// Each refuses before writing and does not commit.
InstalmentPlan create_plan(db::Unit& db, const auth::User& by, const Bill& bill, const PlanIn& in,
                           const std::string& ip);
void cancel_plan(db::Unit& db, const auth::User& by, const std::string& plan_id,
                 const std::string& ip);
messaging::Message remind_instalment(db::Unit& db, const auth::User& by,
                                     const std::string& instalment_id);

boost::json::object due_list(db::Unit& db, const db::Scope& scope, int days, core::Date today);

}  // namespace vc::money
