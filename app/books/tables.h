// The books area's tables: expenses, day closings, stock items and their
// movements. Amounts are whole rupees; days are IST "YYYY-MM-DD"; machine
// stamps are UTC "YYYY-MM-DDTHH:MM:SS".
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/table.h"

namespace vc::books {

struct Expense {
  std::string id;
  std::string clinic_id;
  std::string spent_on;
  std::string category = "other";
  std::int64_t amount = 0;
  std::string method = "cash";
  std::string paid_to;
  std::string note;
  std::string created_by;
  std::string created_at;
  std::optional<std::string> voided_at;
  std::string voided_by;
  std::string void_reason;
};
BOOST_DESCRIBE_STRUCT(Expense, (),
                      (id, clinic_id, spent_on, category, amount, method, paid_to, note, created_by,
                       created_at, voided_at, voided_by, void_reason))

struct DayClosing {
  std::string id;
  std::string clinic_id;
  std::string day;
  std::int64_t opening_cash = 0;
  std::int64_t cash_in = 0;
  std::int64_t cash_out = 0;
  std::int64_t expected_cash = 0;
  std::int64_t counted_cash = 0;
  std::int64_t difference = 0;
  std::int64_t deposited = 0;
  std::int64_t kept_in_drawer = 0;
  boost::json::object by_method;
  std::string note;
  std::string closed_by;
  std::string closed_at;
  std::optional<std::string> reopened_at;
  std::string reopened_by;
  std::string reopen_reason;
};
BOOST_DESCRIBE_STRUCT(DayClosing, (),
                      (id, clinic_id, day, opening_cash, cash_in, cash_out, expected_cash,
                       counted_cash, difference, deposited, kept_in_drawer, by_method, note,
                       closed_by, closed_at, reopened_at, reopened_by, reopen_reason))

struct StockItem {
  std::string id;
  std::string clinic_id;
  std::string name;
  std::string category = "consumables";
  std::string unit = "pcs";
  std::int64_t reorder_level = 0;
  std::string supplier;
  bool active = true;
  std::string created_by;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(StockItem, (),
                      (id, clinic_id, name, category, unit, reorder_level, supplier, active,
                       created_by, created_at))

// A movement's day, author and time are stored as moved_on, moved_by and
// moved_at: "on" and "by" are reserved words in SQL. The API still calls them
// `on`, `by` and `at`.
struct StockMove {
  std::string id;
  std::string clinic_id;
  std::string item_id;
  std::string kind;
  std::int64_t qty = 0;
  std::optional<std::string> expires_on;
  std::string lot;
  std::int64_t unit_cost = 0;
  std::string note;
  std::string expense_id;
  std::string moved_on;
  std::string moved_by;
  std::string moved_at;
};
BOOST_DESCRIBE_STRUCT(StockMove, (),
                      (id, clinic_id, item_id, kind, qty, expires_on, lot, unit_cost, note,
                       expense_id, moved_on, moved_by, moved_at))

const db::Table& expenses_table();
const db::Table& day_closings_table();
const db::Table& stock_items_table();
const db::Table& stock_moves_table();

}  // namespace vc::books
