// The day book: one IST day's money (collections by method, expenses, lab
// settlements, the drawer's cash), its closing and reopening, and expenses.
// A closing is a snapshot that later entries never rewrite.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/books/tables.h"
#include "app/core/clock.h"
#include "app/core/store.h"

namespace vc::books {

struct Category {
  std::string_view key;
  std::string_view label;
};
inline const std::array<Category, 10> EXPENSE_CATEGORIES = {{
    {"materials", "Dental materials & consumables"},
    {"lab", "Lab bills (not in Lab works)"},
    {"salaries", "Salaries & wages"},
    {"rent", "Rent"},
    {"utilities", "Electricity, water, internet, phone"},
    {"equipment", "Equipment & repairs"},
    {"marketing", "Marketing"},
    {"office", "Office, pantry & cleaning"},
    {"fees", "Licences, fees & taxes"},
    {"other", "Other"},
}};
inline constexpr std::array<std::string_view, 5> EXPENSE_METHODS = {"cash", "upi", "card", "bank",
                                                                    "cheque"};
// The collections tally's order (not the payment refusal's alphabetical one).
inline constexpr std::array<std::string_view, 5> TALLY_METHODS = {"cash", "upi", "card", "card_emi",
                                                                  "bank"};
inline constexpr std::size_t MAX_PAID_TO = 80;
inline constexpr std::size_t MAX_EXPENSE_NOTE = 200;
inline constexpr std::size_t MAX_CLOSING_NOTE = 300;
inline constexpr std::int64_t MAX_EXPENSES_LISTED = 500;

bool is_owner(const auth::User& user);
bool known_category(std::string_view key);
std::string category_label(std::string_view key);
boost::json::array categories_json();

// A payment to a lab as the day book counts it.
struct LabSettlement {
  std::string lab_name;
  std::string period;
  std::int64_t amount = 0;
  std::string method;
  std::string invoice_no;
};
// The lab ledger's settlements paid on days from `from` up to, not including,
// `until`.
std::vector<LabSettlement> lab_settlements(db::Unit& db, const db::Scope& scope, core::Date from,
                                           core::Date until);

// Who may look at or change a day: nobody a future day (422), and only the
// owner a day before yesterday (403).
void day_access(const auth::User& user, core::Date day, core::Date today);

struct DayFigures {
  boost::json::object collections;   // total, by_method, items
  boost::json::object expenses;      // total, by_method, items
  boost::json::object lab_payments;  // total, cash, items
  std::int64_t cash_in = 0;
  std::int64_t cash_out = 0;
};
DayFigures day_figures(db::Unit& db, const db::Scope& scope, core::Date day);

// The day's closing (its newest un-reopened row), if closed.
std::optional<DayClosing> closing_of(db::Unit& db, const db::Scope& scope, core::Date day);
// The drawer at the start of the day: what the newest closing of an earlier
// day kept in it, and that day (ISO); 0 and empty when none.
std::pair<std::int64_t, std::string> opening_cash(db::Unit& db, const db::Scope& scope,
                                                  core::Date day);

boost::json::object day_book(db::Unit& db, const auth::User& by, core::Date day);

struct CloseIn {
  core::Date day;
  boost::json::value counted_cash;
  boost::json::value deposited;
  boost::json::value opening_cash;  // null when not given
  std::string note;
};
// Stages the closing and its audit row; does not commit.
DayClosing close_day(db::Unit& db, const auth::User& by, const CloseIn& in, const std::string& ip);
void reopen_day(db::Unit& db, const auth::User& by, core::Date day, const std::string& reason,
                const std::string& ip);

boost::json::object closing_json(db::Unit& db, const DayClosing& c);

struct ExpenseIn {
  std::optional<core::Date> spent_on;
  std::string category = "other";
  boost::json::value amount;
  std::string method = "cash";
  std::string paid_to;
  std::string note;
};
// Stages the expense and its audit row; does not commit. With `audit` false
// the caller records its own audit row (a stock delivery booked as one).
Expense add_expense(db::Unit& db, const auth::User& by, const ExpenseIn& in, const std::string& ip,
                    bool audit = true);
void void_expense(db::Unit& db, const auth::User& by, const std::string& expense_id,
                  const std::string& reason, const std::string& ip);
std::vector<Expense> list_expenses(db::Unit& db, const db::Scope& scope,
                                   const std::optional<core::Date>& from,
                                   const std::optional<core::Date>& to,
                                   const std::string& category);
boost::json::object expense_json(db::Unit& db, const Expense& e);
// year and month (1-12).
boost::json::object month_summary(db::Unit& db, const db::Scope& scope, int year, unsigned month);

}  // namespace vc::books
