/*
 * Declares the two consent tables as function-local statics, built on first call and returned by
 * reference after that. Each table maps its columns to a record type through describe_record. Both
 * carry clinic_id as a not-null indexed column, which sign's raw update filters on.
 */
#include "app/consent/tables.h"

#include "app/core/record.h"

namespace vc::consent {

using namespace db;

// Slug and version identify a form, but the schema has no unique constraint on the pair.
// seed_forms' check before insert is what keeps duplicates out.
const Table& consent_forms_table() {
  static const Table t{
      .name = "consent_forms",
      .id_prefix = "CFM",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("slug").not_null().indexed(),
                  col::integer("version").def(val(std::int64_t{1})), col::str("title_en").def(""),
                  col::str("title_hi").def(""), col::str("body_en").def(""),
                  col::str("body_hi").def(""), col::boolean("active").def(val(true)),
                  col::datetime("published_at").now(), col::str("published_by").def("")},
      .record = describe_record<ConsentForm>("ConsentForm")};
  return t;
}

// token is nullable and indexed, because awaiting_signature looks records up by it and sign sets
// it to NULL. body_snapshot is not null, so a record cannot be stored without its frozen wording.
// agreed_at and revoked_at have no default and stay null until sign or revoke sets them.
const Table& consent_records_table() {
  static const Table t{.name = "consent_records",
                       .id_prefix = "CNS",
                       .columns = {col::str("id").primary(),
                                   col::str("clinic_id").not_null().indexed(),
                                   col::str("patient_id").not_null().indexed(),
                                   col::str("form_slug").not_null().indexed(),
                                   col::integer("form_version").def(val(std::int64_t{1})),
                                   col::str("title_snapshot").def(""),
                                   col::str("body_snapshot").not_null(),
                                   col::str("lang").def("en"),
                                   col::boolean("agreed").def(val(false)),
                                   col::str("typed_name").def(""),
                                   col::datetime("agreed_at"),
                                   col::str("ip").def(""),
                                   col::str("user_agent").def(""),
                                   col::str("token").indexed(),
                                   col::str("appointment_id").def(""),
                                   col::str("quotation_id").def(""),
                                   col::str("witness_user_id").def(""),
                                   col::datetime("revoked_at"),
                                   col::str("revoked_reason").def(""),
                                   col::datetime("created_at").now()},
                       .record = describe_record<ConsentRecord>("ConsentRecord")};
  return t;
}

}  // namespace vc::consent
