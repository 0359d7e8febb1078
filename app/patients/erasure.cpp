/*
 * Decides whether a patient record may be hard-deleted or must be anonymised, carries out either,
 * and voids a single visit. count_attachments tallies the patient's bills, quotations, consents,
 * prescriptions, case files and completed visits, plus warranties through an optional hook;
 * erasure_check and hard_delete both rest on that total. anonymise blanks the identity fields,
 * cancels pending messages and recalls, and purges images. hard_delete removes dependent rows
 * before the patient row. No function here commits; each stages its changes in the caller's
 * db::Unit.
 */
#include "app/patients/erasure.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/clinical/tables.h"
#include "app/consent/tables.h"
#include "app/core/audit.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/messaging/recall_tables.h"
#include "app/messaging/tables.h"
#include "app/money/tables.h"
#include "app/patients/case_files.h"
#include "app/patients/name_pairs.h"

namespace vc::patients {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.erasure"); }

// Function-local static built on first use. A default ErasureHooks has empty callbacks, which the
// callers below treat as a zero count.
ErasureHooks& hooks() {
  static ErasureHooks h;
  return h;
}

// The clinic id is prepended to params, so each count is confined to the caller's clinic. `where`
// follows "AND" and its placeholders take the remaining params in order. No row gives 0.
std::int64_t count_where(db::Unit& db, const db::Scope& scope, const db::Table& table,
                         std::string_view where, db::Params params) {
  params.insert(params.begin(), scope.clinic_id());
  const auto row = db.query_one(
      "SELECT count(*) AS n FROM " + table.name + " WHERE clinic_id = ? AND " + std::string(where),
      params);
  return row ? row->i64("n") : 0;
}

void check_name(const Patient& patient, std::string_view typed) {
  // Case-insensitive over ASCII with surrounding blanks ignored, so " jane DOE " confirms "Jane
  // Doe".
  if (core::ascii_lower(core::trim(typed)) != core::ascii_lower(core::trim(patient.name)))
    throw core::Refusal(400, "The name typed does not match this patient.");
}

std::string cut(std::string_view reason, std::size_t n) {
  return core::first_chars(core::trim(reason), n);
}

}  // namespace

void set_erasure_hooks(ErasureHooks h) { hooks() = std::move(h); }

std::int64_t Attachments::total() const {
  // Sums all seven counters; any nonzero total blocks a hard delete.
  return bills + quotations + consents + prescriptions + case_files + warranties + completed_visits;
}

json::object Attachments::json() const {
  return json::object{{"bills", bills},
                      {"quotations", quotations},
                      {"consents", consents},
                      {"prescriptions", prescriptions},
                      {"case_files", case_files},
                      {"warranties", warranties},
                      {"completed_visits", completed_visits}};
}

std::string Attachments::described() const {
  std::string out;
  // Follows the insertion order of json(), so bills 2 and case_files 1 read "2 bills, 1 case
  // files", with zero counts left out.
  for (const auto& [key, value] : json()) {
    if (value.as_int64() == 0) continue;
    std::string words(key);
    std::replace(words.begin(), words.end(), '_', ' ');
    out += (out.empty() ? "" : ", ") + std::to_string(value.as_int64()) + " " + words;
  }
  return out;
}

Attachments count_attachments(db::Unit& db, const db::Scope& scope, const std::string& patient_id) {
  Attachments a;
  a.bills = count_where(db, scope, money::bills_table(), "patient_id = ?", {patient_id});
  a.quotations = count_where(db, scope, money::quotations_table(), "patient_id = ?", {patient_id});
  a.consents =
      count_where(db, scope, consent::consent_records_table(), "patient_id = ?", {patient_id});
  a.prescriptions =
      count_where(db, scope, clinical::prescriptions_table(), "patient_id = ?", {patient_id});
  // Removed rows are counted too, since purged case files keep their rows; an image purge alone
  // never makes a record deletable.
  a.case_files = count_where(db, scope, case_files_table(), "patient_id = ?", {patient_id});
  a.warranties = hooks().count_warranties ? hooks().count_warranties(db, scope, patient_id) : 0;
  // Only completed visits block deletion; other appointments are among what hard_delete removes.
  a.completed_visits = count_where(db, scope, diary::appointments_table(),
                                   "patient_id = ? AND status = ?", {patient_id, diary::COMPLETED});
  return a;
}

json::object erasure_check(db::Unit& db, const db::Scope& scope, const Patient& patient) {
  const auto a = count_attachments(db, scope, patient.id);
  // For example, one quotation alone makes total 1, so the answer is "anonymise" and
  // can_hard_delete is false.
  const bool attached = a.total() > 0;
  return json::object{
      {"patient_id", patient.id},
      {"already_anonymised", patient.anonymised_at.has_value()},
      {"attachments", a.json()},
      {"can_hard_delete", !attached},
      {"recommendation", attached ? "anonymise" : "delete"},
      {"why", attached ? "This record has clinical and financial history attached. Anonymising "
                         "removes the identity and keeps the record you may need to defend a "
                         "complaint."
                       : "Nothing is attached to this record, so it can be removed outright."}};
}

std::string anonymise(db::Unit& db, const auth::User& by, const core::Settings& settings, Patient p,
                      std::string_view reason, std::string_view confirm_name,
                      const std::string& ip) {
  // Checked before the name, so a second attempt is refused whatever name is typed.
  if (p.anonymised_at) throw core::Refusal(409, "Already anonymised");
  check_name(p, confirm_name);
  const auto scope = auth::scope(by);
  const auto now = core::iso_datetime(core::utcnow());

  // Keeps the last four characters of the id: "pat_00af31" becomes "Erased patient af31"; an id
  // shorter than four is used whole.
  p.name = "Erased patient " + p.id.substr(p.id.size() >= 4 ? p.id.size() - 4 : 0);
  p.phone.clear();
  p.alt_phone.clear();
  p.email.clear();
  p.address.clear();
  p.pincode.clear();
  p.notes.clear();
  p.referred_by.clear();
  p.dob.reset();
  p.weight_kg.reset();
  p.weight_recorded_on.reset();
  p.age_years.reset();
  p.age_recorded_on.reset();
  p.medical_flags.clear();
  p.consent_to_contact = false;
  p.marketing_opt_in = false;
  p.active = false;
  p.anonymised_at = now;
  // Only the listed columns are written; other columns keep their stored values.
  db::update(db, scope, patients_table(), "id", p.id,
             db::values_of(p, {"name", "phone", "alt_phone", "email", "address", "pincode", "notes",
                               "referred_by", "dob", "weight_kg", "weight_recorded_on", "age_years",
                               "age_recorded_on", "medical_flags", "consent_to_contact",
                               "marketing_opt_in", "active", "anonymised_at"}));
  // Runs after the update, so it sees the replacement name rather than the erased one.
  index_name(db, scope, p);

  // Only QUEUED and OPENED messages are cancelled; messages in other states keep theirs. The
  // result goes to the audit as messages_cancelled.
  const auto messages = db.exec(
      "UPDATE messages SET status = ? WHERE clinic_id = ? AND patient_id = ? AND status IN (?, ?)",
      {messaging::CANCELLED, scope.clinic_id(), p.id, messaging::QUEUED, messaging::OPENED});
  const auto recalls = db.exec(
      "UPDATE recalls SET status = ?, dismissed_reason = ? "
      "WHERE clinic_id = ? AND patient_id = ? AND status = ?",
      {"dismissed", "Patient record anonymised", scope.clinic_id(), p.id, "pending"});
  // Rows stay while bytes and free text go. The fixed reason is stored on each image row instead
  // of the caller's reason.
  const auto images = purge_for_patient(db, scope, settings, p.id,
                                        "Patient record anonymised (DPDP erasure)", by.id);
  const auto cards =
      hooks().clear_warranty_details ? hooks().clear_warranty_details(db, scope, p.id) : 0;

  logger()->warn("patient {} anonymised by {}", p.id, by.id);
  core::audit(db, by.actor(), "patient.anonymised", "patient", p.id,
              {{"reason", cut(reason, 200)},
               {"messages_cancelled", messages},
               {"recalls_dismissed", recalls},
               {"images_purged", images},
               {"warranty_cards_cleared", cards},
               {"attachments", count_attachments(db, scope, p.id).json()}},
              ip);
  return now;
}

void hard_delete(db::Unit& db, const auth::User& by, const Patient& p, std::string_view reason,
                 std::string_view confirm_name, const std::string& ip) {
  check_name(p, confirm_name);
  // Unlike anonymise, a blank or whitespace-only reason is refused here.
  if (core::trim(reason).empty()) throw core::Refusal(422, "A reason is required.");
  const auto scope = auth::scope(by);
  const auto attached = count_attachments(db, scope, p.id);
  if (attached.total() > 0)
    throw core::Refusal(409, "This record has " + attached.described() +
                                 " attached and cannot be deleted. Anonymise it instead — that "
                                 "removes the identity and keeps the clinical record.");
  const db::Params mine = {scope.clinic_id(), p.id};
  // The chair links are selected through appointments, so they must go first; deleting the
  // appointments before them would leave nothing to match.
  db.exec(
      "DELETE FROM appointment_chairs WHERE clinic_id = ? AND appointment_id IN "
      "(SELECT id FROM appointments WHERE clinic_id = ? AND patient_id = ?)",
      {scope.clinic_id(), scope.clinic_id(), p.id});
  db.exec("DELETE FROM appointments WHERE clinic_id = ? AND patient_id = ?", mine);
  db.exec("DELETE FROM messages WHERE clinic_id = ? AND patient_id = ?", mine);
  db.exec("DELETE FROM message_queue_keys WHERE clinic_id = ? AND patient_id = ?", mine);
  db.exec("DELETE FROM recalls WHERE clinic_id = ? AND patient_id = ?", mine);
  logger()->warn("patient {} HARD DELETED by {}: {}", p.id, by.id, core::trim(reason));
  // Staged before the patient row is deleted, within the same unit, so the record of the deletion
  // is committed with it.
  core::audit(db, by.actor(), "patient.deleted", "patient", p.id, {{"reason", cut(reason, 200)}},
              ip);
  // Name pairs go before the patient row itself, so nothing is left referring to a deleted id.
  db.exec("DELETE FROM patient_name_pairs WHERE clinic_id = ? AND patient_id = ?", mine);
  db.exec("DELETE FROM patients WHERE clinic_id = ? AND id = ?", mine);
}

diary::Appointment void_visit(db::Unit& db, const auth::User& by, diary::Appointment visit,
                              std::string_view reason, const std::string& ip) {
  if (visit.status == diary::VOIDED) throw core::Refusal(409, "Already voided");
  const auto scope = auth::scope(by);
  // Bills count unless voided, but prescriptions count only when issued; other prescription states
  // do not block a void.
  const auto bills = count_where(db, scope, money::bills_table(),
                                 "appointment_id = ? AND status <> ?", {visit.id, "voided"});
  const auto prescriptions =
      count_where(db, scope, clinical::prescriptions_table(), "appointment_id = ? AND status = ?",
                  {visit.id, clinical::RX_ISSUED});
  if (bills > 0 || prescriptions > 0) {
    std::string what;
    if (bills > 0) what = fmt::format("{} bill(s)", bills);
    if (prescriptions > 0)
      what += (what.empty() ? "" : " and ") + fmt::format("{} live prescription(s)", prescriptions);
    throw core::Refusal(409, "This visit has " + what +
                                 " against it. Void those first — a visit that never happened "
                                 "cannot have billed for treatment.");
  }
  visit.status = diary::VOIDED;
  visit.cancelled_reason = cut(reason, 200);
  db::update(db, scope, diary::appointments_table(), "id", visit.id,
             db::values_of(visit, {"status", "cancelled_reason"}));
  // Only pending recalls raised from this visit are dismissed. The 200-character cap counts the
  // "Visit voided: " prefix too.
  const auto recalls = db.exec(
      "UPDATE recalls SET status = ?, dismissed_reason = ? "
      "WHERE clinic_id = ? AND source_appointment_id = ? AND status = ?",
      {"dismissed", core::first_chars("Visit voided: " + std::string(core::trim(reason)), 200),
       scope.clinic_id(), visit.id, "pending"});
  logger()->warn("appointment {} voided by {}", visit.id, by.id);
  core::audit(db, by.actor(), "appointment.voided", "appointment", visit.id,
              {{"patient_id", visit.patient_id}, {"recalls_dismissed", recalls}}, ip);
  return visit;
}

}  // namespace vc::patients
