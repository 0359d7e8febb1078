/*
 * Serves the Today dashboard to staff as GET /dashboard, read-only, built for the current IST
 * moment.
 */
#include "app/core/clock.h"
#include "app/today/dashboard.h"
#include "app/today/routes.h"

namespace vc::today {

void add_dashboard_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/dashboard",
              .access = http::Access::Staff,
              .summary = "Today at the desk: visits, money, messages and the week",
              .tag = "dashboard",
              .handler = [](http::Context& ctx) -> boost::json::value {
                // The clock is read once per request, and all of the day and week ranges derive
                // from that one value.
                return dashboard(ctx.db(), ctx.scope(), core::now_ist());
              }});
}

}  // namespace vc::today
