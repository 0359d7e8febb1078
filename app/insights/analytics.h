// Analytics: how the practice has done over one window, every figure computed
// against the same window. Earned is money received (by receipt time), billed
// the totals of live bills (by issue time); both grouped by IST day.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/clock.h"
#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::insights {

inline constexpr int MAX_WINDOW_DAYS = 3660;

boost::json::array presets_json();

struct WindowIn {
  int days = 30;
  std::string preset;
  std::string from, to;  // ISO dates or empty
};

// A lab case as the analytics reads it.
struct LabCaseFacts {
  std::string lab_name;
  std::string stage;  // "pending", "at_lab", "trial", "ready", "fitted", "cancelled"
  std::int64_t billed_amount = 0;
  std::optional<std::int64_t> lab_cost;
  std::optional<core::Date> billed_on, fitted_on;
  std::int64_t remakes = 0;
};

// The whole tab's answer. Refuses with 422 for an unknown preset or a bad window.
boost::json::object analytics(db::Unit& db, const db::Scope& scope, const WindowIn& in,
                              core::Date today);

}  // namespace vc::insights
