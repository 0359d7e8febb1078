#include "app/auth/users.h"
#include "app/clinical/conditions.h"
#include "app/clinical/formulary.h"
#include "app/clinical/paediatric.h"
#include "app/clinical/routes.h"

namespace vc::clinical {

namespace json = boost::json;
using http::Field;

namespace {

constexpr const char* NOT_PERMITTED = "Not permitted to prescribe";

// The front desk neither prescribes nor reads what a prescriber works from.
http::Roles prescribers() { return {auth::CLINICAL_ROLES, NOT_PERMITTED}; }

json::array codes(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& c : list) out.emplace_back(c);
  return out;
}

json::value formulary(http::Context& ctx) {
  return json::object{{"items", active_formulary(ctx.db(), ctx.scope())},
                      {"child_sets", child_sets_json()}};
}

json::value prescribing_rules(http::Context&) {
  json::array rules;
  for (const auto& r : RULES) rules.push_back(rule_json(r));
  return json::object{
      {"rules", std::move(rules)},
      {"groups", json::object{{"penicillins", codes(PENICILLINS)}, {"nsaids", codes(NSAIDS)}}},
      {"disclaimer", DISCLAIMER}};
}

const http::Schema& dose_query() {
  static const http::Schema s{
      "PaediatricDoseQuery",
      {Field::string("code").required().max_length(40), Field::number("weight_kg").min(1).max(250),
       Field::integer("age_years").min(0).max(120), Field::integer("age_months").min(0).max(1440),
       Field::integer("liquid_index").min(0).max(9)}};
  return s;
}

json::value paediatric_dose(http::Context& ctx) {
  const auto& q = ctx.query;
  paediatric::DoseRequest request;
  request.code = q.str("code");
  if (q.has("weight_kg")) request.weight_kg = q.num("weight_kg");
  if (q.has("age_years")) request.age_years = static_cast<int>(q.i64("age_years"));
  if (q.has("age_months")) request.age_months = static_cast<int>(q.i64("age_months"));
  if (q.has("liquid_index")) request.liquid_index = static_cast<int>(q.i64("liquid_index"));
  // Refusals are ordinary answers: the console branches on `ok`.
  const auto calc = paediatric::calculate(request);
  if (!calc.ok())
    return json::object{
        {"ok", false}, {"reason", calc.refusal}, {"reviewed", paediatric::is_reviewed()}};
  json::object out{{"ok", true}, {"reviewed", true}};
  for (auto& [key, value] : paediatric::result_json(*calc.result)) out[key] = value;
  return out;
}

}  // namespace

void add_prescribing_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/formulary",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .summary = "The clinic's active formulary with each drug's paediatric status",
              .tag = "prescriptions",
              .handler = formulary});
  router.add({.method = "GET",
              .path = "/prescribing-rules",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .summary = "The prescribing rules the composer applies",
              .tag = "prescriptions",
              .handler = prescribing_rules});
  router.add({.method = "GET",
              .path = "/paediatric-dose",
              .access = http::Access::Staff,
              .roles = prescribers(),
              .query = &dose_query(),
              .summary = "A child's dose for one formulary drug",
              .tag = "prescriptions",
              .handler = paediatric_dose});
}

}  // namespace vc::clinical
