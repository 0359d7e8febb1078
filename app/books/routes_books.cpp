/*
 * Registers the day book and expense routes. Each handler reads values already checked against its
 * schema and passes them to the day book functions. Write handlers commit the unit of work only
 * after the reply JSON is built, so a throw before that point never reaches the commit. The reads
 * never commit. An empty day or month in the query means the current IST day or month.
 */
#include <fmt/format.h>

#include "app/books/daybook.h"
#include "app/books/routes.h"

namespace vc::books {

namespace json = boost::json;
using http::Field;

namespace {

// The day arrives as free text, defaulting to empty, and get_day checks it itself so that an empty
// value can mean today.
const http::Schema& day_query() {
  static const http::Schema s{"DayBookQuery", {Field::string("day").def("")}};
  return s;
}

// counted_cash is required and deposited defaults to 0. opening_cash may be null, and it reaches
// close_day as a null value meaning not given.
const http::Schema& close_body() {
  static const http::Schema s{
      "DayCloseIn",
      {Field::date("day").required(), Field::integer("counted_cash").required(),
       Field::integer("deposited").def(0), Field::integer("opening_cash").nullable(),
       Field::string("note").def("").max_length(MAX_CLOSING_NOTE)}};
  return s;
}

const http::Schema& reopen_body() {
  static const http::Schema s{"DayReopenIn",
                              {Field::date("day").required(),
                               Field::string("reason").required().min_length(3).max_length(200)}};
  return s;
}

const http::Schema& expense_body() {
  static const http::Schema s{
      "ExpenseIn",
      {Field::date("spent_on").nullable(), Field::string("category").def("other"),
       Field::integer("amount").required(), Field::string("method").def("cash"),
       Field::string("paid_to").def("").max_length(MAX_PAID_TO),
       Field::string("note").def("").max_length(MAX_EXPENSE_NOTE)}};
  return s;
}

const http::Schema& expense_query() {
  static const http::Schema s{
      "ExpenseListQuery",
      {Field::date("date_from").nullable(), Field::date("date_to").nullable(),
       Field::string("category").def("")}};
  return s;
}

const http::Schema& void_body() {
  static const http::Schema s{"ExpenseVoidIn",
                              {Field::string("reason").required().min_length(3).max_length(200)}};
  return s;
}

// Accepts exactly four digits, a dash and two digits. A month such as 00 or 13 passes the digit
// check but fails the range test, which gives nullopt.
std::optional<std::pair<int, unsigned>> parse_month(std::string_view text) {
  if (text.size() != 7 || text[4] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const unsigned month = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  if (month < 1 || month > 12) return std::nullopt;
  return std::pair{year, month};
}

const http::Schema& summary_query() {
  static const http::Schema s{
      "ExpenseSummaryQuery",
      {Field::string("month").def("").with_check([](json::value& v) -> std::optional<std::string> {
        const auto& text = v.as_string();
        if (text.empty() || parse_month(text)) return std::nullopt;
        return "month must look like 2026-08";
      })}};
  return s;
}

// A missing field and text that parse_date cannot read both give nullopt, so callers cannot tell
// the two apart.
std::optional<core::Date> opt_date(const http::Validated& v, std::string_view name) {
  const auto text = v.opt_str(name);
  if (!text) return std::nullopt;
  return core::parse_date(*text);
}

// Turns a missing or unreadable required date into a 422 that carries the field's name.
core::Date date_field(const http::Validated& v, std::string_view name) {
  const auto d = opt_date(v, name);
  if (!d) throw http::HttpError(422, std::string(name) + " must be a date");
  return *d;
}

json::value get_day(http::Context& ctx) {
  auto day = core::today_ist();
  if (const auto text = ctx.query.str("day"); !text.empty()) {
    // Only ten-character text is offered to parse_date. Anything else, or a failed parse, answers
    // 422.
    const auto parsed = text.size() == 10 ? core::parse_date(text) : std::nullopt;
    if (!parsed) throw http::HttpError(422, "day must look like 2026-08-14");
    day = *parsed;
  }
  return day_book(ctx.db(), ctx.caller(), day);
}

json::value close(http::Context& ctx) {
  CloseIn in;
  in.day = date_field(ctx.body, "day");
  in.counted_cash = ctx.body.at("counted_cash");
  in.deposited = ctx.body.at("deposited");
  in.opening_cash = ctx.body.at("opening_cash");
  in.note = ctx.body.str("note");
  // close_day only stages the closing and its audit row. The commit waits until closing_json has
  // also run, so a throw there leaves the commit unreached.
  const auto c = close_day(ctx.db(), ctx.caller(), in, ctx.client_ip);
  auto out = closing_json(ctx.db(), c);
  ctx.db().commit();
  return out;
}

json::value reopen(http::Context& ctx) {
  reopen_day(ctx.db(), ctx.caller(), date_field(ctx.body, "day"), ctx.body.str("reason"),
             ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}};
}

json::value add(http::Context& ctx) {
  ExpenseIn in;
  in.spent_on = opt_date(ctx.body, "spent_on");
  in.category = ctx.body.str("category");
  in.amount = ctx.body.at("amount");
  in.method = ctx.body.str("method");
  in.paid_to = ctx.body.str("paid_to");
  in.note = ctx.body.str("note");
  // As with closing, add_expense only stages the expense and its audit row. The commit follows
  // building the reply.
  const auto e = add_expense(ctx.db(), ctx.caller(), in, ctx.client_ip);
  auto out = expense_json(ctx.db(), e);
  ctx.db().commit();
  return out;
}

json::value list(http::Context& ctx) {
  json::array items;
  // Each listed expense is turned into JSON one at a time. The category list is sent with the
  // items so the client can label them.
  for (const auto& e : list_expenses(ctx.db(), ctx.scope(), opt_date(ctx.query, "date_from"),
                                     opt_date(ctx.query, "date_to"), ctx.query.str("category")))
    items.push_back(expense_json(ctx.db(), e));
  return json::object{{"items", std::move(items)}, {"categories", categories_json()}};
}

json::value void_it(http::Context& ctx) {
  void_expense(ctx.db(), ctx.caller(), ctx.param("expense_id"), ctx.body.str("reason"),
               ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}};
}

json::value summary(http::Context& ctx) {
  auto month = parse_month(ctx.query.str("month"));
  if (!month) {
    const auto today = core::today_ist();
    // Reached only for an empty month, because the schema check already refuses any other
    // unreadable text.
    month = std::pair{static_cast<int>(today.year()), static_cast<unsigned>(today.month())};
  }
  return month_summary(ctx.db(), ctx.scope(), month->first, month->second);
}

// Gives every route the books tag. The designated initializers must follow http::Route's
// declaration order, as C++ requires, which is why query comes before body even though the
// parameters list body first.
http::Route route(std::string method, std::string path, http::Access access, bool writes,
                  std::string summary, http::Handler handler, const http::Schema* body = nullptr,
                  const http::Schema* query = nullptr, int status = 200) {
  return {.method = std::move(method),
          .path = std::move(path),
          .access = access,
          .writes = writes,
          .query = query,
          .body = body,
          .status = status,
          .summary = std::move(summary),
          .tag = "books",
          .handler = std::move(handler)};
}

}  // namespace

void add_day_book_routes(http::Router& router) {
  using http::Access;
  // Staff may read a day, close it, and record and void expenses. Reopening a day, listing
  // expenses and the monthly summary are owner-only. The routes that create records answer 201.
  router.add(route("GET", "/books/day", Access::Staff, false, "One day's money and cash tally",
                   get_day, nullptr, &day_query()));
  router.add(route("POST", "/books/day/close", Access::Staff, true, "Close the day with the count",
                   close, &close_body(), nullptr, 201));
  router.add(route("POST", "/books/day/reopen", Access::Owner, true, "Reopen a closed day", reopen,
                   &reopen_body()));
  router.add(route("POST", "/expenses", Access::Staff, true, "Record money spent", add,
                   &expense_body(), nullptr, 201));
  router.add(route("GET", "/expenses", Access::Owner, false, "Expenses, newest first", list,
                   nullptr, &expense_query()));
  router.add(route("POST", "/expenses/{expense_id}/void", Access::Staff, true, "Void an expense",
                   void_it, &void_body()));
  router.add(route("GET", "/expenses/summary", Access::Owner, false,
                   "A month's spending against collections", summary, nullptr, &summary_query()));
}

}  // namespace vc::books
