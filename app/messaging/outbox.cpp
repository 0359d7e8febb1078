/*
 * Implements the outbox. The consent checks decide whether a patient may be messaged at all.
 * compose renders a template, applies an optional finish step, builds the WhatsApp link from the
 * final text and stages a queued row through add_message. The mark_ functions move one row's
 * status and update the caller's Message to match. withdraw_visit_messages and
 * pull_queued_marketing change many rows at once by SQL, and the first also deletes
 * message_queue_keys entries so those keys can be claimed again; every write goes into the
 * caller's db::Unit.
 */
#include "app/messaging/outbox.h"

#include "app/core/record.h"

#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/ids.h"
#include "app/core/text.h"
#include "app/messaging/render.h"
#include "app/messaging/wa_link.h"

namespace vc::messaging {

bool may_contact(const patients::Patient& patient) { return patient.consent_to_contact; }

void require_contact(const patients::Patient& patient) {
  if (!may_contact(patient)) throw core::Refusal(403, NOT_CONSENTED);
}

bool may_receive(const patients::Patient& patient, std::string_view category) {
  if (!may_contact(patient)) return false;
  // A non-marketing category returns true here without reading marketing_opt_in.
  return category != MARKETING || patient.marketing_opt_in;
}

Message add_message(db::Unit& db, const db::Scope& scope, const NewMessage& m) {
  Message row;
  row.patient_id = m.patient_id;
  row.template_slug = m.template_slug;
  row.category = m.category;
  row.rendered = m.rendered;
  row.lang_used = m.lang_used;
  row.wa_link = m.wa_link;
  row.status = QUEUED;
  row.related_type = m.related_type;
  row.related_id = m.related_id;
  row.queued_for = m.queued_for;
  // created_at is a UTC stamp while queued_for is the caller's IST day; status is forced to QUEUED
  // whatever the composer passed.
  row.created_at = core::iso_datetime(core::utcnow());
  db::insert(db, scope, messages_table(), row);
  return row;
}

std::optional<Message> compose(db::Unit& db, const db::Scope& scope, const MessageTemplate& tpl,
                               const patients::Patient& patient, const boost::json::object& ctx,
                               const About& about, const Finish& finish) {
  // The category is the template row's as it stands now, and is copied into
  // the message so a later change of the template cannot reclassify it.
  if (!may_receive(patient, tpl.category)) return std::nullopt;
  auto [text, lang_used] = render(tpl, patient, ctx);
  if (finish) text = finish(std::move(text), lang_used);
  NewMessage m;
  m.patient_id = patient.id;
  m.template_slug = tpl.slug;
  m.category = tpl.category;
  // Built from text before the next line moves it into rendered; swapping the two lines would
  // build the link from a moved-from string.
  m.wa_link = wa_link(patient.phone, text);
  m.rendered = std::move(text);
  m.lang_used = std::move(lang_used);
  m.related_type = about.related_type;
  m.related_id = about.related_id;
  // With no day given, today's IST date is used, so the row belongs to the clinic's calendar day
  // rather than the UTC one.
  m.queued_for = about.queued_for ? *about.queued_for : core::iso_date(core::today_ist());
  return add_message(db, scope, m);
}

void mark_opened(db::Unit& db, const db::Scope& scope, Message& m) {
  // Only columns that actually change are collected, so a repeat call keeps the first opened_at
  // and leaves a non-queued status alone.
  db::Values values;
  if (!m.opened_at) {
    m.opened_at = core::iso_datetime(core::utcnow());
    values.emplace_back("opened_at", *m.opened_at);
  }
  if (m.status == QUEUED) {
    m.status = OPENED;
    values.emplace_back("status", m.status);
  }
  db::update(db, scope, messages_table(), "id", m.id, values);
}

void mark_sent(db::Unit& db, const db::Scope& scope, Message& m, const std::string& by_user_id) {
  m.status = MARKED_SENT;
  // Overwrites any earlier marked_sent_at and sent_by, so the last marking wins.
  m.marked_sent_at = core::iso_datetime(core::utcnow());
  m.sent_by = by_user_id;
  db::update(db, scope, messages_table(), "id", m.id,
             {{"status", m.status}, {"marked_sent_at", *m.marked_sent_at}, {"sent_by", m.sent_by}});
}

void mark_skipped(db::Unit& db, const db::Scope& scope, Message& m, std::string_view reason) {
  m.status = SKIPPED;
  // Cut in memory as well as in the row, so m matches what was stored.
  m.skipped_reason = core::first_chars(reason, MAX_SKIPPED_REASON);
  db::update(db, scope, messages_table(), "id", m.id,
             {{"status", m.status}, {"skipped_reason", m.skipped_reason}});
}

int withdraw_visit_messages(db::Unit& db, const db::Scope& scope, const std::string& appointment_id,
                            std::string_view reason) {
  // The same WHERE text serves the SELECT and the UPDATE so both see the same rows; params must
  // follow its placeholders: clinic, related type, appointment id, the two statuses, then the
  // three TIMED_TEMPLATES slugs.
  const std::string which =
      "clinic_id = ? AND related_type = ? AND related_id = ? AND status IN (?, ?) AND "
      "template_slug IN (?, ?, ?)";
  db::Params params{scope.clinic_id(), "appointment", appointment_id, QUEUED, OPENED};
  for (auto slug : TIMED_TEMPLATES) params.emplace_back(std::string(slug));
  // Read before the update because afterwards these rows are SKIPPED, no longer match the filter,
  // and their keys are needed below.
  const auto waiting =
      db.query("SELECT patient_id, template_slug, queued_for FROM messages WHERE " + which, params);
  if (waiting.empty()) return 0;
  db::Params update{SKIPPED, core::first_chars(reason, MAX_SKIPPED_REASON)};
  // The two SET values come first, then the filter params, matching the placeholder order of the
  // UPDATE text.
  update.insert(update.end(), params.begin(), params.end());
  const auto changed =
      db.exec("UPDATE messages SET status = ?, skipped_reason = ? WHERE " + which, update);
  // A row without queued_for has no key to release; a released key lets queue_message claim that
  // patient, template and day again.
  for (const auto& m : waiting)
    if (const auto day = m.opt_str("queued_for"))
      db.exec(
          "DELETE FROM message_queue_keys WHERE clinic_id = ? AND patient_id = ? AND "
          "template_slug = ? AND queued_for = ?",
          {scope.clinic_id(), m.str("patient_id"), m.str("template_slug"), *day});
  // Counts rows the UPDATE changed, not keys deleted.
  return static_cast<int>(changed);
}

int pull_queued_marketing(db::Unit& db, const db::Scope& scope, const patients::Patient& patient) {
  // Touches only this clinic's QUEUED and OPENED marketing rows for the patient, and releases no
  // queue keys.
  const auto changed = db.exec(
      "UPDATE messages SET status = ?, skipped_reason = ? WHERE clinic_id = ? AND patient_id = ? "
      "AND category = ? AND status IN (?, ?)",
      {SKIPPED, OPTED_OUT_REASON, scope.clinic_id(), patient.id, MARKETING, QUEUED, OPENED});
  return static_cast<int>(changed);
}

}  // namespace vc::messaging
