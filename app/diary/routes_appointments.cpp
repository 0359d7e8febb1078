/*
 * Registers the staff diary routes: listing a span, reading hours, chairs and dentists, booking,
 * patching and queuing a reminder. Each handler turns the validated query or body into the diary's
 * input types and calls the diary functions. Writing handlers commit the unit themselves before
 * shaping the JSON reply. The schemas are built once as function statics and handed to the router
 * by address, so they outlive registration.
 */
#include <fmt/format.h>

#include <algorithm>

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/diary/diary.h"
#include "app/diary/routes.h"
#include "app/messaging/queue.h"
#include "app/messaging/visit_prep.h"

namespace vc::diary {

namespace json = boost::json;
using http::Field;

namespace {

constexpr int MIN_DURATION = 5;
constexpr int MAX_DURATION = 480;

// A booking's length; a patch may also send 0, which keeps the current one.
http::FieldCheck duration_check(bool zero_keeps) {
  return [zero_keeps](json::value& v) -> std::optional<std::string> {
    const auto n = v.to_number<std::int64_t>();
    if ((zero_keeps && n == 0) || (n >= MIN_DURATION && n <= MAX_DURATION)) return std::nullopt;
    return "Duration must be between 5 and 480 minutes";
  };
}

const http::Schema& list_query() {
  static const http::Schema s{
      "AppointmentRange",
      {Field::datetime("date_from").required(), Field::datetime("date_to").required()}};
  return s;
}

const http::Schema& booking_body() {
  static const http::Schema s{
      "AppointmentIn",
      {Field::string("patient_id").required(), Field::datetime("starts_at").required(),
       Field::integer("duration_min").def(30).with_check(duration_check(false)),
       Field::string("treatment_slug").def(""), Field::string("dentist_id").def(""),
       Field::string("notes").def(""), Field::integer("chair").nullable().def(nullptr)}};
  return s;
}

const http::Schema& patch_body() {
  static const http::Schema s{
      "AppointmentPatch",
      {Field::datetime("starts_at").nullable(),
       Field::integer("duration_min").nullable().with_check(duration_check(true)),
       Field::string("treatment_slug").nullable(), Field::string("dentist_id").nullable(),
       Field::string("notes").nullable(), Field::string("status").nullable(),
       Field::string("cancelled_reason").nullable(), Field::integer("chair").nullable()}};
  return s;
}

core::DateTime datetime_of(const http::Validated& v, std::string_view name) {
  // Dereferencing without a check relies on the schema having validated the field as a datetime.
  return *core::parse_datetime(v.str(name));  // the schema has checked it
}

json::array texts(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

Appointment appointment_or_404(http::Context& ctx) {
  return ctx.find_or_404<Appointment>(appointments_table(), ctx.param("appointment_id"),
                                      "Appointment not found");
}

json::value list(http::Context& ctx) {
  json::array items;
  for (const auto& l : list_between(ctx.db(), ctx.scope(), datetime_of(ctx.query, "date_from"),
                                    datetime_of(ctx.query, "date_to")))
    items.push_back(appointment_object(l));
  return json::object{{"items", std::move(items)}};
}

json::value config(http::Context& ctx) {
  json::array list;
  for (const auto& d : dentists(ctx.db(), ctx.scope()))
    list.push_back(json::object{{"id", d.id}, {"name", d.name}});
  const auto& s = ctx.settings();
  return json::object{{"open_time", s.clinic_open_time},
                      {"close_time", s.clinic_close_time},
                      {"chairs", chair_count(s)},
                      {"dentists", std::move(list)}};
}

// The patient brief is built from the booked patient, so the reply needs no second lookup.
json::value create(http::Context& ctx) {
  const auto& b = ctx.body;
  BookingIn in{b.str("patient_id"),     datetime_of(b, "starts_at"), b.i64("duration_min"),
               b.str("treatment_slug"), b.str("dentist_id"),         b.str("notes"),
               b.opt_i64("chair")};
  const auto made = book(ctx.db(), ctx.caller(), ctx.settings(), in, ctx.client_ip);
  // The commit comes before the reply is built, so a failing commit never returns a booking that
  // was not stored.
  ctx.db().commit();
  Listed listed{
      made.appointment, made.chair,
      PatientBrief{made.patient.id, made.patient.name, made.patient.phone, made.patient.lang_pref}};
  auto out = appointment_object(listed);
  out["confirmation_message_id"] = core::json_or_null(made.confirmation_message_id);
  out["backdated"] = made.backdated;
  out["warnings"] = texts(made.warnings);
  return out;
}

json::value update(http::Context& ctx) {
  const auto current = appointment_or_404(ctx);
  const auto& b = ctx.body;
  PatchIn in;
  // The sent set is filled from the schema's own field names, so a field sent as null still counts
  // as present for patch.
  for (const auto& f : patch_body().fields)
    if (b.sent(f.name)) in.sent.insert(f.name);
  if (auto s = b.opt_str("starts_at")) in.starts_at = core::parse_datetime(*s);
  // The zero that duration_check lets through for a patch is passed on unchanged.
  in.duration_min = b.opt_i64("duration_min");
  in.treatment_slug = b.opt_str("treatment_slug");
  in.dentist_id = b.opt_str("dentist_id");
  in.notes = b.opt_str("notes");
  in.status = b.opt_str("status");
  in.cancelled_reason = b.opt_str("cancelled_reason");
  in.chair = b.opt_i64("chair");
  const auto done = patch(ctx.db(), ctx.caller(), ctx.settings(), current, in, ctx.client_ip);
  ctx.db().commit();
  auto out = appointment_object(done.appointment, done.chair);
  out["warnings"] = texts(done.warnings);
  return out;
}

json::value remind(http::Context& ctx) {
  const auto a = appointment_or_404(ctx);
  // Reminding a visit that already has a reminder queued returns that message with created false.
  // The audit row is written only for a new one, so repeated presses add no audit rows.
  const auto [message, created] = messaging::remind_visit(ctx.db(), ctx.scope(), ctx.settings(), a);
  if (created)
    ctx.audit("appointment.remind", "appointment", a.id,
              {{"message_id", message->id},
               {"template_slug", message->template_slug},
               {"treatment_slug", a.treatment_slug}});
  ctx.db().commit();
  return json::object{
      {"message_id", message->id},
      {"template_slug", message->template_slug},
      {"rendered", message->rendered},
      {"wa_link", message->wa_link},
      {"lang_used", message->lang_used},
      {"created", created},
      {"already_queued", !created},
      {"personalised", !messaging::lines(a.treatment_slug, message->lang_used).empty()}};
}

}  // namespace

// The three writing routes set writes; create and remind answer 201.
void add_appointment_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/appointments",
              .query = &list_query(),
              .summary = "The diary between two times, with each visit's patient",
              .tag = "appointments",
              .handler = list});
  router.add({.method = "GET",
              .path = "/appointments/config",
              .summary = "Opening hours, chairs and dentists",
              .tag = "appointments",
              .handler = config});
  router.add({.method = "POST",
              .path = "/appointments",
              .writes = true,
              .body = &booking_body(),
              .status = 201,
              .summary = "Book a visit, or record one that already happened",
              .tag = "appointments",
              .handler = create});
  router.add({.method = "PATCH",
              .path = "/appointments/{appointment_id}",
              .writes = true,
              .body = &patch_body(),
              .summary = "Move, change or complete a visit",
              .tag = "appointments",
              .handler = update});
  router.add({.method = "POST",
              .path = "/appointments/{appointment_id}/remind",
              .writes = true,
              .status = 201,
              .summary = "Queue a reminder for a visit now",
              .tag = "appointments",
              .handler = remind});
}

}  // namespace vc::diary
