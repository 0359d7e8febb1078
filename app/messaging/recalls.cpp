/*
 * Keeps each patient's recall rows. It picks a kind and due date from a finished treatment, opens,
 * supersedes, dismisses and books recalls, and lists a clinic's open ones. Every open goes through
 * open_recall, which writes the row and then copies its due date onto the patient's recall_due_on,
 * so both change in the caller's transaction. Hand-made, dismissed and booked recalls are audited
 * here, while recalls opened on completion are not, and nothing here commits.
 */
#include "app/messaging/recalls.h"

#include <algorithm>

#include "app/core/audit.h"
#include "app/core/ids.h"
#include "app/core/record.h"
#include "app/core/text.h"

namespace vc::messaging {

namespace {

// Searches the table by kind; an unknown kind falls back to the first entry, so a kind such as
// "xray" reads as the check-up text in either language.
std::string_view reason_in(const ReasonTable& table, std::string_view kind) {
  for (const auto& [k, text] : table)
    if (k == kind) return text;
  return table.front().second;  // "checkup" leads both tables
}

// Writes the date of the recall just opened onto the patient row, and each later open overwrites
// it whatever the earlier recall's status.
void set_recall_due_on(db::Unit& db, const db::Scope& scope, const patients::Patient& patient,
                       core::Date due_on) {
  db::update(db, scope, patients::patients_table(), "id", patient.id,
             {{"recall_due_on", core::iso_date(due_on)}});
}

void set_status(db::Unit& db, const db::Scope& scope, const Recall& recall,
                const db::Values& values) {
  db::update(db, scope, recalls_table(), "id", recall.id, values);
}

}  // namespace

// There is no early break, but the slugs in INTERVALS are distinct, so at most one matches.
// Example: "dentures" finished on day D gives "denture_review" due D plus 30 days, and an empty or
// unknown slug keeps DEFAULT, "checkup" in 180 days.
RecallPlan plan(std::string_view treatment_slug, core::Date completed_on) {
  RecallInterval interval = DEFAULT;
  for (const auto& [slug, entry] : INTERVALS)
    if (slug == treatment_slug) interval = entry;
  return {std::string(interval.kind), core::add_days(completed_on, interval.days)};
}

std::string reason(std::string_view kind, std::string_view lang) {
  // Only the exact string "hi" picks Hindi, so "HI" or "hi-IN" get English.
  return std::string(reason_in(lang == "hi" ? REASON_HI : REASON_EN, kind));
}

bool is_urgent(std::string_view kind) {
  return std::find(URGENT_KINDS.begin(), URGENT_KINDS.end(), kind) != URGENT_KINDS.end();
}

std::vector<ListedRecall> list_recalls(db::Unit& db, const db::Scope& scope, bool due_only,
                                       std::string_view status, core::Date today) {
  // The join keeps recalls of patients that no longer exist out of the list.
  std::string sql =
      "SELECT r.*, p.name AS patient_name, p.phone AS patient_phone, "
      "p.lang_pref AS patient_lang_pref FROM recalls r "
      "JOIN patients p ON p.id = r.patient_id AND p.clinic_id = r.clinic_id "
      "WHERE r.clinic_id = ?";
  db::Params params{scope.clinic_id()};
  // An empty status means the open ones; any other value is matched exactly, so "booked" or
  // "superseded" list those closed rows.
  if (status.empty()) {
    sql += " AND r.status IN (?, ?)";
    params.insert(params.end(), {db::val(RECALL_PENDING), db::val(RECALL_MESSAGED)});
  } else {
    sql += " AND r.status = ?";
    params.push_back(std::string(status));
  }
  if (due_only) {
    sql += " AND r.due_on <= ?";
    params.push_back(core::iso_date(today));
  }
  // The limit applies in date order before urgent kinds are moved up, so an urgent recall past the
  // first MAX_LISTED_RECALLS by date is not listed.
  sql += " ORDER BY r.due_on, r.created_at, r.id LIMIT ?";
  params.push_back(db::val(MAX_LISTED_RECALLS));

  std::vector<ListedRecall> out;
  for (const auto& row : db.query(sql, params))
    out.push_back({db::from_row<Recall>(row),
                   RecallPatient{row.str("patient_id"), row.str("patient_name"),
                                 row.str("patient_phone"), row.str("patient_lang_pref")}});
  // stable_partition keeps date order within the urgent group and within the rest.
  std::stable_partition(out.begin(), out.end(),
                        [](const ListedRecall& r) { return is_urgent(r.recall.kind); });
  return out;
}

Recall open_recall(db::Unit& db, const db::Scope& scope, const patients::Patient& patient,
                   std::string_view kind, core::Date due_on, std::string_view source_appointment_id,
                   std::string_view source_treatment_slug) {
  Recall r;
  r.patient_id = patient.id;
  r.kind = kind;
  r.due_on = core::iso_date(due_on);
  r.source_appointment_id = source_appointment_id;
  r.source_treatment_slug = source_treatment_slug;
  r.status = RECALL_PENDING;
  r.created_at = core::iso_datetime(core::utcnow());
  db::insert(db, scope, recalls_table(), r);
  // Runs after the insert, so the patient's recall_due_on becomes this recall's date even when
  // older recalls are still open.
  set_recall_due_on(db, scope, patient, due_on);
  return r;
}

ListedRecall create_recall(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                           std::string_view kind, core::Date due_on, const std::string& ip) {
  // A hand-made recall keeps empty source fields, so a later completion supersedes it if it is
  // still pending.
  auto r = open_recall(db, auth::scope(by), patient, kind, due_on);
  core::audit(db, by.actor(), "recall.create", "recall", r.id,
              {{"patient_id", r.patient_id}, {"kind", r.kind}}, ip);
  return {std::move(r), RecallPatient{patient.id, patient.name, patient.phone, patient.lang_pref}};
}

Recall open_on_completion(db::Unit& db, const db::Scope& scope, const patients::Patient& patient,
                          std::string_view appointment_id, std::string_view treatment_slug,
                          core::Date completed_on) {
  const auto next = plan(treatment_slug, completed_on);
  // Only pending recalls are superseded, so a messaged one stays open beside the new recall. Rows
  // sourced from this same appointment are excluded and keep their status.
  db.exec(
      "UPDATE recalls SET status = ? WHERE clinic_id = ? AND patient_id = ? AND status = ? "
      "AND source_appointment_id <> ?",
      {RECALL_SUPERSEDED, scope.clinic_id(), patient.id, RECALL_PENDING,
       std::string(appointment_id)});
  // The kind and due date come from plan, and open_recall moves the patient's recall_due_on to
  // that date.
  return open_recall(db, scope, patient, next.kind, next.due_on, appointment_id, treatment_slug);
}

void dismiss_recall(db::Unit& db, const auth::User& by, const Recall& recall,
                    std::string_view reason_text, const std::string& ip) {
  // The status is overwritten whatever it was; the reason is cut by core::first_chars to
  // MAX_DISMISSED_REASON.
  set_status(db, auth::scope(by), recall,
             {{"status", RECALL_DISMISSED},
              {"dismissed_reason", core::first_chars(reason_text, MAX_DISMISSED_REASON)}});
  core::audit(db, by.actor(), "recall.dismiss", "recall", recall.id,
              {{"patient_id", recall.patient_id}, {"kind", recall.kind}}, ip);
}

void mark_booked(db::Unit& db, const auth::User& by, const Recall& recall,
                 const std::string& appointment_id, const std::string& ip) {
  // Stores the appointment that answered the recall and leaves the patient's recall_due_on as it
  // was.
  set_status(db, auth::scope(by), recall,
             {{"status", RECALL_BOOKED}, {"booked_appointment_id", appointment_id}});
  core::audit(db, by.actor(), "recall.booked", "recall", recall.id,
              {{"patient_id", recall.patient_id}, {"appointment_id", appointment_id}}, ip);
}

}  // namespace vc::messaging
