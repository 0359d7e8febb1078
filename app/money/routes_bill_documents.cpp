/*
 * HTTP handlers for the printed copies of a bill. Each route looks the bill or copy up by path
 * parameter, answering 404 when it is absent. The POST hands the HTML to store_document, commits,
 * and reports whether the copy was a duplicate. The reads list a bill's copies with their figures
 * at issue, return one copy's full HTML for reprinting, or assemble the letterhead and patient
 * details a printed bill needs.
 */
#include "app/auth/users.h"
#include "app/money/bill_documents.h"
#include "app/money/routes.h"
#include "app/patients/tables.h"

namespace vc::money {

namespace json = boost::json;
using http::Field;

namespace {

// The HTML must be present and lie between MIN_DOCUMENT_HTML and MAX_DOCUMENT_HTML characters
// before the handler runs.
const http::Schema& document_body() {
  static const http::Schema s{"BillDocumentIn",
                              {Field::string("html")
                                   .required()
                                   .min_length(MIN_DOCUMENT_HTML)
                                   .max_length(MAX_DOCUMENT_HTML)}};
  return s;
}

Bill bill_or_404(http::Context& ctx) {
  return ctx.find_or_404<Bill>(bills_table(), ctx.param("bill_id"), "Bill not found");
}

json::value store(http::Context& ctx) {
  const auto bill = bill_or_404(ctx);
  const auto stored =
      store_document(ctx.db(), ctx.caller(), bill, ctx.body.str("html"), ctx.client_ip);
  // Committed only after store_document returns; if it throws, nothing is committed.
  ctx.db().commit();
  // "duplicate" comes back from store_document, so the client can tell whether a new copy was
  // kept.
  return json::object{{"id", stored.document.id},
                      {"created_at", stored.document.created_at},
                      {"duplicate", stored.duplicate}};
}

json::value list(http::Context& ctx) {
  const auto bill = bill_or_404(ctx);
  json::array items;
  // Only the first 16 characters of each hash are listed; reprint returns the full value.
  for (const auto& d : bill_documents(ctx.db(), ctx.scope(), bill.id))
    items.push_back(json::object{{"id", d.id},
                                 {"created_at", d.created_at},
                                 {"created_by", d.created_by},
                                 {"sha256", d.sha256.substr(0, 16)},
                                 {"total_at_issue", d.total_at_issue},
                                 {"paid_at_issue", d.paid_at_issue},
                                 {"balance_at_issue", d.balance_at_issue},
                                 {"status_at_issue", d.status_at_issue}});
  return json::object{{"items", std::move(items)}};
}

json::value reprint(http::Context& ctx) {
  // The copy is found by its own id, not through the bill in the path.
  const auto d = ctx.find_or_404<BillDocument>(bill_documents_table(), ctx.param("document_id"),
                                               "No such copy");
  return json::object{{"id", d.id},
                      {"bill_id", d.bill_id},
                      {"html", d.html},
                      {"sha256", d.sha256},
                      {"created_at", d.created_at}};
}

// What the print layout needs beside the bill: the clinic's letterhead as the
// settings (and the profile applied over them) hold it, and whom it is for, in
// the language the patient reads.
json::value sheet(http::Context& ctx) {
  const auto bill = bill_or_404(ctx);
  const auto& s = ctx.settings();
  // A patient outside the caller's scope, or missing, leaves the name and phone blank and the
  // language "en".
  const auto patient = db::find<patients::Patient>(ctx.db(), ctx.scope(),
                                                   patients::patients_table(), bill.patient_id);
  json::object who{{"id", bill.patient_id},
                   {"name", patient ? patient->name : ""},
                   {"phone", patient ? patient->phone : ""},
                   {"lang_pref", patient ? patient->lang_pref : "en"}};
  return json::object{
      {"clinic",
       json::object{
           {"name", s.clinic_name},
           {"name_hi", s.clinic_name_hi},
           {"legal_name", s.clinic_legal_name},
           {"address", s.clinic_address.empty() ? s.clinic_address_short : s.clinic_address},
           {"phone", s.clinic_phone_display.empty() ? s.clinic_phone : s.clinic_phone_display},
           {"email", s.clinic_email},
           {"signoff", s.clinic_signoff}}},
      {"patient", std::move(who)}};
}

// Gives every route in this file the "bills" tag.
const http::RouteGroup route{"bills"};

}  // namespace

void add_bill_document_routes(http::Router& router) {
  auto stored = route("POST", "/bills/{bill_id}/document", true,
                      "Keep the copy of a bill handed to the patient", store);
  stored.body = &document_body();
  // A stored copy answers 201 rather than 200.
  stored.status = 201;
  router.add(std::move(stored));
  router.add(
      route("GET", "/bills/{bill_id}/documents", false, "The stored copies of a bill", list));
  router.add(route("GET", "/bill-documents/{document_id}", false,
                   "One stored copy, for reprinting exactly what was handed over", reprint));
  router.add(route("GET", "/bills/{bill_id}/sheet", false,
                   "The letterhead and patient a printed bill carries", sheet));
}

}  // namespace vc::money
