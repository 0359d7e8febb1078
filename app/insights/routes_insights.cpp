/*
 * Registers the revenue and analytics endpoints. Each one is an owner-only, read-only GET built by
 * route(). Query schemas bound and default `days` before a handler reads it, and today is taken in
 * IST at request time.
 */
#include "app/insights/analytics.h"
#include "app/insights/revenue.h"
#include "app/insights/routes.h"

namespace vc::insights {

namespace json = boost::json;
using http::Field;

namespace {

// Each schema has a single integer field "days" with its own default and bounds; e.g. the rates
// window defaults to 90 and accepts 7 to 365.
http::Schema days_schema(const char* name, int lo, int hi, int def) {
  return http::Schema{name, {Field::integer("days").def(def).min(lo).max(hi)}};
}
const http::Schema summary_query = days_schema("RevenueSummaryQuery", 1, 365, 30);
const http::Schema rates_query = days_schema("RevenueRatesQuery", 7, 365, 90);
const http::Schema area_query = days_schema("RevenueByAreaQuery", 30, 730, 180);

// Reads the already validated field. Only handlers registered with a schema that carries "days"
// call it.
int days(http::Context& ctx) { return static_cast<int>(ctx.query.i64("days")); }

// Built on first call and kept in a function-local static, so the pointer handed to the router
// stays valid.
const http::Schema& analytics_query() {
  static const http::Schema s{
      "AnalyticsQuery",
      {Field::integer("days").def(30).min(1).max(MAX_WINDOW_DAYS), Field::string("preset").def(""),
       Field::string("from").def(""), Field::string("to").def("")}};
  return s;
}

http::Route route(std::string path, std::string summary, http::Handler handler,
                  const http::Schema* query) {
  // Every route made here is tagged "revenue", the analytics ones included.
  return {.method = "GET",
          .path = std::move(path),
          .access = http::Access::Owner,
          .writes = false,
          .query = query,
          .summary = std::move(summary),
          .tag = "revenue",
          .handler = std::move(handler)};
}

}  // namespace

void add_revenue_routes(http::Router& router) {
  router.add(route(
      "/revenue/summary", "Money at each stage of commitment",
      [](http::Context& ctx) -> json::value {
        return revenue_summary(ctx.db(), ctx.scope(), days(ctx), core::today_ist());
      },
      &summary_query));
  router.add(route(
      "/revenue/rates", "Acceptance, no-show and average-bill rates",
      [](http::Context& ctx) -> json::value {
        return revenue_rates(ctx.db(), ctx.scope(), days(ctx), core::today_ist());
      },
      &rates_query));
  router.add(route(
      "/revenue/by-area", "Billing by the patient's area",
      [](http::Context& ctx) -> json::value {
        return revenue_by_area(ctx.db(), ctx.scope(), days(ctx), core::today_ist());
      },
      &area_query));
  router.add(route(
      "/revenue/recalls", "Patients due back, counted",
      [](http::Context& ctx) -> json::value {
        // Recalls take no window, so this route has no query schema and does not read days.
        return revenue_recalls(ctx.db(), ctx.scope(), core::today_ist());
      },
      nullptr));
}

void add_analytics_routes(http::Router& router) {
  router.add(route(
      "/analytics/presets", "The analytics windows",
      [](http::Context&) -> json::value {
        return json::object{{"presets", presets_json()}, {"min_sample", MIN_SAMPLE}};
      },
      nullptr));
  router.add(route(
      "/analytics", "The practice over one window",
      [](http::Context& ctx) -> json::value {
        // The window fields are passed through unchecked; analytics() itself refuses an unknown
        // preset or a bad window with 422.
        WindowIn in;
        in.days = days(ctx);
        in.preset = ctx.query.str("preset");
        in.from = ctx.query.str("from");
        in.to = ctx.query.str("to");
        return analytics(ctx.db(), ctx.scope(), in, core::today_ist());
      },
      &analytics_query()));
}

}  // namespace vc::insights
