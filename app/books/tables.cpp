/*
 * Defines the database schemas for expenses, day closings, stock items and stock movements. Each
 * schema is a function-local static built on the first call and returned by reference, so every
 * caller shares one Table object; C++ initialises such statics once, even across threads. Each
 * schema names its columns with defaults that mirror the struct defaults in tables.h, an id
 * prefix, optional composite indexes and a record description tied to its struct.
 */
#include "app/books/tables.h"

#include "app/core/record.h"

namespace vc::books {

using namespace db;

// voided_at is a nullable datetime with no default, matching the optional in Expense, so an
// expense that has not been voided keeps it null. The (clinic_id, spent_on) index serves lookups
// of one clinic's expenses for a day.
const Table& expenses_table() {
  static const Table t{
      .name = "expenses",
      .id_prefix = "EXP",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::date("spent_on").not_null().indexed(), col::str("category").def("other"),
                  col::integer("amount").not_null(), col::str("method").def("cash"),
                  col::str("paid_to").def(""), col::str("note").def(""),
                  col::str("created_by").def(""), col::datetime("created_at").now(),
                  col::datetime("voided_at"), col::str("voided_by").def(""),
                  col::str("void_reason").def("")},
      .indexes = {{"ix_expense_clinic_day", {"clinic_id", "spent_on"}, false, ""}},
      .record = describe_record<Expense>("Expense")};
  return t;
}

// Every cash column defaults to 0. by_method defaults to "{}", which matches the empty
// boost::json::object of a fresh DayClosing. reopened_at stays null until a day is reopened.
const Table& day_closings_table() {
  static const Table t{
      .name = "day_closings",
      .id_prefix = "DAY",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::date("day").not_null().indexed(), col::integer("opening_cash").def(val(0)),
                  col::integer("cash_in").def(val(0)), col::integer("cash_out").def(val(0)),
                  col::integer("expected_cash").def(val(0)),
                  col::integer("counted_cash").def(val(0)), col::integer("difference").def(val(0)),
                  col::integer("deposited").def(val(0)), col::integer("kept_in_drawer").def(val(0)),
                  col::json("by_method").def("{}"), col::str("note").def(""),
                  col::str("closed_by").def(""), col::datetime("closed_at").now(),
                  col::datetime("reopened_at"), col::str("reopened_by").def(""),
                  col::str("reopen_reason").def("")},
      .indexes = {{"ix_dayclose_clinic_day", {"clinic_id", "day"}, false, ""}},
      .record = describe_record<DayClosing>("DayClosing")};
  return t;
}

// active defaults to true, matching StockItem, and add_item's duplicate-name check filters on this
// column. Apart from the indexed clinic_id there is no composite index.
const Table& stock_items_table() {
  static const Table t{
      .name = "stock_items",
      .id_prefix = "STK",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("name").not_null(), col::str("category").def("consumables"),
                  col::str("unit").def("pcs"), col::integer("reorder_level").def(val(0)),
                  col::str("supplier").def(""), col::boolean("active").def(val(true)),
                  col::str("created_by").def(""), col::datetime("created_at").now()},
      .record = describe_record<StockItem>("StockItem")};
  return t;
}

// qty is a required signed integer, because shelf totals are sums of these rows. expires_on is
// nullable with no default, so undated lots stay null. expense_id is "" for movements without an
// expense. The (clinic_id, item_id) index serves the scoped item_id filter in moves_of.
const Table& stock_moves_table() {
  static const Table t{
      .name = "stock_moves",
      .id_prefix = "SMV",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("item_id").not_null().indexed(), col::str("kind").not_null(),
                  col::integer("qty").not_null(), col::date("expires_on"), col::str("lot").def(""),
                  col::integer("unit_cost").def(val(0)), col::str("note").def(""),
                  col::str("expense_id").def(""), col::date("moved_on").not_null(),
                  col::str("moved_by").def(""), col::datetime("moved_at").now()},
      .indexes = {{"ix_stockmove_item", {"clinic_id", "item_id"}, false, ""}},
      .record = describe_record<StockMove>("StockMove")};
  return t;
}

}  // namespace vc::books
