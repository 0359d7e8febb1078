/*
 * Serves a bill's instalment plan over HTTP: creating it, reading the active plan, cancelling it,
 * listing instalments falling due and queueing a reminder. Each handler reads values that the
 * static schemas have already checked from ctx.body or ctx.query and passes them to the plan
 * functions. Writing handlers commit before they return their reply.
 */
#include "app/money/instalments.h"
#include "app/money/routes.h"

namespace vc::money {

namespace json = boost::json;
using http::Field;
using http::FieldType;

namespace {

// Each row must carry a due date and an integer amount. The schema is a function-local static
// built on first call, so its address stays valid when plan_body() passes it on.
const http::Schema& row_schema() {
  static const http::Schema s{
      "InstalmentIn", {Field::date("due_on").required(), Field::integer("amount").required()}};
  return s;
}

// Only first_due lacks a default, so an empty body passes validation with no rows, count 0, every
// "month" and note "". Whether such a plan is accepted is for create_plan to decide.
const http::Schema& plan_body() {
  static const http::Schema s{
      "PlanIn",
      {Field::array("instalments", FieldType::Object, &row_schema()).def(json::array{}),
       Field::integer("count").def(0), Field::date("first_due").nullable(),
       Field::string("every").def("month"), Field::string("note").def("").max_length(200)}};
  return s;
}

// The window defaults to 7 days and the schema bounds it to 0..MAX_DUE_DAYS, so due() receives a
// checked value before narrowing it to int.
const http::Schema& due_query() {
  static const http::Schema s{"InstalmentsDueQuery",
                              {Field::integer("days").def(7).min(0).max(MAX_DUE_DAYS)}};
  return s;
}

Bill bill_or_404(http::Context& ctx) {
  return ctx.find_or_404<Bill>(bills_table(), ctx.param("bill_id"), "Bill not found");
}

json::value create(http::Context& ctx) {
  const auto bill = bill_or_404(ctx);
  PlanIn in;
  // Rows were validated against row_schema, so at() finds due_on and amount. The amount is handed
  // on as its raw JSON value.
  for (const auto& row : ctx.body.at("instalments").as_array()) {
    const auto& o = row.as_object();
    in.rows.emplace_back(std::string(o.at("due_on").as_string()), o.at("amount"));
  }
  in.count = ctx.body.i64("count");
  // first_due is parsed only when a string is present. A null or absent value leaves in.first_due
  // untouched.
  if (const auto d = ctx.body.opt_str("first_due")) in.first_due = core::parse_date(*d);
  in.every = ctx.body.str("every");
  in.note = ctx.body.str("note");
  const auto plan = create_plan(ctx.db(), ctx.caller(), bill, in, ctx.client_ip);
  // The reply's plan state is computed against core::today_ist() inside the same transaction,
  // before the commit.
  auto out = plan_json(plan_state(ctx.db(), ctx.scope(), plan, core::today_ist()));
  ctx.db().commit();
  return out;
}

json::value read(http::Context& ctx) {
  const auto bill = bill_or_404(ctx);
  const auto plan = active_plan(ctx.db(), ctx.scope(), bill.id);
  // A bill without an active plan answers with plan null, not a 404.
  if (!plan) return json::object{{"plan", nullptr}};
  return json::object{
      {"plan", plan_json(plan_state(ctx.db(), ctx.scope(), *plan, core::today_ist()))}};
}

json::value cancel(http::Context& ctx) {
  // No bill is looked up here; the plan id from the path goes straight to cancel_plan.
  cancel_plan(ctx.db(), ctx.caller(), ctx.param("plan_id"), ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}};
}

json::value due(http::Context& ctx) {
  return due_list(ctx.db(), ctx.scope(), static_cast<int>(ctx.query.i64("days")),
                  core::today_ist());
}

json::value remind(http::Context& ctx) {
  const auto m = remind_instalment(ctx.db(), ctx.caller(), ctx.param("inst_id"));
  ctx.db().commit();
  return json::object{{"message_id", m.id}, {"wa_link", m.wa_link}};
}

const http::RouteGroup route{"instalments"};

}  // namespace

void add_instalment_routes(http::Router& router) {
  // The third argument is true on the three POST routes, each of which commits, and false on the
  // two GETs. Create and remind answer 201.
  router.add(route("POST", "/bills/{bill_id}/plan", true, "Split a bill into instalments", create,
                   &plan_body(), nullptr, 201));
  router.add(route("GET", "/bills/{bill_id}/plan", false, "A bill's active instalment plan", read));
  router.add(route("POST", "/plans/{plan_id}/cancel", true, "Cancel an instalment plan", cancel));
  router.add(route("GET", "/instalments/due", false, "Instalments falling due", due, nullptr,
                   &due_query()));
  router.add(route("POST", "/instalments/{inst_id}/remind", true,
                   "Queue a WhatsApp reminder for an instalment", remind, nullptr, nullptr, 201));
}

}  // namespace vc::money
