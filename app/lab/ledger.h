// The owner's side of the lab register: what each lab charges, what the
// clinic owes each lab month by month (by the month a case was sent), and the
// payments made. Nothing about a month is stored as a status: what is due is
// worked out on every read.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/lab/tables.h"

namespace vc::lab {

struct RatesApplied {
  std::int64_t filled = 0, no_standard_rate = 0, rate_needs_teeth = 0;
};
// Fills lab_cost from the standard rates for the cases not cancelled (those
// with a cost only when `overwrite`). Audits when anything was filled.
RatesApplied apply_standard_rates(db::Unit& db, const auth::User& by, bool overwrite,
                                  const std::string& ip);

// The first day of the window: the current IST month's first day, stepped
// back months − 1 months.
core::Date ledger_horizon(core::Date today, int months);
boost::json::object ledger(db::Unit& db, const db::Scope& scope, int months, core::Date today);

struct SettlementIn {
  std::string lab_name, period;
  std::int64_t amount = 0;
  std::optional<std::string> paid_on;
  std::string invoice_no, method, note;
};
LabSettlement record_settlement(db::Unit& db, const auth::User& by, const SettlementIn& in,
                                const std::string& ip);
// Refuses 404 "Payment not found" outside the clinic. The audit row is
// written before the row goes, and is what survives.
void delete_settlement(db::Unit& db, const auth::User& by, const std::string& id,
                       const std::string& ip);

}  // namespace vc::lab
