/*
 * Declares the table layouts for enquiries, contact import batches and broadcasts. Each layout is
 * built once as a function-local static and returned by reference. Every table has an indexed
 * clinic_id and a composite index that starts with clinic_id and ends with created_at, which
 * matches lists that filter by clinic and sort by creation time. The record descriptions tie the
 * columns to the Enquiry, ContactImport and Broadcast types read and written through db::find,
 * insert, update and from_rows.
 */
#include "app/outreach/tables.h"

#include "app/core/record.h"

namespace vc::outreach {

using namespace db;

const Table& enquiries_table() {
  // status defaults to NEW. The composite index covers list_enquiries' clinic and status filter
  // and its created_at ordering. ip_hash and user_agent hold the digest and the cut user agent
  // written by record_enquiry.
  static const Table t{
      .name = "enquiries",
      .id_prefix = "ENQ",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("name").def(""), col::str("phone").def("").indexed(),
                  col::str("lang").def("en"), col::str("treatment_slug").def(""),
                  col::str("preferred_band").def(""), col::str("message").def(""),
                  col::str("page").def(""), col::datetime("consent_at"),
                  col::str("status").def(NEW).indexed(), col::datetime("handled_at"),
                  col::str("handled_by").def(""), col::str("staff_note").def(""),
                  col::str("patient_id").def("").indexed(),
                  col::datetime("created_at").now().indexed(), col::str("ip_hash").def(""),
                  col::str("user_agent").def("")},
      .indexes = {{"ix_enquiries_clinic_status_created",
                   {"clinic_id", "status", "created_at"},
                   false,
                   ""}},
      .record = describe_record<Enquiry>("Enquiry")};
  return t;
}

const Table& contact_imports_table() {
  // The counters default to 0, and rejects and patient_ids default to an empty JSON array, so a
  // batch row is complete even before its results are filled in.
  static const Table t{
      .name = "contact_imports",
      .id_prefix = "IMP",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("basis").not_null(), col::str("source_note").def(""),
                  col::str("attested_by").def(""), col::datetime("attested_at").now(),
                  col::integer("submitted").def(val(0)), col::integer("created").def(val(0)),
                  col::integer("matched_existing").def(val(0)),
                  col::integer("rejected").def(val(0)), col::json("rejects").def("[]"),
                  col::json("patient_ids").def("[]"), col::datetime("created_at").now()},
      .indexes = {{"ix_contact_import_clinic", {"clinic_id", "created_at"}, false, ""}},
      .record = describe_record<ContactImport>("ContactImport")};
  return t;
}

const Table& broadcasts_table() {
  // Broadcasts start in DRAFT with empty selected_ids and blocked lists. queued_at and closed_at
  // have no default.
  static const Table t{
      .name = "broadcasts",
      .id_prefix = "BRD",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("title").not_null(), col::str("body_en").not_null(),
                  col::str("body_hi").def(""), col::str("status").def(DRAFT).indexed(),
                  col::json("selected_ids").def("[]"), col::json("blocked").def("[]"),
                  col::integer("queued").def(val(0)), col::integer("blocked_count").def(val(0)),
                  col::str("created_by").def(""), col::datetime("created_at").now(),
                  col::datetime("queued_at"), col::datetime("closed_at"),
                  col::str("cancel_reason").def("")},
      .indexes = {{"ix_broadcast_clinic_status", {"clinic_id", "status", "created_at"}, false, ""}},
      .record = describe_record<Broadcast>("Broadcast")};
  return t;
}

}  // namespace vc::outreach
