#include "app/messaging/tables.h"

#include "app/core/record.h"

namespace vc::messaging {

using namespace db;

const Table& message_templates_table() {
  // No uniqueness on (clinic_id, slug): seeding only inserts missing slugs,
  // and lookups take the clinic's active row.
  static const Table t{
      .name = "message_templates",
      .id_prefix = "TPL",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("slug").not_null().indexed(), col::str("channel").def("whatsapp"),
                  col::str("category").def(UTILITY), col::str("body_en").def(""),
                  col::str("body_hi").def(""), col::json("variables").def("[]"),
                  col::integer("version").def(val(1)), col::boolean("active").def(val(true)),
                  col::datetime("updated_at").now()},
      .record = describe_record<MessageTemplate>("MessageTemplate")};
  return t;
}

const Table& messages_table() {
  // ix_msg_dedupe is not unique: ad hoc and broadcast rows may share the
  // daily queue's key; it only speeds up the queue's lookup.
  static const Table t{
      .name = "messages",
      .id_prefix = "MSG",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(),
                  col::str("template_slug").not_null().indexed(), col::str("category").def(UTILITY),
                  col::str("rendered").def(""), col::str("lang_used").def("en"),
                  col::str("wa_link").def(""), col::str("status").def(QUEUED).indexed(),
                  col::str("related_type").def(""), col::str("related_id").def(""),
                  col::date("queued_for").indexed(), col::datetime("opened_at"),
                  col::datetime("marked_sent_at"), col::str("sent_by").def(""),
                  col::str("skipped_reason").def(""), col::str("provider_message_id").def(""),
                  col::datetime("created_at").now()},
      .indexes =
          {{"ix_msg_dedupe", {"clinic_id", "patient_id", "template_slug", "queued_for"}, false, {}},
           // Today's list: one clinic's day, by template.
           {"ix_msg_clinic_day", {"clinic_id", "queued_for", "template_slug"}, false, {}},
           // A patient's latest messages: read newest first and stop at the
           // limit, instead of reading and sorting every message they ever had.
           {"ix_msg_clinic_patient_created", {"clinic_id", "patient_id", "created_at"}, false, {}}},
      .record = describe_record<Message>("Message")};
  return t;
}

const Table& message_queue_keys_table() {
  static const Table t{
      .name = "message_queue_keys",
      .columns = {col::str("clinic_id").primary(), col::str("patient_id").primary(),
                  col::str("template_slug").primary(), col::date("queued_for").primary()}};
  return t;
}

}  // namespace vc::messaging
