/*
 * Lets staff list, accept and decline the booking requests that patients leave through the portal.
 * Listing joins each request to its patient and also reports the clinic-wide pending count.
 * Accepting checks that the request is still pending, validates the time against opening hours and
 * chair availability, inserts a scheduled appointment, marks the request accepted and queues a
 * confirmation. Declining needs a non-blank reason. Both accept and decline change the passed
 * request in place, stage their writes and an audit entry, and leave the commit to the caller.
 */
#include "app/portal/booking.h"

#include "app/core/audit.h"
#include "app/core/errors.h"
#include "app/core/ids.h"
#include "app/core/json.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/diary/diary.h"
#include "app/diary/tables.h"
#include "app/patients/tables.h"

namespace vc::portal {

namespace json = boost::json;

namespace {

// Current UTC time as ISO text, used for handled stamps.
std::string now_text() { return core::iso_datetime(core::utcnow()); }

// Only a pending request may be handled; any other status gives a 409 naming that status.
void must_be_pending(const BookingRequest& r) {
  if (r.status != REQ_PENDING) throw core::Refusal(409, "This request is already " + r.status);
}

}  // namespace

json::object request_object(const BookingRequest& r) {
  return json::object{{"id", r.id},
                      {"patient_id", r.patient_id},
                      {"requested_for", r.requested_for},
                      {"alternate_for", core::json_or_null(r.alternate_for)},
                      {"treatment_slug", r.treatment_slug},
                      {"note", r.note},
                      {"status", r.status},
                      {"created_at", r.created_at},
                      {"created_via", r.created_via},
                      {"appointment_id", r.appointment_id},
                      {"decline_reason", r.decline_reason}};
}

RequestList list_requests(db::Unit& db, const db::Scope& scope, const std::string& status) {
  // The clinic id is the first bound parameter; the optional status and then the limit are
  // appended in the order their placeholders are added.
  db::Params params{scope.clinic_id()};
  // Joining on both id and clinic drops requests whose patient does not exist in that clinic.
  std::string sql =
      "SELECT r.*, p.name AS p_name, p.phone AS p_phone, p.lang_pref AS p_lang "
      "FROM booking_requests r JOIN patients p ON p.id = r.patient_id AND p.clinic_id = "
      "r.clinic_id "
      "WHERE r.clinic_id = ?";
  if (!status.empty()) {
    sql += " AND r.status = ?";
    params.emplace_back(status);
  }
  // r.id breaks ties between requests for the same time, so the order is stable.
  sql += " ORDER BY r.requested_for, r.id LIMIT ?";
  params.push_back(db::val(static_cast<std::int64_t>(MAX_LISTED_REQUESTS)));
  RequestList out;
  for (const auto& row : db.query(sql, params)) {
    auto o = request_object(db::from_row<BookingRequest>(row));
    o.emplace("patient", json::object{{"id", row.str("patient_id")},
                                      {"name", row.str("p_name")},
                                      {"phone", row.str("p_phone")},
                                      {"lang_pref", row.str("p_lang")}});
    out.items.push_back(std::move(o));
  }
  // Counted separately, so pending covers every pending request even when the status filter or the
  // limit narrows the list.
  const auto pending =
      db.query_one("SELECT count(*) AS n FROM booking_requests WHERE clinic_id = ? AND status = ?",
                   {scope.clinic_id(), db::val(REQ_PENDING)});
  out.pending = pending ? pending->i64("n") : 0;
  return out;
}

Accepted accept(db::Unit& db, const auth::User& by, const core::Settings& settings,
                BookingRequest& request, const AcceptIn& in, const std::string& ip) {
  const auto scope = auth::scope(by);
  must_be_pending(request);
  const auto patient = patients::find_patient(db, scope, request.patient_id);
  if (!patient) throw core::Refusal(404, "Patient not found");
  // An empty starts_at falls back to the time the patient asked for; either one must parse, or the
  // call is refused with 422 before anything is staged.
  const auto start =
      core::parse_datetime(in.starts_at.empty() ? request.requested_for : in.starts_at);
  if (!start) throw core::Refusal(422, "starts_at must be ISO format");
  // within_hours and assert_free both run before any write; assert_free returns the chair, which
  // set_chair records once the appointment has its id.
  diary::within_hours(settings, *start, in.duration_min);
  const auto chair =
      diary::assert_free(db, scope, settings, {*start, in.duration_min, "", false}, std::nullopt);

  diary::Appointment a;
  a.patient_id = patient->id;
  // The accepting staff member becomes the appointment's dentist.
  a.dentist_id = by.id;
  a.starts_at = core::iso_datetime(*start);
  a.duration_min = in.duration_min;
  a.treatment_slug = in.treatment_slug.empty() ? request.treatment_slug : in.treatment_slug;
  a.notes = "From portal request " + request.id;
  // The patient's note follows the request id in the appointment notes.
  if (!request.note.empty()) a.notes += " — " + request.note;
  a.status = diary::SCHEDULED;
  a.reschedule_token = core::new_token();
  a.created_by = by.id;
  a.created_at = now_text();
  // insert gives a.id its value, which set_chair and the request's appointment_id below both need.
  db::insert(db, scope, diary::appointments_table(), a);
  diary::set_chair(db, scope, a.id, chair);

  request.status = REQ_ACCEPTED;
  request.handled_at = now_text();
  request.handled_by = by.id;
  request.appointment_id = a.id;
  // Only the four handled columns are written back.
  db::update(db, scope, booking_requests_table(), "id", request.id,
             db::values_of(request, {"status", "handled_at", "handled_by", "appointment_id"}));

  // queue_confirmation's result becomes confirmation_message_id; the audit is staged after the
  // appointment exists, so it records its id.
  Accepted out{a.id, diary::queue_confirmation(db, scope, settings, a, *patient)};
  core::audit(db, by.actor(), "booking_request.accept", "booking_request", request.id,
              {{"patient_id", request.patient_id}, {"appointment_id", a.id}}, ip);
  return out;
}

void decline(db::Unit& db, const auth::User& by, BookingRequest& request, std::string_view reason,
             const std::string& ip) {
  const auto scope = auth::scope(by);
  must_be_pending(request);
  // Trimmed first: a reason of blanks tells the patient nothing.
  if (core::trim(reason).empty()) throw core::Refusal(422, "Give the patient a reason.");
  request.status = REQ_DECLINED;
  request.handled_at = now_text();
  request.handled_by = by.id;
  // The stored reason is trimmed and cut to MAX_DECLINE_REASON characters.
  request.decline_reason = core::first_chars(core::trim(reason), MAX_DECLINE_REASON);
  db::update(db, scope, booking_requests_table(), "id", request.id,
             db::values_of(request, {"status", "handled_at", "handled_by", "decline_reason"}));
  core::audit(db, by.actor(), "booking_request.decline", "booking_request", request.id,
              {{"patient_id", request.patient_id}}, ip);
}

}  // namespace vc::portal
