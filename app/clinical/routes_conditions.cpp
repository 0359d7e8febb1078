#include "app/auth/users.h"
#include "app/clinical/conditions.h"
#include "app/clinical/routes.h"

namespace vc::clinical {

namespace json = boost::json;

namespace {

json::value list_conditions(http::Context&) {
  json::array items;
  for (const auto& c : CONDITIONS) items.push_back(condition_json(c));
  return json::object{{"items", std::move(items)}};
}

}  // namespace

void add_condition_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/medical-conditions",
              .access = http::Access::Staff,
              // The front desk cannot set a medical history, so it is not shown the catalogue.
              .roles = http::Roles{auth::CLINICAL_ROLES, "Not permitted to see medical history"},
              .summary = "The conditions a medical history records",
              .tag = "patients",
              .handler = list_conditions});
}

}  // namespace vc::clinical
