/*
 * Gives staff the current rate-list version as stored. Only the version, currency and items keys
 * are copied from its document.
 */
#include "app/auth/users.h"
#include "app/money/quotations.h"
#include "app/money/rate_list.h"
#include "app/money/routes.h"

namespace vc::money {

namespace json = boost::json;
using http::Field;

namespace {

json::value rate_list(http::Context& ctx) {
  const auto list = load(current_version(ctx.db(), ctx.scope()));
  const auto& doc = list->document;
  json::object out;
  for (const char* key : {"version", "currency", "items"})
    if (const auto* v = doc.if_contains(key)) out[key] = *v;
  return out;
}

}  // namespace

void add_rate_list_route(http::Router& router) {
  router.add({.method = "GET",
              .path = "/rate-list",
              .access = http::Access::Staff,
              .summary = "The current rate-list version, as stored",
              .tag = "quotations",
              .handler = rate_list});
}

}  // namespace vc::money
