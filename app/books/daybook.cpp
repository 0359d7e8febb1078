/*
 * Keeps a clinic's daily cash book from its payments, expenses and the lab settlements it paid.
 * day_figures gathers one day's totals by method with item lists, and both day_book (the view) and
 * close_day (the stored closing) build on it. A closing records the drawer count and what was kept
 * back, and the next day's opening cash is the kept_in_drawer of the latest earlier closing not
 * reopened, so closings chain. Reopening only stamps a closing, after which closing_of,
 * opening_cash and the expense guards stop seeing it. Every read and write is restricted to the
 * caller's clinic.
 */
#include "app/books/daybook.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "app/core/audit.h"
#include "app/core/errors.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/lab/tables.h"
#include "app/money/money.h"

namespace vc::books {

namespace json = boost::json;

namespace {

std::string now_text() { return core::iso_datetime(core::utcnow()); }

// Bounds for received_at, compared as ISO text: this day's midnight up to the next day's.
std::string midnight(core::Date d) { return core::iso_datetime(core::at_midnight(d)); }

// Staff names of the clinic by id, read once per request that shows them.
class Names {
 public:
  // Holds references, so the Unit and Scope must outlive it; here it lives inside one function.
  Names(db::Unit& db, const db::Scope& scope) : db_(db), scope_(scope) {}
  std::string operator()(const std::string& id) {
    // The first lookup loads every user of the clinic in one query; an id not found, including one
    // of another clinic, gives an empty name.
    if (!loaded_) {
      for (const auto& r :
           db_.query("SELECT id, name FROM users WHERE clinic_id = ?", {scope_.clinic_id()}))
        names_[r.str("id")] = r.str("name");
      loaded_ = true;
    }
    const auto it = names_.find(id);
    return it == names_.end() ? std::string() : it->second;
  }

 private:
  db::Unit& db_;
  const db::Scope& scope_;
  bool loaded_ = false;
  std::map<std::string, std::string> names_;
};

// Starts every listed method at 0, in order; others follow as met.
json::object zeroed(auto methods) {
  // boost::json::object keeps insertion order, so the listed methods come first, in this order,
  // even with nothing taken under them.
  json::object out;
  for (auto m : methods) out[m] = 0;
  return out;
}

void add_to(json::object& by, const std::string& method, std::int64_t amount) {
  // Values are read back as int64, so every value in `by` must be an integer, as zeroed and this
  // function store.
  auto it = by.find(method);
  if (it == by.end())
    by[method] = amount;
  else
    it->value() = it->value().as_int64() + amount;
}

std::int64_t under(const json::object& by, std::string_view key) {
  const auto it = by.find(key);
  return it == by.end() ? 0 : it->value().as_int64();
}

// Case-insensitive substring match: any lab method whose name contains "cash" counts as cash paid
// out.
bool contains_cash(std::string_view method) {
  return core::ascii_lower(method).find("cash") != std::string::npos;
}

std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }

}  // namespace

bool is_owner(const auth::User& user) { return user.role == "owner"; }

bool known_category(std::string_view key) {
  return std::any_of(EXPENSE_CATEGORIES.begin(), EXPENSE_CATEGORIES.end(),
                     [&](const auto& c) { return c.key == key; });
}

// A key no longer listed is shown as itself, so older expenses still have a label.
std::string category_label(std::string_view key) {
  for (const auto& c : EXPENSE_CATEGORIES)
    if (c.key == key) return std::string(c.label);
  return std::string(key);
}

json::array categories_json() {
  json::array out;
  for (const auto& c : EXPENSE_CATEGORIES) out.push_back({{"key", c.key}, {"label", c.label}});
  return out;
}

// Half-open range, paid_on from `from` up to but not including `until`; unpaid settlements, with
// paid_on NULL, are left out.
std::vector<LabSettlement> lab_settlements(db::Unit& db, const db::Scope& scope, core::Date from,
                                           core::Date until) {
  std::vector<LabSettlement> out;
  for (auto& p : db::from_rows<lab::LabSettlement>(db::select(
           db, scope, lab::lab_settlements_table(),
           "paid_on IS NOT NULL AND paid_on >= ? AND paid_on < ?",
           {core::iso_date(from), core::iso_date(until)}, "ORDER BY paid_on, created_at, id")))
    out.push_back({std::move(p.lab_name), std::move(p.period), p.amount, std::move(p.method),
                   std::move(p.invoice_no)});
  return out;
}

// Future days are refused for everyone; anyone but the owner may reach only today and the day
// before.
void day_access(const auth::User& user, core::Date day, core::Date today) {
  if (day > today) throw core::Refusal(422, "That date is in the future");
  if (!is_owner(user) && day < core::add_days(today, -1))
    throw core::Refusal(403, "Only the owner can look at or change earlier days");
}

// One extra query per expense for the name of whoever entered it; empty when that user is not in
// the clinic.
json::object expense_json(db::Unit& db, const Expense& e) {
  std::string entered_by;
  if (const auto r = db.query_one("SELECT name FROM users WHERE clinic_id = ? AND id = ?",
                                  {e.clinic_id, e.created_by}))
    entered_by = r->str("name");
  return json::object{{"id", e.id},
                      {"spent_on", e.spent_on},
                      {"category", e.category},
                      {"category_label", category_label(e.category)},
                      {"amount", e.amount},
                      {"method", e.method},
                      {"paid_to", e.paid_to},
                      {"note", e.note},
                      {"entered_by", entered_by},
                      {"created_by", e.created_by},
                      {"voided", e.voided_at.has_value()},
                      {"void_reason", e.void_reason}};
}

DayFigures day_figures(db::Unit& db, const db::Scope& scope, core::Date day) {
  Names names(db, scope);
  const auto next = core::add_days(day, 1);
  DayFigures f;

  json::object by_method = zeroed(TALLY_METHODS);
  json::array items;
  std::int64_t total = 0;
  for (const auto& r : db.query(
           "SELECT p.id, p.bill_id, p.amount, p.method, p.reference, p.received_at, "
           "p.received_by, b.patient_id, pt.name AS patient_name "
           "FROM payments p LEFT JOIN bills b ON b.id = p.bill_id AND b.clinic_id = p.clinic_id "
           "LEFT JOIN patients pt ON pt.id = b.patient_id AND pt.clinic_id = p.clinic_id "
           "WHERE p.clinic_id = ? AND p.received_at >= ? AND p.received_at < ? "
           "ORDER BY p.received_at, p.id",
           {scope.clinic_id(), midnight(day), midnight(next)})) {
    const auto amount = r.i64("amount");
    total += amount;
    add_to(by_method, r.str("method"), amount);
    // received_at is ISO text, so characters 11 to 15 are the hours and minutes; a shorter value
    // gives an empty time instead of a substr error.
    const auto& at = r.str("received_at");
    items.push_back(json::object{{"payment_id", r.str("id")},
                                 {"bill_id", r.str("bill_id")},
                                 {"patient_id", r.opt_str("patient_id").value_or("")},
                                 {"patient_name", r.opt_str("patient_name").value_or("")},
                                 {"amount", amount},
                                 {"method", r.str("method")},
                                 {"reference", r.str("reference")},
                                 {"time", at.size() >= 16 ? at.substr(11, 5) : std::string()},
                                 {"received_by", names(r.str("received_by"))}});
  }
  // Only the method keyed exactly "cash" is cash in; other methods are totalled but never reach
  // the drawer figures.
  f.cash_in = under(by_method, "cash");
  f.collections = json::object{
      {"total", total}, {"by_method", std::move(by_method)}, {"items", std::move(items)}};

  json::object spent_by = zeroed(EXPENSE_METHODS);
  json::array spent_items;
  std::int64_t spent = 0;
  // Voided expenses are left out of the day entirely.
  for (const auto& e : db::from_rows<Expense>(
           db::select(db, scope, expenses_table(), "spent_on = ? AND voided_at IS NULL",
                      {core::iso_date(day)}, "ORDER BY created_at, id"))) {
    spent += e.amount;
    add_to(spent_by, e.method, e.amount);
    spent_items.push_back(expense_json(db, e));
  }
  f.expenses = json::object{
      {"total", spent}, {"by_method", std::move(spent_by)}, {"items", std::move(spent_items)}};

  json::array lab_items;
  std::int64_t lab_total = 0, lab_cash = 0;
  for (const auto& s : lab_settlements(db, scope, day, next)) {
    lab_total += s.amount;
    if (contains_cash(s.method)) lab_cash += s.amount;
    lab_items.push_back(json::object{{"lab_name", s.lab_name},
                                     {"period", s.period},
                                     {"amount", s.amount},
                                     {"method", s.method},
                                     {"invoice_no", s.invoice_no}});
  }
  f.lab_payments =
      json::object{{"total", lab_total}, {"cash", lab_cash}, {"items", std::move(lab_items)}};
  // Cash out mixes two rules: expenses under the exact key "cash", and lab payments whose method
  // merely contains "cash".
  f.cash_out = under(f.expenses.at("by_method").as_object(), "cash") + lab_cash;
  return f;
}

// The latest closing of the day not reopened; a reopened one counts as never made, so the day can
// be closed again.
std::optional<DayClosing> closing_of(db::Unit& db, const db::Scope& scope, core::Date day) {
  auto rows = db::from_rows<DayClosing>(
      db::select(db, scope, day_closings_table(), "day = ? AND reopened_at IS NULL",
                 {core::iso_date(day)}, "ORDER BY closed_at DESC, id DESC LIMIT 1"));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Days never closed in between are skipped, not added up: the drawer carries over from the nearest
// earlier live closing. None gives 0 and an empty day.
std::pair<std::int64_t, std::string> opening_cash(db::Unit& db, const db::Scope& scope,
                                                  core::Date day) {
  const auto rows = db::from_rows<DayClosing>(
      db::select(db, scope, day_closings_table(), "day < ? AND reopened_at IS NULL",
                 {core::iso_date(day)}, "ORDER BY day DESC, closed_at DESC, id DESC LIMIT 1"));
  if (rows.empty()) return {0, ""};
  return {rows.front().kept_in_drawer, rows.front().day};
}

namespace {

// No live closing at all means the next one is the first, which may take a typed opening cash.
bool any_open_closing(db::Unit& db, const db::Scope& scope) {
  return db::select_one(db, scope, day_closings_table(), "reopened_at IS NULL").has_value();
}

}  // namespace

json::object closing_json(db::Unit& db, const DayClosing& c) {
  std::string closed_by;
  if (const auto r = db.query_one("SELECT name FROM users WHERE clinic_id = ? AND id = ?",
                                  {c.clinic_id, c.closed_by}))
    closed_by = r->str("name");
  return json::object{{"id", c.id},
                      {"day", c.day},
                      {"opening_cash", c.opening_cash},
                      {"cash_in", c.cash_in},
                      {"cash_out", c.cash_out},
                      {"expected_cash", c.expected_cash},
                      {"counted_cash", c.counted_cash},
                      {"difference", c.difference},
                      {"deposited", c.deposited},
                      {"kept_in_drawer", c.kept_in_drawer},
                      {"by_method", c.by_method},
                      {"note", c.note},
                      {"closed_by", closed_by},
                      {"closed_at", c.closed_at}};
}

json::object day_book(db::Unit& db, const auth::User& by, core::Date day) {
  const auto today = core::today_ist();
  day_access(by, day, today);
  const auto scope = auth::scope(by);
  auto f = day_figures(db, scope, day);
  const auto closed = closing_of(db, scope, day);
  std::int64_t opening = 0;
  std::string opening_from;
  // A closed day shows the opening stored when it was closed, and opening_from stays empty.
  if (closed) {
    opening = closed->opening_cash;
  } else {
    std::tie(opening, opening_from) = opening_cash(db, scope, day);
  }
  json::value changed = nullptr;
  // Live figures against stored ones: closed with cash_in 1000, a later cash payment of 200 shows
  // cash_in +200 here.
  if (closed && (closed->cash_in != f.cash_in || closed->cash_out != f.cash_out))
    changed =
        json::object{{"cash_in", f.cash_in - closed->cash_in},
                     {"cash_out", f.cash_out - closed->cash_out},
                     {"note", "Entries were added or removed for this day after it was closed."}};
  // Tells the client it may ask for an opening cash, the same test close_day applies.
  const bool first_closing = !closed && !any_open_closing(db, scope);
  return json::object{
      {"day", core::iso_date(day)},
      {"today", core::iso_date(today)},
      {"is_owner", is_owner(by)},
      {"collections", std::move(f.collections)},
      {"expenses", std::move(f.expenses)},
      {"lab_payments", std::move(f.lab_payments)},
      {"cash_in", f.cash_in},
      {"cash_out", f.cash_out},
      {"cash", json::object{{"opening", opening},
                            {"opening_from", opening_from},
                            {"in", f.cash_in},
                            {"out", f.cash_out},
                            {"expected", opening + f.cash_in - f.cash_out},
                            {"first_closing", first_closing}}},
      {"closed", closed ? json::value(closing_json(db, *closed)) : json::value(nullptr)},
      {"changed_since_closing", std::move(changed)},
      {"categories", categories_json()}};
}

DayClosing close_day(db::Unit& db, const auth::User& by, const CloseIn& in, const std::string& ip) {
  day_access(by, in.day, core::today_ist());
  const auto scope = auth::scope(by);
  // A second live closing of one day is refused; it has to be reopened first.
  if (closing_of(db, scope, in.day)) throw core::Refusal(409, "This day is already closed");
  const auto counted = money::rupees(in.counted_cash, "counted cash");
  const auto deposited =
      in.deposited.is_null() ? 0 : money::rupees(in.deposited, "amount taken out");
  // A null amount taken out counts as 0; more than was counted would leave kept_in_drawer
  // negative.
  if (deposited > counted) throw core::Refusal(422, "More cannot be taken out than was counted");
  const auto f = day_figures(db, scope, in.day);
  auto opening = opening_cash(db, scope, in.day).first;
  // Only the very first closing has no drawer to carry over: then the count
  // typed in is the start.
  if (!any_open_closing(db, scope) && !in.opening_cash.is_null())
    opening = money::rupees(in.opening_cash, "opening cash");
  // Worked example: opening 500, cash in 2000, cash out 300 give expected 2200; counted 2150 makes
  // difference -50, reported as short by 50 and needing a note of at least three characters.
  const auto expected = opening + f.cash_in - f.cash_out;
  const auto difference = counted - expected;
  const auto note = trimmed(in.note);
  if (difference != 0 && core::utf8_length(note) < 3)
    throw core::Refusal(
        422, fmt::format("The drawer is {} {}. Add a note saying what happened before closing.",
                         money::inr(difference < 0 ? -difference : difference),
                         difference > 0 ? "over" : "short"));
  DayClosing c;
  c.day = core::iso_date(in.day);
  c.opening_cash = opening;
  c.cash_in = f.cash_in;
  c.cash_out = f.cash_out;
  c.expected_cash = expected;
  c.counted_cash = counted;
  c.difference = difference;
  c.deposited = deposited;
  c.kept_in_drawer = counted - deposited;
  // Snapshots the day's collections by method as they were at closing.
  c.by_method = f.collections.at("by_method").as_object();
  c.note = core::first_chars(note, MAX_CLOSING_NOTE);
  c.closed_by = by.id;
  c.closed_at = now_text();
  db::insert(db, scope, day_closings_table(), c);
  core::audit(db, by.actor(), "day.close", "day", c.day,
              {{"expected", expected},
               {"counted", counted},
               {"difference", difference},
               {"deposited", deposited}},
              ip);
  return c;
}

void reopen_day(db::Unit& db, const auth::User& by, core::Date day, const std::string& reason,
                const std::string& ip) {
  const auto scope = auth::scope(by);
  // Only the live closing is stamped; the row stays, and closing_of no longer finds it, so later
  // opening_cash reads skip it too.
  const auto c = closing_of(db, scope, day);
  if (!c) throw core::Refusal(404, "That day is not closed");
  db::update(
      db, scope, day_closings_table(), "id", c->id,
      {{"reopened_at", now_text()}, {"reopened_by", by.id}, {"reopen_reason", trimmed(reason)}});
  core::audit(db, by.actor(), "day.reopen", "day", c->day, {{"closing_id", c->id}}, ip);
}

Expense add_expense(db::Unit& db, const auth::User& by, const ExpenseIn& in, const std::string& ip,
                    bool audit) {
  const auto today = core::today_ist();
  // With no date given the expense falls on today.
  const auto day = in.spent_on.value_or(today);
  day_access(by, day, today);
  if (!known_category(in.category)) throw core::Refusal(422, "Choose a category");
  if (std::find(EXPENSE_METHODS.begin(), EXPENSE_METHODS.end(), in.method) ==
      EXPENSE_METHODS.end()) {
    std::string methods;
    for (auto m : EXPENSE_METHODS) methods += (methods.empty() ? "" : ", ") + std::string(m);
    throw core::Refusal(422, "Paid by must be one of: " + methods);
  }
  const auto amount = money::rupees(in.amount, "amount", false);
  const auto scope = auth::scope(by);
  // Checked after validation: a day with a live closing takes no new expense, or its stored
  // cash_out would stop matching.
  if (closing_of(db, scope, day))
    throw core::Refusal(409, "That day is closed. The owner can reopen it to add this.");
  Expense e;
  e.spent_on = core::iso_date(day);
  e.category = in.category;
  e.amount = amount;
  e.method = in.method;
  e.paid_to = core::first_chars(core::trim(in.paid_to), MAX_PAID_TO);
  e.note = core::first_chars(core::trim(in.note), MAX_EXPENSE_NOTE);
  e.created_by = by.id;
  e.created_at = now_text();
  db::insert(db, scope, expenses_table(), e);
  // With audit false the caller records the expense without this entry.
  if (audit)
    core::audit(db, by.actor(), "expense.add", "expense", e.id,
                {{"amount", e.amount}, {"category", e.category}, {"method", e.method}}, ip);
  return e;
}

void void_expense(db::Unit& db, const auth::User& by, const std::string& expense_id,
                  const std::string& reason, const std::string& ip) {
  const auto scope = auth::scope(by);
  const auto e = db::find<Expense>(db, scope, expenses_table(), expense_id);
  if (!e) throw core::Refusal(404, "Expense not found");
  if (e->voided_at) throw core::Refusal(409, "Already removed");
  const auto day = core::parse_date(e->spent_on).value_or(core::today_ist());
  // Anyone but the owner may remove only an expense they entered, and only one dated today or the
  // day before.
  if (!is_owner(by) && (e->created_by != by.id || day < core::add_days(core::today_ist(), -1)))
    throw core::Refusal(403, "Only the owner, or whoever entered it, can remove this");
  // The same closed-day guard as adding: the closing's stored figures must keep matching.
  if (closing_of(db, scope, day))
    throw core::Refusal(409, "That day is closed. The owner can reopen it first.");
  db::update(db, scope, expenses_table(), "id", e->id,
             {{"voided_at", now_text()}, {"voided_by", by.id}, {"void_reason", trimmed(reason)}});
  core::audit(db, by.actor(), "expense.void", "expense", e->id, {{"amount", e->amount}}, ip);
}

std::vector<Expense> list_expenses(db::Unit& db, const db::Scope& scope,
                                   const std::optional<core::Date>& from,
                                   const std::optional<core::Date>& to,
                                   const std::string& category) {
  // Starts always true so each filter appends with AND; params follow the placeholders in order,
  // with the limit last to match the trailing LIMIT ?.
  std::string where = "1 = 1";
  db::Params params;
  if (from) {
    where += " AND spent_on >= ?";
    params.emplace_back(core::iso_date(*from));
  }
  // The upper bound is inclusive here, unlike the half-open month ranges.
  if (to) {
    where += " AND spent_on <= ?";
    params.emplace_back(core::iso_date(*to));
  }
  if (!category.empty()) {
    where += " AND category = ?";
    params.emplace_back(category);
  }
  params.emplace_back(db::val(MAX_EXPENSES_LISTED));
  return db::from_rows<Expense>(db::select(db, scope, expenses_table(), where, params,
                                           "ORDER BY spent_on DESC, created_at DESC, id DESC "
                                           "LIMIT ?"));
}

json::object month_summary(db::Unit& db, const db::Scope& scope, int year, unsigned month) {
  using namespace std::chrono;
  const core::Date first{std::chrono::year(year), std::chrono::month(month), day(1)};
  // Adding one month rolls December over to January of the next year.
  const core::Date next = first + months(1);
  std::map<std::string, std::int64_t> by_category;
  std::int64_t spent = 0, count = 0;
  for (const auto& r :
       db.query("SELECT category, amount FROM expenses WHERE clinic_id = ? AND spent_on >= ? AND "
                "spent_on < ? AND voided_at IS NULL",
                {scope.clinic_id(), core::iso_date(first), core::iso_date(next)})) {
    by_category[r.str("category")] += r.i64("amount");
    spent += r.i64("amount");
    ++count;
  }
  // COALESCE makes the sum 0 when nothing was received, so the row always exists and is read
  // directly.
  const auto collected =
      db.query_one(
            "SELECT COALESCE(SUM(amount), 0) AS n FROM payments WHERE clinic_id = ? AND "
            "received_at >= ? AND received_at < ?",
            {scope.clinic_id(), midnight(first), midnight(next)})
          ->i64("n");
  std::int64_t lab = 0;
  for (const auto& s : lab_settlements(db, scope, first, next)) lab += s.amount;
  json::array cats;
  for (const auto& c : EXPENSE_CATEGORIES)
    if (const auto it = by_category.find(std::string(c.key)); it != by_category.end())
      cats.push_back({{"key", c.key}, {"label", c.label}, {"amount", it->second}});
  // Spending under a key no longer in the list still counts; it follows the known ones.
  for (const auto& [key, amount] : by_category)
    if (!known_category(key)) cats.push_back({{"key", key}, {"label", key}, {"amount", amount}});
  // net is collected minus expenses minus lab payments; voided expenses and unpaid settlements are
  // not in it.
  return json::object{{"month", fmt::format("{:04}-{:02}", year, month)},
                      {"collected", collected},
                      {"expenses", spent},
                      {"lab_payments", lab},
                      {"net", collected - spent - lab},
                      {"by_category", std::move(cats)},
                      {"count", count}};
}

}  // namespace vc::books
