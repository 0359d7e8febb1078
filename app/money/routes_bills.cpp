/*
 * HTTP handlers for bills and the money recorded against them. Each handler validates input
 * through one of the static schemas, looks the bill or patient up by path or body (404 if absent),
 * calls the bills domain function, commits, then shapes the answer. Handlers that change a bill
 * pass it by name to the domain call and read balance and status from it afterwards. The listing
 * adds each bill's patient through a batched lookup. add_bill_routes registers everything,
 * reserving deletions, voids, concessions and re-dating to Access::Owner.
 */
#include "app/auth/users.h"
#include "app/core/json.h"
#include "app/money/bills.h"
#include "app/money/routes.h"
#include "app/patients/tables.h"

#include <algorithm>
#include <map>
#include <set>

namespace vc::money {

namespace json = boost::json;
using http::Field;
using http::FieldType;

namespace {

// One bill line: only unit_price is required; qty defaults to 1 and the other fields to empty.
const http::Schema& line_schema() {
  static const http::Schema s{
      "BillItemIn",
      {Field::string("rate_code").def(""), Field::string("label").def(""),
       Field::string("treatment_slug").def(""),
       Field::array("tooth_numbers", FieldType::Integer).def(json::array{}),
       Field::integer("qty").def(1), Field::integer("unit_price").required()}};
  return s;
}

// A bill with no items is accepted, since items defaults to an empty array.
const http::Schema& create_body() {
  static const http::Schema s{
      "BillIn",
      {Field::string("patient_id").required(), Field::datetime("issued_at").nullable(),
       Field::array("items", FieldType::Object, &line_schema()).def(json::array{}),
       Field::string("from_quotation").def(""), Field::integer("discount").def(0),
       Field::string("notes").def(""), Field::string("appointment_id").def("")}};
  return s;
}

// overdue defaults to false, so the plain listing is not limited to overdue bills.
const http::Schema& list_query() {
  static const http::Schema s{"BillListQuery",
                              {Field::string("patient_id").def(""), Field::string("status").def(""),
                               Field::boolean("overdue").def(false)}};
  return s;
}

// A payment without a method is recorded as "cash".
const http::Schema& payment_body() {
  static const http::Schema s{
      "PaymentIn",
      {Field::integer("amount").required(), Field::string("method").def("cash"),
       Field::string("reference").def(""), Field::string("note").def(""),
       Field::datetime("received_at").nullable()}};
  return s;
}

const http::Schema& concession_body() {
  static const http::Schema s{"ConcessionIn",
                              {Field::integer("amount").required(), Field::string("reason").def(""),
                               Field::date("granted_on").nullable()}};
  return s;
}

const http::Schema& message_query() {
  static const http::Schema s{"BillMessageQuery", {Field::string("kind").def("bill_issued")}};
  return s;
}

// The reason is trimmed before its length is checked, so three spaces and two letters fail the
// 3-character minimum.
const http::Schema& void_body() {
  static const http::Schema s{
      "BillVoidIn", {Field::string("reason").required().trimmed().min_length(3).max_length(200)}};
  return s;
}

const http::Schema& date_body() {
  static const http::Schema s{"BillDateIn", {Field::datetime("issued_at").required()}};
  return s;
}

// The short answer after a payment or concession change: the balance, its rupee display and the
// status.
json::object balance_answer(const Bill& b) {
  return json::object{
      {"balance", b.balance}, {"balance_display", inr(b.balance)}, {"status", b.status}};
}

// Builds the full bill answer, summing two figures on the way. Example: concessions of 500 and 250
// give "concession" 750, while lines flagged off_list are counted into "off_list_lines".
json::object bill_object(const BillView& v) {
  const auto& b = v.bill;
  json::array items, payments, concessions;
  std::int64_t off_list = 0, conceded = 0;
  for (const auto& i : v.items) {
    off_list += i.off_list ? 1 : 0;
    items.push_back(json::object{{"id", i.id},
                                 {"label", i.label},
                                 {"treatment_slug", i.treatment_slug},
                                 {"tooth_numbers", i.tooth_numbers},
                                 {"qty", i.qty},
                                 {"unit_price", i.unit_price},
                                 {"line_total", i.line_total},
                                 {"off_list", i.off_list},
                                 {"list_price", core::json_or_null(i.list_price)}});
  }
  for (const auto& p : v.payments)
    payments.push_back(json::object{{"id", p.id},
                                    {"amount", p.amount},
                                    {"method", p.method},
                                    {"reference", p.reference},
                                    {"received_at", p.received_at}});
  for (const auto& c : v.concessions) {
    conceded += c.amount;
    concessions.push_back(json::object{{"id", c.id},
                                       {"amount", c.amount},
                                       {"amount_display", inr(c.amount)},
                                       {"reason", c.reason},
                                       {"granted_on", c.granted_on}});
  }
  return json::object{{"id", b.id},
                      {"patient_id", b.patient_id},
                      {"quotation_id", b.quotation_id},
                      {"subtotal", b.subtotal},
                      {"discount", b.discount},
                      {"total", b.total},
                      {"amount_paid", b.amount_paid},
                      {"balance", b.balance},
                      {"status", b.status},
                      {"due_on", core::json_or_null(b.due_on)},
                      {"issued_at", b.issued_at},
                      {"notes", b.notes},
                      {"concession", conceded},
                      {"concession_display", conceded == 0 ? "" : inr(conceded)},
                      {"concessions", std::move(concessions)},
                      {"total_display", inr(b.total)},
                      {"balance_display", inr(b.balance)},
                      {"off_list_lines", off_list},
                      {"items", std::move(items)},
                      {"payments", std::move(payments)}};
}

Bill bill_or_404(http::Context& ctx) {
  return ctx.find_or_404<Bill>(bills_table(), ctx.param("bill_id"), "Bill not found");
}

json::value create(http::Context& ctx) {
  const auto patient = ctx.find_or_404<patients::Patient>(
      patients::patients_table(), ctx.body.str("patient_id"), "Patient not found");
  BillIn in;
  in.issued_at = ctx.body.opt_str("issued_at");
  in.items = lines_from_json(ctx.body.at("items").as_array());
  in.from_quotation = ctx.body.str("from_quotation");
  in.discount = ctx.body.i64("discount");
  in.notes = ctx.body.str("notes");
  in.appointment_id = ctx.body.str("appointment_id");
  // The new bill and its lines come back together and are committed only once create_bill returns.
  const auto made = create_bill(ctx.db(), ctx.caller(), patient, in, ctx.client_ip);
  ctx.db().commit();
  return bill_object(made);
}

// Who each listed bill is for, read in one query per few hundred bills.
std::map<std::string, json::object> patients_of(http::Context& ctx,
                                                const std::vector<Bill>& bills) {
  std::set<std::string> ids;
  // The std::set drops repeats, so a patient with many bills is asked for once.
  for (const auto& b : bills) ids.insert(b.patient_id);
  std::map<std::string, json::object> out;
  std::vector<std::string> all(ids.begin(), ids.end());
  // Each query gets at most 500 placeholders. Example: 1,200 distinct patients give three queries
  // of 500, 500 and 200.
  constexpr std::size_t CHUNK = 500;
  for (std::size_t i = 0; i < all.size(); i += CHUNK) {
    db::Params params;
    std::string marks;
    for (std::size_t j = i; j < std::min(all.size(), i + CHUNK); ++j) {
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(all[j]);
    }
    // Patients the scoped select does not return are absent from the map; list answers null for
    // them.
    for (const auto& row : db::select(ctx.db(), ctx.scope(), patients::patients_table(),
                                      "id IN (" + marks + ")", std::move(params)))
      out[row.str("id")] = json::object{
          {"id", row.str("id")}, {"name", row.str("name")}, {"phone", row.str("phone")}};
  }
  return out;
}

json::value list(http::Context& ctx) {
  const auto found =
      list_bills(ctx.db(), ctx.scope(), ctx.query.str("patient_id"), ctx.query.str("status"),
                 ctx.query.flag("overdue"), core::today_ist());
  const auto patients = patients_of(ctx, found.bills);
  json::array items;
  for (const auto& b : found.bills)
    items.push_back(json::object{
        {"id", b.id},
        {"patient_id", b.patient_id},
        {"total", b.total},
        {"amount_paid", b.amount_paid},
        {"balance", b.balance},
        {"balance_display", inr(b.balance)},
        {"status", b.status},
        {"due_on", core::json_or_null(b.due_on)},
        {"issued_at", b.issued_at},
        {"patient", patients.contains(b.patient_id) ? json::value(patients.at(b.patient_id))
                                                    : json::value(nullptr)}});
  // "outstanding" comes from list_bills itself, not from summing the listed items.
  return json::object{{"items", std::move(items)}, {"outstanding", found.outstanding}};
}

json::value read(http::Context& ctx) {
  return bill_object(bill_view(ctx.db(), ctx.scope(), bill_or_404(ctx)));
}

json::value pay(http::Context& ctx) {
  auto bill = bill_or_404(ctx);
  PaymentIn in;
  in.amount = ctx.body.at("amount");
  in.method = ctx.body.str("method");
  in.reference = ctx.body.str("reference");
  in.note = ctx.body.str("note");
  in.received_at = ctx.body.opt_str("received_at");
  const auto p = record_payment(ctx.db(), ctx.caller(), bill, in, ctx.client_ip);
  ctx.db().commit();
  // Built from bill after record_payment, so the balance and status are the ones that call left in
  // it.
  auto out = balance_answer(bill);
  out.emplace("payment_id", p.id);
  out.emplace("amount", p.amount);
  return out;
}

json::value unpay(http::Context& ctx) {
  auto bill = bill_or_404(ctx);
  const auto& id = ctx.param("payment_id");
  delete_payment(ctx.db(), ctx.caller(), bill, id, ctx.client_ip);
  ctx.db().commit();
  auto out = balance_answer(bill);
  out.emplace("deleted", id);
  return out;
}

json::value concede(http::Context& ctx) {
  auto bill = bill_or_404(ctx);
  ConcessionIn in;
  in.amount = ctx.body.at("amount");
  in.reason = ctx.body.str("reason");
  in.granted_on = ctx.body.opt_str("granted_on");
  const auto c = grant_concession(ctx.db(), ctx.caller(), bill, in, ctx.client_ip);
  ctx.db().commit();
  auto out = balance_answer(bill);
  out.emplace("concession_id", c.id);
  out.emplace("amount", c.amount);
  out.emplace("amount_display", inr(c.amount));
  out.emplace("reason", c.reason);
  out.emplace("granted_on", c.granted_on);
  return out;
}

json::value unconcede(http::Context& ctx) {
  auto bill = bill_or_404(ctx);
  const auto& id = ctx.param("concession_id");
  delete_concession(ctx.db(), ctx.caller(), bill, id, ctx.client_ip);
  ctx.db().commit();
  auto out = balance_answer(bill);
  out.emplace("deleted", id);
  return out;
}

json::value message(http::Context& ctx) {
  const auto kind = ctx.query.str("kind");
  // The kind is checked before the bill is looked up, so a bad kind gets 422 even for an unknown
  // bill.
  if (std::find(BILL_MESSAGE_KINDS.begin(), BILL_MESSAGE_KINDS.end(), kind) ==
      BILL_MESSAGE_KINDS.end())
    throw http::HttpError(422, "kind must be bill_issued or payment_reminder");
  const auto bill = bill_or_404(ctx);
  const auto m = queue_bill_message(ctx.db(), ctx.scope(), bill, kind);
  ctx.db().commit();
  // The message is only queued here; the answer returns the queued message's id and its WhatsApp
  // link.
  return json::object{{"message_id", m.id}, {"wa_link", m.wa_link}};
}

json::value void_it(http::Context& ctx) {
  auto bill = bill_or_404(ctx);
  const auto cancelled =
      void_bill(ctx.db(), ctx.caller(), bill, ctx.body.str("reason"), ctx.client_ip);
  ctx.db().commit();
  // Status and notes are read back from bill after void_bill.
  return json::object{{"id", bill.id},
                      {"status", bill.status},
                      {"notes", bill.notes},
                      {"lab_cases_cancelled", cancelled}};
}

json::value remove(http::Context& ctx) {
  const auto bill = bill_or_404(ctx);
  delete_bill(ctx.db(), ctx.caller(), bill, ctx.client_ip);
  ctx.db().commit();
  return json::object{{"deleted", bill.id}};
}

json::value redate(http::Context& ctx) {
  auto bill = bill_or_404(ctx);
  // The new time has already passed date_body, which requires issued_at as a datetime.
  redate_bill(ctx.db(), ctx.caller(), bill, ctx.body.str("issued_at"), ctx.client_ip);
  ctx.db().commit();
  return json::object{{"id", bill.id}, {"issued_at", bill.issued_at}};
}

// Fills one route with the "bills" tag; callers then set a body or query schema and a 201 status
// when the route needs them.
http::Route route(std::string method, std::string path, http::Access access, bool writes,
                  std::string summary, http::Handler handler) {
  return {.method = std::move(method),
          .path = std::move(path),
          .access = access,
          .writes = writes,
          .summary = std::move(summary),
          .tag = "bills",
          .handler = std::move(handler)};
}

}  // namespace

void add_bill_routes(http::Router& router) {
  using http::Access;
  // Creating a bill needs only staff, while every removal, void, concession and re-date below
  // needs the owner.
  auto made = route("POST", "/bills", Access::Staff, true, "Bill a patient", create);
  made.body = &create_body();
  made.status = 201;
  router.add(std::move(made));
  auto listed = route("GET", "/bills", Access::Staff, false, "Bills, newest first", list);
  listed.query = &list_query();
  router.add(std::move(listed));
  router.add(route("GET", "/bills/{bill_id}", Access::Staff, false,
                   "A bill with its payments and concessions", read));
  auto paid = route("POST", "/bills/{bill_id}/payments", Access::Staff, true,
                    "Record a payment against a bill", pay);
  paid.body = &payment_body();
  paid.status = 201;
  router.add(std::move(paid));
  router.add(route("DELETE", "/bills/{bill_id}/payments/{payment_id}", Access::Owner, true,
                   "Remove a payment entered in error", unpay));
  auto conceded = route("POST", "/bills/{bill_id}/concession", Access::Owner, true,
                        "Give a concession on a bill", concede);
  conceded.body = &concession_body();
  conceded.status = 201;
  router.add(std::move(conceded));
  router.add(route("DELETE", "/bills/{bill_id}/concessions/{concession_id}", Access::Owner, true,
                   "Remove a concession entered in error", unconcede));
  auto messaged = route("POST", "/bills/{bill_id}/message", Access::Staff, true,
                        "Queue the bill's WhatsApp message", message);
  // The kind arrives in the query string, not in a body.
  messaged.query = &message_query();
  messaged.status = 201;
  router.add(std::move(messaged));
  auto voided = route("POST", "/bills/{bill_id}/void", Access::Owner, true, "Void a bill", void_it);
  voided.body = &void_body();
  router.add(std::move(voided));
  router.add(route("DELETE", "/bills/{bill_id}", Access::Owner, true,
                   "Delete a bill that never left the desk", remove));
  // Only issued_at changes; the bill's lines and money are left as they are.
  auto redated = route("PATCH", "/bills/{bill_id}/date", Access::Owner, true,
                       "Correct a bill's issue time", redate);
  redated.body = &date_body();
  router.add(std::move(redated));
}

}  // namespace vc::money
