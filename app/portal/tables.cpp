/*
 * Storage layout of the two portal tables, each built once as a function-local static and tied to
 * its record struct through describe_record. Tokens are unique and indexed for the lookup every
 * public request makes, and a composite index on clinic, patient and revoked_at serves finding a
 * patient's unrevoked links. Booking requests index clinic, status and requested_for together,
 * which suits listing a clinic's requests by status. New requests default to pending status and
 * portal origin.
 */
#include "app/portal/tables.h"

#include "app/core/record.h"

namespace vc::portal {

using namespace db;

const Table& portal_tokens_table() {
  static const Table t{
      .name = "portal_tokens",
      .id_prefix = "PTL",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(),
                  col::str("token").not_null().unique().indexed(), col::datetime("issued_at").now(),
                  col::str("issued_by").def(""), col::datetime("expires_at").not_null(),
                  col::datetime("revoked_at"), col::str("revoked_by").def(""),
                  col::str("revoke_reason").def(""), col::integer("view_count").def(val(0)),
                  col::datetime("first_seen_at"), col::datetime("last_seen_at"),
                  col::str("last_seen_ip").def("")},
      .indexes = {{"ix_portal_patient_live", {"clinic_id", "patient_id", "revoked_at"}, false, ""}},
      .record = describe_record<PortalToken>("PortalToken")};
  return t;
}

const Table& booking_requests_table() {
  static const Table t{
      .name = "booking_requests",
      .id_prefix = "BRQ",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(),
                  col::datetime("requested_for").not_null(), col::datetime("alternate_for"),
                  col::str("treatment_slug").def(""), col::str("note").def(""),
                  col::str("status").def(REQ_PENDING).indexed(), col::datetime("handled_at"),
                  col::str("handled_by").def(""), col::str("decline_reason").def(""),
                  col::str("appointment_id").def(""), col::datetime("created_at").now().indexed(),
                  col::str("created_via").def("portal")},
      .indexes = {{"ix_brq_clinic_status", {"clinic_id", "status", "requested_for"}, false, ""}},
      .record = describe_record<BookingRequest>("BookingRequest")};
  return t;
}

}  // namespace vc::portal
