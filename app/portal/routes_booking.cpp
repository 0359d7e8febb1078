/*
 * Staff routes for the booking requests patients leave through the portal: listing them by status,
 * accepting one into an appointment, and declining one with a reason. Each handler reads its
 * fields from the schema-checked query or body and passes them to the booking functions. It
 * commits the unit of work only after those return, so a throw from accept or decline skips the
 * commit. Accept and decline first look up the request by the path's request_id and answer 404
 * when it is absent.
 */
#include "app/portal/booking.h"
#include "app/portal/routes.h"

namespace vc::portal {

namespace json = boost::json;
using http::Field;

namespace {

const http::Schema& list_query() {
  // The status filter defaults to pending, so a bare GET lists the requests still waiting on
  // staff.
  static const http::Schema s{"BookingRequestQuery", {Field::string("status").def(REQ_PENDING)}};
  return s;
}

const http::Schema& accept_body() {
  static const http::Schema s{
      "BookingAcceptIn",
      {Field::string("starts_at").def(""), Field::integer("duration_min").def(30).min(5).max(240),
       Field::string("treatment_slug").def("")}};
  return s;
}

const http::Schema& decline_body() {
  static const http::Schema s{
      "BookingDeclineIn",
      {Field::string("reason").required().min_length(1).max_length(MAX_DECLINE_REASON)}};
  return s;
}

BookingRequest request_or_404(http::Context& ctx) {
  return ctx.find_or_404<BookingRequest>(booking_requests_table(), ctx.param("request_id"),
                                         "Request not found");
}

json::value list(http::Context& ctx) {
  auto found = list_requests(ctx.db(), ctx.scope(), ctx.query.str("status"));
  // The pending figure is returned next to the items whatever status filter was asked for.
  return json::object{{"items", std::move(found.items)}, {"pending", found.pending}};
}

json::value accept_it(http::Context& ctx) {
  auto request = request_or_404(ctx);
  AcceptIn in;
  in.starts_at = ctx.body.str("starts_at");
  // The fallback of 30 matches the schema default, so an omitted duration books half an hour
  // either way.
  in.duration_min = ctx.body.i64("duration_min", 30);
  in.treatment_slug = ctx.body.str("treatment_slug");
  const auto done = accept(ctx.db(), ctx.caller(), ctx.settings(), request, in, ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true},
                      {"appointment_id", done.appointment_id},
                      {"confirmation_message_id", done.confirmation_message_id}};
}

json::value decline_it(http::Context& ctx) {
  auto request = request_or_404(ctx);
  decline(ctx.db(), ctx.caller(), request, ctx.body.str("reason"), ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}};
}

}  // namespace

void add_booking_request_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/booking-requests",
              .query = &list_query(),
              .summary = "Booking requests patients left through the portal",
              .tag = "booking-requests",
              .handler = list});
  router.add({.method = "POST",
              .path = "/booking-requests/{request_id}/accept",
              .writes = true,
              .body = &accept_body(),
              .summary = "Book the request through the diary's checks",
              .tag = "booking-requests",
              .handler = accept_it});
  router.add({.method = "POST",
              .path = "/booking-requests/{request_id}/decline",
              .writes = true,
              .body = &decline_body(),
              .summary = "Decline the request with a reason the patient sees",
              .tag = "booking-requests",
              .handler = decline_it});
}

}  // namespace vc::portal
