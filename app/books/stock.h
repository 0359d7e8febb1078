// The stock register. What is on the shelf is never stored: it is the sum of
// an item's movements, and what is left of each delivery is worked out by
// taking everything used from the earliest-expiring stock first.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/books/tables.h"
#include "app/core/clock.h"

namespace vc::books {

inline const std::array<std::pair<std::string_view, std::string_view>, 7> STOCK_CATEGORIES = {{
    {"consumables", "Consumables"},
    {"materials", "Dental materials"},
    {"medicines", "Medicines"},
    {"instruments", "Instruments"},
    {"sterilisation", "Sterilisation"},
    {"office", "Office"},
    {"other", "Other"},
}};
inline constexpr std::array<std::string_view, 11> STOCK_UNITS = {
    "pcs", "box", "pack", "bottle", "tube", "syringe", "kit", "roll", "pair", "ml", "g"};
inline constexpr int EXPIRY_WARN_DAYS = 60;
inline constexpr std::int64_t MAX_QTY = 1'000'000;
inline constexpr std::size_t MAX_LOT = 40;
inline constexpr std::size_t MAX_STOCK_NOTE = 200;
inline constexpr std::int64_t MAX_MOVES_LISTED = 200;

// A positive movement and what is left of it once every taking is applied.
struct Lot {
  std::optional<core::Date> expires_on;
  std::int64_t qty = 0;
  std::int64_t left = 0;
};

struct Shelf {
  std::int64_t on_hand = 0;
  std::int64_t expired_qty = 0;
  std::int64_t expiring_qty = 0;
  std::optional<core::Date> next_expiry;
  std::int64_t last_cost = 0;
  std::vector<Lot> lots;  // earliest expiry first, undated last
};
// `moves` in the order they were recorded.
Shelf shelf_of(const std::vector<StockMove>& moves, core::Date today);

// The expense category a delivery of this stock category is booked under.
std::string_view expense_category_for(std::string_view stock_category);

// The quantity rule: 422 "{field} must be more than zero" for a negative
// value (or 0 when not allowed), "{field} looks wrong" above 1,000,000.
std::int64_t quantity(std::int64_t value, std::string_view field, bool allow_zero);

struct ItemView {
  StockItem item;
  Shelf shelf;
  bool low = false;
};
boost::json::object item_json(const ItemView& v);

ItemView item_view(db::Unit& db, const db::Scope& scope, StockItem item);
std::vector<ItemView> all_items(db::Unit& db, const db::Scope& scope);

struct ItemIn {
  std::string name;
  std::string category = "consumables";
  std::string unit = "pcs";
  std::int64_t reorder_level = 0;
  std::string supplier;
};
StockItem add_item(db::Unit& db, const auth::User& by, const ItemIn& in, const std::string& ip);

struct ItemPatch {
  std::optional<std::string> name, category, unit, supplier;
  std::optional<std::int64_t> reorder_level;
  std::optional<bool> active;
};
void patch_item(db::Unit& db, const db::Scope& scope, StockItem& item, const ItemPatch& patch);

struct DeliveryIn {
  std::int64_t qty = 0;
  std::optional<core::Date> expires_on;
  std::string lot;
  std::int64_t unit_cost = 0;
  std::string note;
  bool record_expense = false;
  std::string method = "cash";
};
// Each of these refuses before writing anything and does not commit.
void receive(db::Unit& db, const auth::User& by, const StockItem& item, const DeliveryIn& in,
             const std::string& ip);
void use(db::Unit& db, const auth::User& by, const StockItem& item, std::int64_t qty,
         const std::string& note);
void count(db::Unit& db, const auth::User& by, const StockItem& item, std::int64_t counted,
           const std::string& reason, const std::string& ip);
void write_off_expired(db::Unit& db, const auth::User& by, const StockItem& item,
                       const std::string& ip);

boost::json::array moves_json(db::Unit& db, const db::Scope& scope, const StockItem& item);

}  // namespace vc::books
