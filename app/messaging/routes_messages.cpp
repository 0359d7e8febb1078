/*
 * Registers the HTTP routes of the daily message desk: building and listing today's messages,
 * recording that a message was opened in WhatsApp, sent or skipped, composing and previewing
 * one-off messages, listing templates and queueing a review request. Each writing handler reads
 * its path or body fields through the context, calls the messaging function that does the work,
 * records an audit entry and commits. Preview and the two GET routes neither audit nor commit.
 * Messages go out in the one JSON shape from message_object, with patient details added by
 * with_patient.
 */
#include "app/messaging/routes_messages.h"

#include <optional>
#include "app/auth/users.h"
#include "app/core/json.h"
#include "app/core/record.h"
#include "app/messaging/outbox.h"
#include "app/messaging/queue.h"
#include "app/messaging/render.h"
#include "app/messaging/templates.h"

#include "app/patients/tables.h"

namespace vc::messaging {

namespace json = boost::json;
using http::Field;

namespace {

const http::Schema& today_query() {
  // Each schema is built on its first call and reused. list_today treats the default "queued" as a
  // status filter, and "all" or an empty value as no filter.
  static const http::Schema s{"MessagesTodayQuery", {Field::string("status").def("queued")}};
  return s;
}

const http::Schema& skip_body() {
  static const http::Schema s{"MessageSkip", {Field::string("reason").def("")}};
  return s;
}

const http::Schema& adhoc_body() {
  // Context defaults to an empty object when the client leaves it out; adhoc and preview share
  // this schema.
  static const http::Schema s{
      "MessageAdhoc",
      {Field::string("patient_id").required(), Field::string("template_slug").required(),
       Field::object("context").def(json::object{})}};
  return s;
}

const http::Schema& templates_query() {
  static const http::Schema s{"MessageTemplatesQuery", {Field::string("patient_id").def("")}};
  return s;
}

json::object message_object(const Message& m) {
  // Optional date-times become JSON null through core::json_or_null instead of being left out.
  return {{"id", m.id},
          {"patient_id", m.patient_id},
          {"template_slug", m.template_slug},
          {"category", m.category},
          {"rendered", m.rendered},
          {"lang_used", m.lang_used},
          {"wa_link", m.wa_link},
          {"status", m.status},
          {"queued_for", core::json_or_null(m.queued_for)},
          {"related_type", m.related_type},
          {"related_id", m.related_id},
          {"opened_at", core::json_or_null(m.opened_at)},
          {"marked_sent_at", core::json_or_null(m.marked_sent_at)}};
}

json::object with_patient(json::object o, const std::string& id, const std::string& name,
                          const std::string& phone) {
  o["patient"] = json::object{{"id", id}, {"name", name}, {"phone", phone}};
  return o;
}

// build and list_today both date themselves with this, so a list fetched after a build names the
// same day.
std::string today_text() { return core::iso_date(core::today_ist()); }

Message message_or_404(http::Context& ctx) {
  return ctx.find_or_404<Message>(messages_table(), ctx.param("message_id"), "Message not found");
}

json::value build(http::Context& ctx) {
  // build_today returns a count per template slug. The audit entry is written only when something
  // was made, but the commit runs either way.
  const auto created = build_today(ctx.db(), ctx.scope(), ctx.settings());
  json::object counts;
  for (const auto& [slug, n] : created) counts[slug] = n;
  if (!counts.empty()) ctx.audit("messages.build_today", "message", "", {{"created", counts}});
  ctx.db().commit();
  return json::object{{"created", std::move(counts)}, {"date", today_text()}};
}

json::value list_today(http::Context& ctx) {
  const auto status = ctx.query.str("status");
  // With the visit a message is about, so the desk can work through a day
  // visit by visit.
  std::string sql =
      "SELECT m.*, p.name AS patient_name, p.phone AS patient_phone, "
      "a.starts_at AS visit_starts_at FROM messages m "
      "JOIN patients p ON p.id = m.patient_id AND p.clinic_id = m.clinic_id "
      "LEFT JOIN appointments a ON m.related_type = ? AND a.id = m.related_id "
      "AND a.clinic_id = m.clinic_id "
      "WHERE m.clinic_id = ? AND m.queued_for = ?";
  // The first value binds the LEFT JOIN's related_type test, which comes before the WHERE clause;
  // the clinic and the date follow in placeholder order.
  db::Params params{"appointment", ctx.scope().clinic_id(), today_text()};
  if (!status.empty() && status != "all") {
    sql += " AND m.status = ?";
    params.push_back(status);
  }
  json::array items;
  // There is no LIMIT, so every message of the day that matches the status is returned, grouped by
  // template slug.
  for (const auto& row :
       ctx.db().query(sql + " ORDER BY m.template_slug, m.created_at, m.id", params)) {
    auto item = with_patient(message_object(db::from_row<Message>(row)), row.str("patient_id"),
                             row.str("patient_name"), row.str("patient_phone"));
    // A null start means the left join found no appointment, either because related_type is not
    // "appointment" or because the row is gone, so visit is sent as null.
    const auto visit_start = row.opt_str("visit_starts_at");
    item["visit"] =
        visit_start
            ? json::value(json::object{{"id", row.str("related_id")}, {"starts_at", *visit_start}})
            : json::value(nullptr);
    items.push_back(std::move(item));
  }
  return json::object{{"items", std::move(items)}, {"date", today_text()}};
}

json::value open(http::Context& ctx) {
  auto m = message_or_404(ctx);
  mark_opened(ctx.db(), ctx.scope(), m);
  ctx.audit("message.open", "message", m.id,
            {{"template_slug", m.template_slug}, {"patient_id", m.patient_id}});
  ctx.db().commit();
  // Returns the message's wa_link for the client to open.
  return json::object{{"ok", true}, {"wa_link", m.wa_link}};
}

json::value sent(http::Context& ctx) {
  auto m = message_or_404(ctx);
  // Passes the calling user's id to mark_sent along with the message.
  mark_sent(ctx.db(), ctx.scope(), m, ctx.caller().id);
  ctx.audit("message.sent", "message", m.id,
            {{"template_slug", m.template_slug}, {"patient_id", m.patient_id}});
  ctx.db().commit();
  return json::object{{"ok", true}};
}

json::value skip(http::Context& ctx) {
  auto m = message_or_404(ctx);
  // The body's reason defaults to empty, so a skip without one is accepted.
  mark_skipped(ctx.db(), ctx.scope(), m, ctx.body.str("reason"));
  ctx.audit("message.skip", "message", m.id, {{"template_slug", m.template_slug}});
  ctx.db().commit();
  return json::object{{"ok", true}};
}

json::value adhoc(http::Context& ctx) {
  // compose_adhoc returns both the new message and the patient it loaded, and the reply uses that
  // patient instead of a second lookup.
  const auto made =
      compose_adhoc(ctx.db(), ctx.scope(), ctx.body.str("patient_id"),
                    ctx.body.str("template_slug"), ctx.body.at("context").as_object());
  const auto& m = made.message;
  ctx.audit("message.adhoc", "message", m.id,
            {{"template_slug", m.template_slug}, {"patient_id", m.patient_id}});
  ctx.db().commit();
  return with_patient(message_object(m), made.patient.id, made.patient.name, made.patient.phone);
}

// With a patient, each template says whether a one-off message of it may go
// to them (`may_send`, and `refusal` when not), so the console offers only those.
json::value templates(http::Context& ctx) {
  std::optional<patients::Patient> patient;
  // Without patient_id the items carry no may_send field; an id given here goes through
  // find_or_404 before anything is listed.
  if (const auto id = ctx.query.str("patient_id"); !id.empty())
    patient =
        ctx.find_or_404<patients::Patient>(patients::patients_table(), id, "Patient not found");
  json::array items;
  // Every template is listed, inactive ones included, in category and then slug order.
  for (const auto& t :
       db::from_rows<MessageTemplate>(db::select(ctx.db(), ctx.scope(), message_templates_table(),
                                                 {}, {}, "ORDER BY category, slug, id"))) {
    json::object item{{"slug", t.slug},
                      {"category", t.category},
                      {"variables", json::value_from(t.variables)},
                      {"body_en", t.body_en},
                      {"body_hi", t.body_hi},
                      {"active", t.active}};
    if (patient) {
      // An empty refusal string means the template may be sent to this patient; refusal appears in
      // the item only when it is not empty.
      const auto why = adhoc_refusal(*patient, t);
      item["may_send"] = why.empty();
      if (!why.empty()) item["refusal"] = why;
    }
    items.push_back(std::move(item));
  }
  return json::object{{"items", std::move(items)}};
}

json::value preview(http::Context& ctx) {
  // Makes nothing, audits nothing and does not commit. may_send is derived from the refusal as in
  // templates, but here refusal is always present.
  const auto p = preview_adhoc(ctx.db(), ctx.scope(), ctx.body.str("patient_id"),
                               ctx.body.str("template_slug"), ctx.body.at("context").as_object());
  return json::object{{"rendered", p.rendered},
                      {"lang_used", p.lang_used},
                      {"may_send", p.refusal.empty()},
                      {"refusal", p.refusal}};
}

json::value review_request(http::Context& ctx) {
  // The patient id comes from the path, and the audit entry is filed against the patient and names
  // the new message.
  const auto m = request_review(ctx.db(), ctx.scope(), ctx.param("patient_id"));
  ctx.audit("review.request", "patient", m.patient_id, {{"message_id", m.id}});
  ctx.db().commit();
  return json::object{{"id", m.id}, {"wa_link", m.wa_link}};
}

}  // namespace

void add_message_routes(http::Router& router) {
  // preview is a POST without writes, in line with its handler not committing.
  router.add({.method = "POST",
              .path = "/messages/build-today",
              .writes = true,
              .summary = "Create today's messages (safe on every dashboard load)",
              .tag = "messages",
              .handler = build});
  router.add({.method = "GET",
              .path = "/messages/today",
              .query = &today_query(),
              .summary = "Today's messages, by template",
              .tag = "messages",
              .handler = list_today});
  router.add({.method = "POST",
              .path = "/messages/{message_id}/open",
              .writes = true,
              .summary = "Record that WhatsApp was opened for a message",
              .tag = "messages",
              .handler = open});
  router.add({.method = "POST",
              .path = "/messages/{message_id}/sent",
              .writes = true,
              .summary = "Record that a message was sent",
              .tag = "messages",
              .handler = sent});
  router.add({.method = "POST",
              .path = "/messages/{message_id}/skip",
              .writes = true,
              .body = &skip_body(),
              .summary = "Skip a message",
              .tag = "messages",
              .handler = skip});
  router.add({.method = "POST",
              .path = "/messages/adhoc",
              .writes = true,
              .body = &adhoc_body(),
              .status = 201,
              .summary = "Compose one message from any template",
              .tag = "messages",
              .handler = adhoc});
  router.add({.method = "POST",
              .path = "/messages/preview",
              .body = &adhoc_body(),
              .summary = "The text a one-off message would have, without making it",
              .tag = "messages",
              .handler = preview});
  router.add(
      {.method = "GET",
       .path = "/message-templates",
       .query = &templates_query(),
       .summary = "The clinic's templates, active or not (with a patient: which may go to them)",
       .tag = "messages",
       .handler = templates});
  router.add({.method = "POST",
              .path = "/patients/{patient_id}/review-request",
              .writes = true,
              .status = 201,
              .summary = "Queue a review request for a patient now",
              .tag = "patients",
              .handler = review_request});
}

}  // namespace vc::messaging
