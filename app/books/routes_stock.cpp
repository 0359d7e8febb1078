/*
 * Registers the stock register routes. Each write handler loads the item named in the path and
 * lets a stock function change it. Then answer builds the item's view and commits, so the change
 * and any rows that function staged land in one commit. The list and movements reads build JSON
 * without committing. All routes are made through the single stock route group.
 */
#include "app/books/routes.h"
#include "app/books/stock.h"

namespace vc::books {

namespace json = boost::json;
using http::Field;

namespace {

// show is limited to four values, and anything else fails validation before list runs.
const http::Schema& list_query() {
  static const http::Schema s{
      "StockListQuery",
      {Field::string("show").def("all").one_of({"all", "low", "expiring", "inactive"})}};
  return s;
}

// Only name is required, at 2 to 80 characters. The category, unit and reorder level fall back to
// defaults when left out.
const http::Schema& item_body() {
  static const http::Schema s{
      "StockItemIn",
      {Field::string("name").required().min_length(2).max_length(80),
       Field::string("category").def("consumables"), Field::string("unit").def("pcs"),
       Field::integer("reorder_level").def(0), Field::string("supplier").def("").max_length(80)}};
  return s;
}

// No field is required or defaulted, so an absent field stays absent and the patch leaves that
// part of the item as it is.
const http::Schema& patch_body() {
  static const http::Schema s{
      "StockItemPatch",
      {Field::string("name").min_length(2).max_length(80), Field::string("category"),
       Field::string("unit"), Field::integer("reorder_level"),
       Field::string("supplier").max_length(80), Field::boolean("active")}};
  return s;
}

// qty is the only required field. record_expense defaults to false, method defaults to cash, and
// expires_on may be null.
const http::Schema& in_body() {
  static const http::Schema s{
      "StockDeliveryIn",
      {Field::integer("qty").required(), Field::date("expires_on").nullable(),
       Field::string("lot").def("").max_length(MAX_LOT), Field::integer("unit_cost").def(0),
       Field::string("note").def("").max_length(MAX_STOCK_NOTE),
       Field::boolean("record_expense").def(false), Field::string("method").def("cash")}};
  return s;
}

const http::Schema& out_body() {
  static const http::Schema s{
      "StockUseIn",
      {Field::integer("qty").required(), Field::string("note").def("").max_length(MAX_STOCK_NOTE)}};
  return s;
}

const http::Schema& count_body() {
  static const http::Schema s{"StockCountIn",
                              {Field::integer("counted").required(),
                               Field::string("reason").def("").max_length(MAX_STOCK_NOTE)}};
  return s;
}

// Looks the item up by the path's item_id, with Item not found as the not-found message.
StockItem item_or_404(http::Context& ctx) {
  return ctx.find_or_404<StockItem>(stock_items_table(), ctx.param("item_id"), "Item not found");
}

// The view is built before the commit so the reply shows the staged change. Every write route ends
// here.
json::value answer(http::Context& ctx, StockItem item) {
  auto out = item_json(item_view(ctx.db(), ctx.scope(), std::move(item)));
  ctx.db().commit();
  return out;
}

json::value list(http::Context& ctx) {
  const auto show = ctx.query.str("show");
  // The counts cover active items only and ignore the show filter, so the totals are the same
  // whichever view is asked for.
  std::int64_t active = 0, low = 0, expiring = 0, expired = 0;
  json::array items;
  for (const auto& v : all_items(ctx.db(), ctx.scope())) {
    // warned includes expired stock as well as stock nearing expiry, so the expiring view also
    // lists items already past their date.
    const bool warned = v.shelf.expiring_qty > 0 || v.shelf.expired_qty > 0;
    if (v.item.active) {
      ++active;
      low += v.low ? 1 : 0;
      expiring += v.shelf.expiring_qty > 0 ? 1 : 0;
      expired += v.shelf.expired_qty > 0 ? 1 : 0;
    }
    // Inactive items appear only under show=inactive and are dropped first for every other view.
    // For example, an inactive item with low stock is counted nowhere and listed only in the
    // inactive view.
    const bool listed = show == "inactive"   ? !v.item.active
                        : !v.item.active     ? false
                        : show == "low"      ? v.low
                        : show == "expiring" ? warned
                                             : true;
    if (listed) items.push_back(item_json(v));
  }
  json::array categories, units;
  for (const auto& [key, label] : STOCK_CATEGORIES)
    categories.push_back({{"key", key}, {"label", label}});
  for (auto u : STOCK_UNITS) units.emplace_back(u);
  return json::object{
      {"items", std::move(items)},
      {"counts", {{"items", active}, {"low", low}, {"expiring", expiring}, {"expired", expired}}},
      {"categories", std::move(categories)},
      {"units", std::move(units)},
      {"warn_days", EXPIRY_WARN_DAYS}};
}

json::value add(http::Context& ctx) {
  ItemIn in;
  in.name = ctx.body.str("name");
  in.category = ctx.body.str("category");
  in.unit = ctx.body.str("unit");
  in.reorder_level = ctx.body.i64("reorder_level");
  in.supplier = ctx.body.str("supplier");
  return answer(ctx, add_item(ctx.db(), ctx.caller(), in, ctx.client_ip));
}

json::value patch(http::Context& ctx) {
  auto item = item_or_404(ctx);
  ItemPatch p;
  p.name = ctx.body.opt_str("name");
  p.category = ctx.body.opt_str("category");
  p.unit = ctx.body.opt_str("unit");
  p.supplier = ctx.body.opt_str("supplier");
  p.reorder_level = ctx.body.opt_i64("reorder_level");
  // active is set only when the body carries it, so leaving it out keeps the item's current state.
  if (ctx.body.has("active")) p.active = ctx.body.flag("active");
  patch_item(ctx.db(), ctx.scope(), item, p);
  return answer(ctx, std::move(item));
}

json::value deliver(http::Context& ctx) {
  auto item = item_or_404(ctx);
  DeliveryIn in;
  in.qty = ctx.body.i64("qty");
  // expires_on is filled only when the body has text for it, so a null leaves the field unset.
  if (const auto d = ctx.body.opt_str("expires_on")) in.expires_on = core::parse_date(*d);
  in.lot = ctx.body.str("lot");
  in.unit_cost = ctx.body.i64("unit_cost");
  in.note = ctx.body.str("note");
  in.record_expense = ctx.body.flag("record_expense");
  in.method = ctx.body.str("method");
  receive(ctx.db(), ctx.caller(), item, in, ctx.client_ip);
  return answer(ctx, std::move(item));
}

json::value take(http::Context& ctx) {
  auto item = item_or_404(ctx);
  use(ctx.db(), ctx.caller(), item, ctx.body.i64("qty"), ctx.body.str("note"));
  return answer(ctx, std::move(item));
}

json::value counted(http::Context& ctx) {
  auto item = item_or_404(ctx);
  count(ctx.db(), ctx.caller(), item, ctx.body.i64("counted"), ctx.body.str("reason"),
        ctx.client_ip);
  return answer(ctx, std::move(item));
}

json::value expire(http::Context& ctx) {
  auto item = item_or_404(ctx);
  write_off_expired(ctx.db(), ctx.caller(), item, ctx.client_ip);
  return answer(ctx, std::move(item));
}

json::value moves(http::Context& ctx) {
  auto item = item_or_404(ctx);
  // The moves are read before item is moved into item_view, which would otherwise hand moves_json
  // a moved-from item.
  auto listed = moves_json(ctx.db(), ctx.scope(), item);
  return json::object{{"item", item_json(item_view(ctx.db(), ctx.scope(), std::move(item)))},
                      {"moves", std::move(listed)}};
}

// Carries the stock tag. Below, it is called with a method, path, writes flag, summary and
// handler, and an optional body, query and status.
const http::RouteGroup route{"stock"};

}  // namespace

void add_stock_routes(http::Router& router) {
  // Every POST answers 201. The reads pass false as the writes flag, and only the list read takes
  // a query schema.
  router.add(route("GET", "/stock", false, "The stock register with its warnings", list, nullptr,
                   &list_query()));
  router.add(route("POST", "/stock", true, "Add a stock item", add, &item_body(), nullptr, 201));
  router.add(route("PATCH", "/stock/{item_id}", true, "Change a stock item", patch, &patch_body()));
  router.add(route("POST", "/stock/{item_id}/in", true, "Record a delivery", deliver, &in_body(),
                   nullptr, 201));
  router.add(route("POST", "/stock/{item_id}/out", true, "Record stock used", take, &out_body(),
                   nullptr, 201));
  router.add(route("POST", "/stock/{item_id}/count", true, "Record a shelf count", counted,
                   &count_body(), nullptr, 201));
  // The write-off takes no body, so write_off_expired alone decides which stock it removes.
  router.add(route("POST", "/stock/{item_id}/expire", true, "Write off expired stock", expire,
                   nullptr, nullptr, 201));
  router.add(
      route("GET", "/stock/{item_id}/moves", false, "An item's movements, newest first", moves));
}

}  // namespace vc::books
