/*
 * Registers the HTTP routes for contact imports, broadcast drafts and their delivery progress, and
 * the patient opt-out. Each route is a thin handler over the outreach functions. Body and query
 * schemas are function-local statics, built on first use and shared by every request. A writing
 * handler calls the outreach function, builds its answer, and only then commits the request's
 * unit, so an exception anywhere before the commit leaves nothing committed. Read handlers clamp
 * caller-supplied limits to local ceilings before they are placed into SQL.
 */
#include <algorithm>

#include "app/core/json.h"
#include "app/messaging/tables.h"
#include "app/outreach/broadcasts.h"
#include "app/outreach/contacts.h"
#include "app/outreach/routes.h"

namespace vc::outreach {

namespace json = boost::json;
using http::Field;

namespace {

// Ceilings applied with std::min to the query limits. The schemas set only a minimum of 1, so
// limit=9000 on the audience route reads 5000, and 3000 on messages reads 2000.
constexpr std::int64_t MAX_AUDIENCE = 5000;
constexpr std::int64_t MAX_MESSAGES = 2000;
// Fixed page sizes for the latest-imports and latest-broadcasts lists; these take no limit from
// the caller.
constexpr int LATEST_BATCHES = 50;
constexpr int LATEST_BROADCASTS = 60;

const http::Schema& import_in() {
  // The length cap on text bounds the pasted block as a whole. lang_pref is not restricted by the
  // schema, and its description says how other values are read.
  static const http::Schema s{"ContactImportIn",
                              {Field::string("text").required().min_length(1).max_length(200000),
                               Field::boolean("attested").def(false),
                               Field::string("source_note").max_length(MAX_SOURCE_NOTE).def(""),
                               Field::string("lang_pref")
                                   .def("en")
                                   .describe("\"hi\" or \"en\"; anything else is \"en\".")}};
  return s;
}

const http::Schema& audience_query() {
  static const http::Schema s{
      "AudienceQuery",
      {Field::string("q").def(""), Field::string("source").def(""),
       Field::boolean("include_ineligible").def(true),
       Field::integer("limit").def(1000).min(1).describe("At most 5000 are read.")}};
  return s;
}

const http::Schema& broadcast_in() {
  static const http::Schema s{
      "BroadcastIn",
      {Field::string("title").required().trimmed().min_length(2).max_length(120),
       Field::string("body_en").required().trimmed().min_length(10).max_length(MAX_BODY).describe(
           "May contain {name}, filled with the patient's first name."),
       Field::string("body_hi").trimmed().max_length(MAX_BODY).def(""),
       Field::array("patient_ids", http::FieldType::String).def(json::array{})}};
  return s;
}

const http::Schema& messages_query() {
  static const http::Schema s{
      "BroadcastMessagesQuery",
      {Field::string("status").def("").describe("Empty or \"all\" for every status."),
       Field::integer("limit").def(500).min(1).describe("At most 2000.")}};
  return s;
}

const http::Schema& cancel_in() {
  static const http::Schema s{
      "BroadcastCancelIn",
      {Field::string("reason").required().trimmed().min_length(3).max_length(200)}};
  return s;
}

const http::Schema& opt_out_in() {
  static const http::Schema s{"OptOutIn",
                              {Field::string("reason").max_length(200).def("").describe(
                                  "Where the STOP came from (\"WhatsApp reply\").")}};
  return s;
}

std::string broadcast_id(http::Context& ctx) { return ctx.param("broadcast_id"); }

// Runs one progress_of query for the given broadcast. list calls this once per row, so a page of
// 60 broadcasts costs 60 progress reads.
json::value with_progress(http::Context& ctx, const Broadcast& b) {
  return broadcast_object(b, progress_of(ctx.db(), ctx.scope(), b.id));
}

json::value import(http::Context& ctx) {
  const auto batch = import_contacts(ctx.db(), ctx.caller(),
                                     {.text = ctx.body.str("text"),
                                      .attested = ctx.body.flag("attested"),
                                      .source_note = ctx.body.str("source_note"),
                                      .lang_pref = ctx.body.str("lang_pref")},
                                     ctx.client_ip);
  // Committed only after import_contacts returns; if it throws, nothing from the batch is
  // committed.
  ctx.db().commit();
  return batch_object(batch);
}

json::value imports(http::Context& ctx) {
  json::array items;
  for (const auto& b : db::from_rows<ContactImport>(
           db::select(ctx.db(), ctx.scope(), contact_imports_table(), {}, {},
                      "ORDER BY created_at DESC, id DESC LIMIT " + std::to_string(LATEST_BATCHES))))
    items.push_back(batch_object(b));
  // The attestation text goes out with the batch list, so the client can show it beside past
  // imports.
  return json::object{{"items", std::move(items)}, {"attestation", ATTESTATION}};
}

json::value attestation(http::Context&) {
  // max_rows is cast to a signed 64-bit integer for the JSON value.
  return json::object{{"text", ATTESTATION},
                      {"max_rows", static_cast<std::int64_t>(MAX_IMPORT_ROWS)}};
}

json::value list_audience(http::Context& ctx) {
  const auto found = audience(ctx.db(), ctx.scope(),
                              {.q = ctx.query.str("q"),
                               .source = ctx.query.str("source"),
                               .include_ineligible = ctx.query.flag("include_ineligible"),
                               .limit = std::min(ctx.query.i64("limit"), MAX_AUDIENCE)});
  json::array items;
  // An item is eligible exactly when its reason is empty. imported is true only when the patient's
  // source equals IMPORTED_SOURCE.
  for (const auto& [p, reason] : found.items)
    items.push_back(json::object{{"id", p.id},
                                 {"name", p.name},
                                 {"phone", p.phone},
                                 {"area", p.area},
                                 {"source", p.source},
                                 {"lang_pref", p.lang_pref},
                                 {"imported", p.source == IMPORTED_SOURCE},
                                 {"last_seen", core::json_or_null(p.last_seen_at)},
                                 {"last_seen_display", written_date(p.last_seen_at)},
                                 {"eligible", reason.empty()},
                                 {"reason", reason}});
  // total counts the rows returned, not every match; whether more existed comes from
  // found.truncated.
  const auto total = static_cast<std::int64_t>(items.size());
  return json::object{{"items", std::move(items)},
                      {"eligible", found.eligible},
                      {"total", total},
                      {"truncated", found.truncated},
                      {"max_recipients", static_cast<std::int64_t>(MAX_RECIPIENTS)}};
}

json::value create(http::Context& ctx) {
  Draft d{ctx.body.str("title"), ctx.body.str("body_en"), ctx.body.str("body_hi"), {}};
  // The schema declares patient_ids as an array of strings, which is what lets as_string be called
  // on each element.
  for (const auto& id : ctx.body.at("patient_ids").as_array())
    d.patient_ids.emplace_back(id.as_string());
  const auto b = create_broadcast(ctx.db(), ctx.caller(), d, ctx.client_ip);
  ctx.db().commit();
  return broadcast_object(b);
}

json::value list(http::Context& ctx) {
  json::array items;
  for (const auto& b : db::from_rows<Broadcast>(db::select(
           ctx.db(), ctx.scope(), broadcasts_table(), {}, {},
           "ORDER BY created_at DESC, id DESC LIMIT " + std::to_string(LATEST_BROADCASTS))))
    items.push_back(with_progress(ctx, b));
  return json::object{{"items", std::move(items)}};
}

json::value read(http::Context& ctx) {
  return with_progress(ctx, broadcast_or_404(ctx.db(), ctx.scope(), broadcast_id(ctx)));
}

json::value messages(http::Context& ctx) {
  const auto b = broadcast_or_404(ctx.db(), ctx.scope(), broadcast_id(ctx));
  // Joining on both id and clinic_id pairs a message only with a patient of its own clinic.
  // Because it is an inner join, a message with no such patient row is left out.
  std::string sql =
      "SELECT m.*, p.name AS patient_name, p.phone AS patient_phone FROM messages m "
      "JOIN patients p ON p.id = m.patient_id AND p.clinic_id = m.clinic_id "
      "WHERE m.clinic_id = ? AND m.related_type = ? AND m.related_id = ?";
  db::Params params{ctx.scope().clinic_id(), BROADCAST_SLUG, b.id};
  // Both "" and "all" skip the filter. Any other value is matched exactly, so an unknown status
  // gives an empty list.
  if (const auto status = ctx.query.str("status"); !status.empty() && status != "all") {
    sql += " AND m.status = ?";
    params.emplace_back(status);
  }
  // Oldest first, unlike the lists, which run newest first.
  sql += " ORDER BY m.created_at, m.id LIMIT " +
         std::to_string(std::min(ctx.query.i64("limit"), MAX_MESSAGES));
  json::array items;
  for (const auto& row : ctx.db().query(sql, params)) {
    const auto m = db::from_row<messaging::Message>(row);
    items.push_back(json::object{{"id", m.id},
                                 {"patient_id", m.patient_id},
                                 {"template_slug", BROADCAST_LABEL},
                                 {"category", m.category},
                                 {"rendered", m.rendered},
                                 {"lang_used", m.lang_used},
                                 {"wa_link", m.wa_link},
                                 {"status", m.status},
                                 {"marked_sent_at", core::json_or_null(m.marked_sent_at)},
                                 {"patient", json::object{{"id", m.patient_id},
                                                          {"name", row.str("patient_name")},
                                                          {"phone", row.str("patient_phone")}}}});
  }
  // progress covers every message of the broadcast, not only the filtered, limited page.
  return json::object{{"items", std::move(items)},
                      {"progress", progress_object(progress_of(ctx.db(), ctx.scope(), b.id))},
                      {"broadcast", broadcast_object(b)}};
}

json::value queue(http::Context& ctx) {
  const auto b = queue_broadcast(ctx.db(), ctx.caller(), broadcast_id(ctx), ctx.client_ip);
  // Progress is read in the same unit before the commit. The answer reflects the change just
  // staged, and a failure while reading it still prevents the commit.
  auto out = with_progress(ctx, b);
  ctx.db().commit();
  return out;
}

json::value cancel(http::Context& ctx) {
  const auto b = cancel_broadcast(ctx.db(), ctx.caller(), broadcast_id(ctx), ctx.body.str("reason"),
                                  ctx.client_ip);
  auto out = with_progress(ctx, b);
  ctx.db().commit();
  return out;
}

json::value close(http::Context& ctx) {
  const auto b = close_broadcast(ctx.db(), ctx.caller(), broadcast_id(ctx), ctx.client_ip);
  auto out = with_progress(ctx, b);
  ctx.db().commit();
  return out;
}

json::value patient_opt_out(http::Context& ctx) {
  const auto out = opt_out(ctx.db(), ctx.caller(), ctx.param("patient_id"), ctx.body.str("reason"),
                           ctx.client_ip);
  ctx.db().commit();
  // marketing_opt_in is answered as a literal false rather than read back, and pulled comes from
  // opt_out.
  return json::object{
      {"patient_id", out.patient_id}, {"marketing_opt_in", false}, {"pulled", out.pulled}};
}

}  // namespace

// Only import, imports, create, queue and cancel set Access::Owner; the other routes keep the
// router's default access. Import and create answer 201.
void add_broadcast_routes(http::Router& router) {
  const auto owner = http::Access::Owner;
  router.add({.method = "POST",
              .path = "/contacts/import",
              .access = owner,
              .writes = true,
              .body = &import_in(),
              .status = 201,
              .summary = "Import pasted contacts as patients who agreed to offers",
              .tag = "broadcasts",
              .handler = import});
  router.add({.method = "GET",
              .path = "/contacts/imports",
              .access = owner,
              .summary = "The latest contact imports",
              .tag = "broadcasts",
              .handler = imports});
  router.add({.method = "GET",
              .path = "/contacts/attestation",
              .summary = "What the owner confirms before importing",
              .tag = "broadcasts",
              .handler = attestation});
  router.add({.method = "GET",
              .path = "/broadcasts/audience",
              .query = &audience_query(),
              .summary = "Patients to pick from, each with whether offers may be sent",
              .tag = "broadcasts",
              .handler = list_audience});
  router.add({.method = "POST",
              .path = "/broadcasts",
              .access = owner,
              .writes = true,
              .body = &broadcast_in(),
              .status = 201,
              .summary = "Save a broadcast draft",
              .tag = "broadcasts",
              .handler = create});
  router.add({.method = "GET",
              .path = "/broadcasts",
              .summary = "The latest broadcasts with their progress",
              .tag = "broadcasts",
              .handler = list});
  router.add({.method = "GET",
              .path = "/broadcasts/{broadcast_id}",
              .summary = "One broadcast with its progress",
              .tag = "broadcasts",
              .handler = read});
  router.add({.method = "GET",
              .path = "/broadcasts/{broadcast_id}/messages",
              .query = &messages_query(),
              .summary = "A broadcast's messages, to send one by one",
              .tag = "broadcasts",
              .handler = messages});
  router.add({.method = "POST",
              .path = "/broadcasts/{broadcast_id}/queue",
              .access = owner,
              .writes = true,
              .summary = "Queue the broadcast for everyone selected who may receive it",
              .tag = "broadcasts",
              .handler = queue});
  router.add({.method = "POST",
              .path = "/broadcasts/{broadcast_id}/cancel",
              .access = owner,
              .writes = true,
              .body = &cancel_in(),
              .summary = "Cancel a broadcast; what still waits is skipped",
              .tag = "broadcasts",
              .handler = cancel});
  // close is marked as writing but sets no owner access, unlike cancel.
  router.add({.method = "POST",
              .path = "/broadcasts/{broadcast_id}/close",
              .writes = true,
              .summary = "Finish a broadcast once nothing waits",
              .tag = "broadcasts",
              .handler = close});
  // Tagged "patients" rather than "broadcasts", although it is registered with the broadcast
  // routes.
  router.add({.method = "POST",
              .path = "/patients/{patient_id}/opt-out",
              .writes = true,
              .body = &opt_out_in(),
              .summary = "The patient said STOP: no more offers",
              .tag = "patients",
              .handler = patient_opt_out});
}

}  // namespace vc::outreach
