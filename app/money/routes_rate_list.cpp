#include "app/auth/users.h"
#include "app/money/quotations.h"
#include "app/money/rate_list.h"
#include "app/money/routes.h"

namespace vc::money {

namespace json = boost::json;
using http::Field;

namespace {

const http::Schema& save_body() {
  static const http::Schema s{"RateListIn",
                              {Field::array("items", http::FieldType::Object).required()}};
  return s;
}

json::value rate_list(http::Context& ctx) {
  const auto list = load(current_version(ctx.db(), ctx.scope()));
  const auto& doc = list->document;
  json::object out;
  for (const char* key : {"version", "currency", "items"})
    if (const auto* v = doc.if_contains(key)) out[key] = *v;
  return out;
}

json::value editor(http::Context& ctx) {
  const auto version = current_version(ctx.db(), ctx.scope());
  return json::object{
      {"version", version}, {"items", items(version)}, {"treatment_types", treatment_types_json()}};
}

json::value save(http::Context& ctx) {
  const auto& rows = ctx.body.at("items").as_array();
  const auto version = save_ratelist(ctx.db(), ctx.scope(), rows);
  ctx.audit("ratelist.save", "ratelist", version,
            {{"items", static_cast<std::int64_t>(items(version).size())}});
  ctx.db().commit();
  return json::object{{"version", version}, {"items", items(version)}};
}

}  // namespace

void add_rate_list_editor_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/desktop/ratelist",
              .access = http::Access::Staff,
              .summary = "The current rate list with the treatment types, for the editor",
              .tag = "desktop",
              .handler = editor});
  router.add({.method = "PUT",
              .path = "/desktop/ratelist",
              .access = http::Access::Owner,
              .writes = true,
              .body = &save_body(),
              .summary = "Save the rate list as a new version",
              .tag = "desktop",
              .handler = save});
}

void add_rate_list_route(http::Router& router) {
  router.add({.method = "GET",
              .path = "/rate-list",
              .access = http::Access::Staff,
              .summary = "The current rate-list version, as stored",
              .tag = "quotations",
              .handler = rate_list});
}

}  // namespace vc::money
