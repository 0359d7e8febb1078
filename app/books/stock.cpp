/*
 * Keeps a per-item stock register in which the quantity on hand is never stored but recomputed by
 * summing signed movement rows. Reads load an item's movements (moves_of, or one bulk query in
 * all_items) into shelf_of, which replays them, charges every taking against the positive lots
 * earliest-expiry first, and reports expired, soon-expiring and last-cost figures; view_of adds
 * the low-stock flag and item_json serialises the result. Writes (receive, use, count,
 * write_off_expired) validate, recompute the shelf where they need the current balance, then
 * insert one signed movement row, and all but use also write an audit entry. receive can also book
 * a day-book expense through add_expense and keeps its id on the movement.
 */
#include "app/books/stock.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "app/books/daybook.h"
#include "app/core/audit.h"
#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/core/record.h"
#include "app/core/text.h"

namespace vc::books {

namespace json = boost::json;

namespace {

// moved_at holds this UTC text, and shelf_of compares moved_at values as plain strings; the
// fixed-width "YYYY-MM-DDTHH:MM:SS" form described for these tables keeps string order equal to
// time order.
std::string now_text() { return core::iso_datetime(core::utcnow()); }

// Falls back to the raw key, so a stored category missing from STOCK_CATEGORIES still shows its
// key instead of an empty label.
std::string stock_label(std::string_view key) {
  for (const auto& [k, label] : STOCK_CATEGORIES)
    if (k == key) return std::string(label);
  return std::string(key);
}

bool known_stock_category(std::string_view key) {
  return std::any_of(STOCK_CATEGORIES.begin(), STOCK_CATEGORIES.end(),
                     [&](const auto& c) { return c.first == key; });
}

bool known_unit(std::string_view unit) {
  return std::find(STOCK_UNITS.begin(), STOCK_UNITS.end(), unit) != STOCK_UNITS.end();
}

// Returns one item's movements in recorded order, moved_at first and id as the tie-break for equal
// stamps, which is the order shelf_of expects.
std::vector<StockMove> moves_of(db::Unit& db, const db::Scope& scope, const std::string& item_id) {
  return db::from_rows<StockMove>(db::select(db, scope, stock_moves_table(), "item_id = ?",
                                             {item_id}, "ORDER BY moved_at, id"));
}

// Only values that are present are checked. ItemIn passes plain strings, which convert to engaged
// optionals, so add_item always checks both values; ItemPatch fields left empty are skipped.
void check_choices(const std::optional<std::string>& category,
                   const std::optional<std::string>& unit) {
  if (category && !known_stock_category(*category)) throw core::Refusal(422, "Choose a category");
  if (unit && !known_unit(*unit)) throw core::Refusal(422, "Choose a unit");
}

// qty is stored exactly as given, so callers pass a negative number for stock leaving the shelf.
// moved_on is today's IST day while moved_at is a UTC stamp, so a row written shortly after IST
// midnight carries two different calendar dates.
StockMove movement(const auth::User& by, const StockItem& item, std::string kind, std::int64_t qty,
                   std::string note) {
  StockMove m;
  m.item_id = item.id;
  m.kind = std::move(kind);
  m.qty = qty;
  m.note = core::first_chars(core::trim(note), MAX_STOCK_NOTE);
  m.moved_on = core::iso_date(core::today_ist());
  m.moved_by = by.id;
  m.moved_at = now_text();
  return m;
}

}  // namespace

// Worked example with recorded lots A (5, expiring in 20 days), B (8, undated) and C (4, expiring
// in 5 days), and 6 taken in total: sorting gives C, A, B; C absorbs 4 and is left at 0, A absorbs
// 2 and is left at 3, and B keeps 8. That gives on_hand 17 - 6 = 11 = 0 + 3 + 8. Takings are
// pooled and never matched to the lot that existed when they happened.
Shelf shelf_of(const std::vector<StockMove>& moves, core::Date today) {
  Shelf s;
  // Running total of the absolute size of every negative movement: outs, shortfalls found by a
  // count, and expiry write-offs.
  std::int64_t taken = 0;
  std::optional<std::string> last_cost_at;
  for (const auto& m : moves) {
    s.on_hand += m.qty;
    // Every positive row becomes a lot, including a positive count adjustment. Such a row carries
    // no expiry, so it sorts with the undated lots at the end.
    if (m.qty > 0) {
      s.lots.push_back(
          {m.expires_on ? core::parse_date(*m.expires_on) : std::nullopt, m.qty, m.qty});
    } else {
      taken -= m.qty;
    }
    // The last cost comes from the newest "in" row with a non-zero price by moved_at, so a free or
    // unpriced delivery never wipes a known price. The >= lets the later row in the list win when
    // two stamps are equal.
    if (m.kind == "in" && m.unit_cost != 0 && (!last_cost_at || m.moved_at >= *last_cost_at)) {
      s.last_cost = m.unit_cost;
      last_cost_at = m.moved_at;
    }
  }
  // Earliest expiry first, undated last; equal expiries keep recorded order.
  std::stable_sort(s.lots.begin(), s.lots.end(), [](const Lot& a, const Lot& b) {
    if (a.expires_on && b.expires_on) return *a.expires_on < *b.expires_on;
    // Reached when at least one side is undated: a goes first only if a is dated and b is not. Two
    // undated lots compare equal, so stable_sort keeps their recorded order.
    return a.expires_on.has_value() && !b.expires_on.has_value();
  });
  for (auto& lot : s.lots) {
    // Each lot absorbs up to its own quantity of what is still untaken. Any amount beyond the
    // total of all lots is simply left unabsorbed, and every lot then shows 0 left.
    const auto take = std::min(lot.qty, taken);
    lot.left = lot.qty - take;
    taken -= take;
  }
  // The warning window includes both ends: a lot expiring exactly EXPIRY_WARN_DAYS (60) days from
  // today counts as expiring, while one expiring 61 days out does not.
  const auto horizon = core::add_days(today, EXPIRY_WARN_DAYS);
  for (const auto& lot : s.lots) {
    // Lots that are used up, and undated lots, count toward neither the expired figures nor the
    // expiring figures.
    if (lot.left <= 0 || !lot.expires_on) continue;
    // The comparison is strict, so stock expiring today is not yet expired. It counts as expiring
    // and can be next_expiry.
    if (*lot.expires_on < today) {
      s.expired_qty += lot.left;
    } else {
      if (*lot.expires_on <= horizon) s.expiring_qty += lot.left;
      // Expired lots never set next_expiry. The earliest remaining dated lot with stock left is
      // chosen whatever the order of lots.
      if (!s.next_expiry || *lot.expires_on < *s.next_expiry) s.next_expiry = lot.expires_on;
    }
  }
  return s;
}

// Any category not listed here, including "other" and unknown keys, is booked as "other".
std::string_view expense_category_for(std::string_view stock_category) {
  if (stock_category == "consumables" || stock_category == "materials" ||
      stock_category == "medicines" || stock_category == "sterilisation")
    return "materials";
  if (stock_category == "instruments") return "equipment";
  if (stock_category == "office") return "office";
  return "other";
}

// 1,000,000 itself passes because the upper bound is inclusive. The value is returned unchanged so
// callers can validate and assign in one expression.
std::int64_t quantity(std::int64_t value, std::string_view field, bool allow_zero) {
  if (value < 0 || (value == 0 && !allow_zero))
    throw core::Refusal(422, fmt::format("{} must be more than zero", field));
  if (value > MAX_QTY) throw core::Refusal(422, fmt::format("{} looks wrong", field));
  return value;
}

// next_expiry is JSON null when no dated lot with stock is still in date. last_cost is 0 when no
// priced delivery exists.
json::object item_json(const ItemView& v) {
  const auto& i = v.item;
  return json::object{
      {"id", i.id},
      {"name", i.name},
      {"category", i.category},
      {"category_label", stock_label(i.category)},
      {"unit", i.unit},
      {"reorder_level", i.reorder_level},
      {"supplier", i.supplier},
      {"active", i.active},
      {"on_hand", v.shelf.on_hand},
      {"low", v.low},
      {"expired_qty", v.shelf.expired_qty},
      {"expiring_qty", v.shelf.expiring_qty},
      {"next_expiry", v.shelf.next_expiry ? json::value(core::iso_date(*v.shelf.next_expiry))
                                          : json::value(nullptr)},
      {"last_cost", v.shelf.last_cost}};
}

namespace {

// Only active items can be low. The test is on_hand <= reorder_level, so with a reorder level of 5
// a shelf of 5 is already low, and with a level of 0 an empty shelf is low.
ItemView view_of(StockItem item, const std::vector<StockMove>& moves, core::Date today) {
  ItemView v{std::move(item), shelf_of(moves, today), false};
  v.low = v.item.active && v.shelf.on_hand <= v.item.reorder_level;
  return v;
}

}  // namespace

// Runs one movement query for this single item. Use all_items when views of many items are needed.
ItemView item_view(db::Unit& db, const db::Scope& scope, StockItem item) {
  const auto moves = moves_of(db, scope, item.id);
  return view_of(std::move(item), moves, core::today_ist());
}

// Loads every movement in the scope with one query and buckets the rows by item, keeping the ORDER
// BY order inside each bucket. This avoids one query per item.
std::vector<ItemView> all_items(db::Unit& db, const db::Scope& scope) {
  std::map<std::string, std::vector<StockMove>> by_item;
  for (auto& m : db::from_rows<StockMove>(
           db::select(db, scope, stock_moves_table(), {}, {}, "ORDER BY moved_at, id")))
    by_item[m.item_id].push_back(std::move(m));
  // today is taken once, so every view in the list is computed against the same day.
  const auto today = core::today_ist();
  std::vector<ItemView> out;
  for (auto& item : db::from_rows<StockItem>(
           db::select(db, scope, stock_items_table(), {}, {}, "ORDER BY name, id"))) {
    // operator[] inserts an empty list for an item that has no movements, which gives that item a
    // zero shelf.
    const auto& moves = by_item[item.id];
    out.push_back(view_of(std::move(item), moves, today));
  }
  return out;
}

// The name is trimmed before the duplicate test and before it is stored.
StockItem add_item(db::Unit& db, const auth::User& by, const ItemIn& in, const std::string& ip) {
  check_choices(in.category, in.unit);
  const auto scope = auth::scope(by);
  const std::string name(core::trim(in.name));
  const auto folded = core::ascii_lower(name);
  // Only active items are searched, so an inactive item with the same name does not block a new
  // one. Names are compared after core::ascii_lower.
  for (const auto& r : db::select(db, scope, stock_items_table(), "active = ?", {db::val(true)}))
    if (core::ascii_lower(r.str("name")) == folded)
      throw core::Refusal(409, name + " is already in the list");
  StockItem item;
  item.name = name;
  item.category = in.category;
  item.unit = in.unit;
  item.reorder_level = quantity(in.reorder_level, "reorder level", true);
  // The supplier is trimmed and cut to 80 characters, the same rule patch_item applies.
  item.supplier = core::first_chars(core::trim(in.supplier), 80);
  item.created_by = by.id;
  item.created_at = now_text();
  db::insert(db, scope, stock_items_table(), item);
  core::audit(db, by.actor(), "stock.item_added", "stock", item.id, {}, ip);
  return item;
}

// check_choices and the reorder-level check run before any field of item changes, so a refused
// patch leaves the caller's item untouched. Only the six listed columns are written back;
// clinic_id, created_by and created_at are never touched.
void patch_item(db::Unit& db, const db::Scope& scope, StockItem& item, const ItemPatch& p) {
  check_choices(p.category, p.unit);
  if (p.reorder_level) item.reorder_level = quantity(*p.reorder_level, "reorder level", true);
  if (p.name) item.name = std::string(core::trim(*p.name));
  if (p.category) item.category = *p.category;
  if (p.unit) item.unit = *p.unit;
  if (p.supplier) item.supplier = core::first_chars(core::trim(*p.supplier), 80);
  if (p.active) item.active = *p.active;
  db::update(
      db, scope, stock_items_table(), "id", item.id,
      db::values_of(item, {"name", "category", "unit", "reorder_level", "supplier", "active"}));
}

// The expense, when requested, is written before the movement so that its id can be stored on the
// movement row.
void receive(db::Unit& db, const auth::User& by, const StockItem& item, const DeliveryIn& in,
             const std::string& ip) {
  const auto qty = quantity(in.qty, "quantity", false);
  const auto unit_cost = quantity(in.unit_cost, "unit cost", true);
  const auto today = core::today_ist();
  // The comparison is strict, so stock that expires today can still be received.
  if (in.expires_on && *in.expires_on < today)
    throw core::Refusal(422, "That expiry date has already passed");
  const auto scope = auth::scope(by);
  auto m = movement(by, item, "in", qty, in.note);
  if (in.expires_on) m.expires_on = core::iso_date(*in.expires_on);
  m.lot = core::first_chars(core::trim(in.lot), MAX_LOT);
  m.unit_cost = unit_cost;
  if (in.record_expense) {
    if (unit_cost == 0) throw core::Refusal(422, "Enter the price to record it as an expense");
    if (std::find(EXPENSE_METHODS.begin(), EXPENSE_METHODS.end(), in.method) ==
        EXPENSE_METHODS.end())
      throw core::Refusal(422, "Choose how it was paid");
    // Refuses only the expense path; a delivery without an expense is still allowed on a closed
    // day.
    if (closing_of(db, scope, today))
      throw core::Refusal(409,
                          "Today is closed in the day book. Record the stock without the expense, "
                          "or ask the owner to reopen the day.");
    ExpenseIn e;
    e.spent_on = today;
    e.category = std::string(expense_category_for(item.category));
    // quantity() caps both factors at 1,000,000, so the product is at most 10^12 and fits in
    // int64. Example: 12 boxes at 150 each gives an expense of 1800.
    e.amount = unit_cost * qty;
    e.method = in.method;
    e.paid_to = item.supplier;
    e.note = core::first_chars(fmt::format("{} {} {}", qty, item.unit, item.name), MAX_STOCK_NOTE);
    m.expense_id = add_expense(db, by, e, ip, false).id;
  }
  db::insert(db, scope, stock_moves_table(), m);
  core::audit(db, by.actor(), "stock.in", "stock", item.id,
              {{"qty", qty}, {"expense", in.record_expense}}, ip);
}

// Using exactly what is on hand is allowed and leaves 0. Unlike the other writes, this writes no
// audit entry.
void use(db::Unit& db, const auth::User& by, const StockItem& item, std::int64_t qty,
         const std::string& note) {
  qty = quantity(qty, "quantity", false);
  const auto scope = auth::scope(by);
  const auto on_hand = shelf_of(moves_of(db, scope, item.id), core::today_ist()).on_hand;
  if (qty > on_hand)
    throw core::Refusal(422, fmt::format("Only {} {} on hand. Count the shelf if that is wrong.",
                                         on_hand, item.unit));
  auto m = movement(by, item, "out", -qty, note);
  db::insert(db, scope, stock_moves_table(), m);
}

// The signed difference is stored so that replaying the movements lands on the counted figure.
// Example: on hand 12 and counted 9 gives -3, and with too short a reason the refusal reads "The
// shelf is 3 short. Say why." A difference of zero writes nothing and needs no reason.
void count(db::Unit& db, const auth::User& by, const StockItem& item, std::int64_t counted,
           const std::string& reason, const std::string& ip) {
  counted = quantity(counted, "count", true);
  const auto scope = auth::scope(by);
  const auto on_hand = shelf_of(moves_of(db, scope, item.id), core::today_ist()).on_hand;
  const auto difference = counted - on_hand;
  if (difference == 0) return;
  // The reason must have at least 3 characters after trimming, measured by core::utf8_length.
  if (core::utf8_length(core::trim(reason)) < 3)
    throw core::Refusal(
        422, fmt::format("The shelf is {} {}. Say why.", difference < 0 ? -difference : difference,
                         difference > 0 ? "over" : "short"));
  auto m = movement(by, item, "count", difference, reason);
  db::insert(db, scope, stock_moves_table(), m);
  core::audit(db, by.actor(), "stock.count", "stock", item.id, {{"difference", difference}}, ip);
}

// Expired lots have earlier dates than any lot still in date, so they sort right after the lots
// already used up. Adding expired_qty to the takings therefore zeroes exactly those lots on the
// next replay. Example: an expired lot with 4 left followed by a fresh lot of 10 becomes 0 and 10
// after the write-off.
void write_off_expired(db::Unit& db, const auth::User& by, const StockItem& item,
                       const std::string& ip) {
  const auto scope = auth::scope(by);
  const auto expired = shelf_of(moves_of(db, scope, item.id), core::today_ist()).expired_qty;
  if (expired == 0) throw core::Refusal(409, "Nothing here has expired");
  auto m = movement(by, item, "expired", -expired, "Expired stock written off");
  db::insert(db, scope, stock_moves_table(), m);
  core::audit(db, by.actor(), "stock.expired", "stock", item.id, {{"qty", expired}}, ip);
}

// User names are loaded once for the whole clinic. names[] yields an empty string for a moved_by
// that matches no user. Rows come newest first and are capped at MAX_MOVES_LISTED (200).
json::array moves_json(db::Unit& db, const db::Scope& scope, const StockItem& item) {
  std::map<std::string, std::string> names;
  for (const auto& r :
       db.query("SELECT id, name FROM users WHERE clinic_id = ?", {scope.clinic_id()}))
    names[r.str("id")] = r.str("name");
  json::array out;
  // The second bound value fills the LIMIT placeholder, so the values must stay in placeholder
  // order: item_id first, then the limit.
  for (const auto& m : db::from_rows<StockMove>(db::select(
           db, scope, stock_moves_table(), "item_id = ?", {item.id, db::val(MAX_MOVES_LISTED)},
           "ORDER BY moved_at DESC, id DESC LIMIT ?")))
    out.push_back(json::object{{"id", m.id},
                               {"kind", m.kind},
                               {"qty", m.qty},
                               {"expires_on", core::json_or_null(m.expires_on)},
                               {"lot", m.lot},
                               {"unit_cost", m.unit_cost},
                               {"note", m.note},
                               {"on", m.moved_on},
                               {"by", names[m.moved_by]},
                               {"at", m.moved_at},
                               {"expense_id", m.expense_id}});
  return out;
}

}  // namespace vc::books
