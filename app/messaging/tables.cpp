#include "app/messaging/tables.h"

#include <boost/json.hpp>

namespace vc::messaging {

using namespace db;

const Table& message_templates_table() {
  // No uniqueness on (clinic_id, slug): seeding only inserts missing slugs,
  // and lookups take the clinic's active row.
  static const Table t{
      "message_templates",
      {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
       col::str("slug").not_null().indexed(), col::str("channel").def("whatsapp"),
       col::str("category").def(UTILITY), col::str("body_en").def(""), col::str("body_hi").def(""),
       col::json("variables").def("[]"), col::integer("version").def(val(1)),
       col::boolean("active").def(val(true)), col::datetime("updated_at").now()},
      {}};
  return t;
}

const Table& messages_table() {
  // ix_msg_dedupe is not unique: ad hoc and broadcast rows may share the
  // daily queue's key; it only speeds up the queue's lookup.
  static const Table t{
      "messages",
      {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
       col::str("patient_id").not_null().indexed(), col::str("template_slug").not_null().indexed(),
       col::str("category").def(UTILITY), col::str("rendered").def(""),
       col::str("lang_used").def("en"), col::str("wa_link").def(""),
       col::str("status").def(QUEUED).indexed(), col::str("related_type").def(""),
       col::str("related_id").def(""), col::date("queued_for").indexed(),
       col::datetime("opened_at"), col::datetime("marked_sent_at"), col::str("sent_by").def(""),
       col::str("skipped_reason").def(""), col::str("provider_message_id").def(""),
       col::datetime("created_at").now()},
      {{"ix_msg_dedupe", {"clinic_id", "patient_id", "template_slug", "queued_for"}, false, {}}}};
  return t;
}

namespace {

// The column is ours, but a hand-edited row may hold anything: keep the
// strings of a JSON list and ignore the rest.
std::vector<std::string> string_list(const std::string& text) {
  std::vector<std::string> out;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.as_array())
    if (item.is_string()) out.emplace_back(item.as_string());
  return out;
}

}  // namespace

MessageTemplate message_template_from_row(const Row& row) {
  MessageTemplate t;
  t.id = row.str("id");
  t.clinic_id = row.str("clinic_id");
  t.slug = row.str("slug");
  t.channel = row.str("channel");
  t.category = row.str("category");
  t.body_en = row.str("body_en");
  t.body_hi = row.str("body_hi");
  t.variables = string_list(row.str("variables"));
  t.version = row.i64("version");
  t.active = row.flag("active");
  t.updated_at = row.str("updated_at");
  return t;
}

Message message_from_row(const Row& row) {
  Message m;
  m.id = row.str("id");
  m.clinic_id = row.str("clinic_id");
  m.patient_id = row.str("patient_id");
  m.template_slug = row.str("template_slug");
  m.category = row.str("category");
  m.rendered = row.str("rendered");
  m.lang_used = row.str("lang_used");
  m.wa_link = row.str("wa_link");
  m.status = row.str("status");
  m.related_type = row.str("related_type");
  m.related_id = row.str("related_id");
  m.queued_for = row.opt_str("queued_for");
  m.opened_at = row.opt_str("opened_at");
  m.marked_sent_at = row.opt_str("marked_sent_at");
  m.sent_by = row.str("sent_by");
  m.skipped_reason = row.str("skipped_reason");
  m.provider_message_id = row.str("provider_message_id");
  m.created_at = row.str("created_at");
  return m;
}

}  // namespace vc::messaging
