/*
 * Records a prescription and everything it shows, in one pass: the patient, visit and consent are
 * looked up and checked against each other, then prescriber, patient and annex details are copied
 * onto a Prescription row, its lines follow in order, and a follow-up date opens a review recall.
 * Voiding marks the row and dismisses the pending recalls that name it as their source. Printing
 * bumps counters in one SQL statement and re-reads the row. items_of and prescription_json read
 * the lines back by position and render the answer.
 */
#include "app/clinical/prescriptions.h"

#include <algorithm>
#include <cmath>

#include "app/clinical/annexes.h"
#include "app/consent/tables.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/diary/tables.h"
#include "app/messaging/recall_tables.h"
#include "app/messaging/recalls.h"
#include "app/patients/ages.h"
#include "app/warranty/terms.h"

namespace vc::clinical {

namespace json = boost::json;

namespace {

constexpr const char* REVIEW_KIND = "medicine_review";

std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }
// Rounds to one decimal: 12.34 kg becomes 123.4, rounds to 123, and gives 12.3.
double one_decimal(double kg) { return std::round(kg * 10.0) / 10.0; }

// Looked up within the caller's scope, so a patient of another clinic answers 404 just like a
// missing one.
patients::Patient patient_of(db::Unit& db, const db::Scope& scope, const std::string& id) {
  auto p = db::find<patients::Patient>(db, scope, patients::patients_table(), id);
  if (!p) throw core::Refusal(404, "Patient not found");
  return *p;
}

// A missing appointment is 404; one that exists but belongs to someone else is 400, so a visit
// cannot be borrowed across patients.
diary::Appointment visit_of(db::Unit& db, const db::Scope& scope, const std::string& id,
                            const std::string& patient_id) {
  auto a = diary::find_appointment(db, scope, id);
  if (!a) throw core::Refusal(404, "Appointment not found");
  if (a->patient_id != patient_id)
    throw core::Refusal(400, "That appointment belongs to a different patient");
  return *a;
}

std::optional<consent::ConsentRecord> consent_of(db::Unit& db, const db::Scope& scope,
                                                 const std::string& id,
                                                 const std::string& patient_id) {
  // An empty id means no consent is attached, which is allowed and gives no annex consent; only a
  // non-empty id that fails to resolve is refused.
  if (id.empty()) return std::nullopt;
  auto c = db::find<consent::ConsentRecord>(db, scope, consent::consent_records_table(), id);
  if (!c) throw core::Refusal(404, "Consent record not found");
  if (c->patient_id != patient_id)
    throw core::Refusal(400, "That consent belongs to a different patient");
  return c;
}

void check_warranty_key(const std::string& key) {
  // An empty key means no warranty and passes; any non-empty key must name known terms or the
  // whole issue is refused with 422.
  if (!key.empty() && !warranty::get(key))
    throw core::Refusal(422, "Unknown warranty '" + key + "'");
}

// Every annex resolved to text now: the prescription keeps what the patient
// was handed, whatever later happens to the consent, the sheets or the terms.
json::array build_annexes(const PrescriptionIn& in, const std::string& lang,
                          const std::optional<consent::ConsentRecord>& consent) {
  // The request's 64-bit warranty years are narrowed to int for the annex builder; an absent value
  // stays absent rather than becoming zero.
  return annexes::build({.lang = lang,
                         .aftercare_slug = in.aftercare_slug,
                         .warranty_key = in.warranty_key,
                         .warranty_years = in.warranty_years ? std::optional<int>(static_cast<int>(
                                                                   *in.warranty_years))
                                                             : std::nullopt,
                         .consent = consent,
                         .advised = in.treatment_advised,
                         .agreed = in.treatment_agreed,
                         .refusal_reason = in.refusal_reason});
}

std::string allergies_of(const patients::Patient& p) {
  const auto* a = p.medical_flags.if_contains("allergies");
  // Only a string under "allergies" counts; a missing key or any other JSON type gives an empty
  // text on the prescription.
  if (!a) return "";
  return a->is_string() ? std::string(a->get_string()) : "";
}

// The weight on the prescription; a measured one also becomes the patient's.
std::optional<double> weight_used(db::Unit& db, const db::Scope& scope,
                                  const patients::Patient& patient, const PrescriptionIn& in) {
  // With no weight in the request the patient's stored weight is used, rounded; with neither, the
  // prescription carries no weight.
  if (!in.weight_kg)
    return patient.weight_kg ? std::optional(one_decimal(*patient.weight_kg)) : std::nullopt;
  const double kg = one_decimal(*in.weight_kg);
  // Only a measured weight is written back to the patient, dated today; an estimate is kept on the
  // prescription alone so it never passes for a measurement later.
  if (!in.weight_was_estimated)
    db::update(db, scope, patients::patients_table(), "id", patient.id,
               {{"weight_kg", kg}, {"weight_recorded_on", core::iso_date(core::today_ist())}});
  return kg;
}

// A prescription written at or after the visit carries the visit's time; one
// written ahead of a future visit carries the time of writing.
std::string issued_at(const diary::Appointment& visit) {
  const auto now = core::iso_datetime(core::now_ist());
  // The two times are compared as text, which orders them by time only while both share the same
  // ISO form and zone. A visit still to come gives now; one already begun gives its start.
  return std::min(visit.starts_at, now);
}

std::string declined(const std::string& advised, const std::string& agreed) {
  // Advised "extraction" with agreed "filling" records "extraction" as declined; an empty agreed
  // text means no decision and records nothing, as does agreement with exactly what was advised.
  return !agreed.empty() && agreed != advised ? advised : "";
}

// A review beside any other recall of the patient; it brings the patient's
// next recall date forward, never back.
std::string open_review(db::Unit& db, const db::Scope& scope, const patients::Patient& patient,
                        const Prescription& rx) {
  // No follow-up date means no recall and an empty id, which Issued reads as no review asked for.
  if (!rx.follow_up_on) return "";
  messaging::Recall r;
  r.patient_id = patient.id;
  r.kind = REVIEW_KIND;
  r.due_on = *rx.follow_up_on;
  r.source_appointment_id = rx.appointment_id;
  r.source_prescription_id = rx.id;
  r.status = messaging::RECALL_PENDING;
  r.created_at = core::iso_datetime(core::utcnow());
  db::insert(db, scope, messaging::recalls_table(), r);
  // The patient's recall date moves only when it is absent, empty or later than the review's,
  // comparing ISO dates as text, so an earlier recall already due is kept.
  if (!patient.recall_due_on || patient.recall_due_on->empty() || *patient.recall_due_on > r.due_on)
    db::update(db, scope, patients::patients_table(), "id", patient.id,
               {{"recall_due_on", r.due_on}});
  return r.id;
}

}  // namespace

Issued issue_prescription(db::Unit& db, const auth::User& by, const PrescriptionIn& in) {
  // The patient, visit, consent and warranty checks all run before the first write, so a refusal
  // from any of them leaves nothing changed.
  const auto scope = auth::scope(by);
  const auto patient = patient_of(db, scope, in.patient_id);
  const auto visit = visit_of(db, scope, in.appointment_id, patient.id);
  const auto consent = consent_of(db, scope, in.consent_record_id, patient.id);
  check_warranty_key(in.warranty_key);

  Issued out;
  auto& rx = out.rx;
  rx.patient_id = patient.id;
  rx.appointment_id = visit.id;
  rx.prescriber_id = by.id;
  rx.prescriber_name = by.name;
  rx.prescriber_qualification = by.qualification;
  rx.prescriber_reg_no = by.registration_no;
  rx.patient_name_at_issue = patient.name;
  const auto age = patients::effective_age_years(patient, core::today_ist());
  // An age worked out from the patient record wins; the request's age is used only when the record
  // yields none.
  rx.patient_age_years = age ? std::optional<std::int64_t>(*age) : in.patient_age_years;
  rx.patient_sex = patient.gender;
  rx.weight_kg_at_issue = weight_used(db, scope, patient, in);
  // A fallback to the stored weight is never marked estimated, even if the request set the flag.
  rx.weight_was_estimated = in.weight_kg && in.weight_was_estimated;
  rx.chief_complaint = trimmed(in.chief_complaint);
  rx.treatment_advised = trimmed(in.treatment_advised);
  rx.treatment_agreed = trimmed(in.treatment_agreed);
  rx.treatment_declined = declined(rx.treatment_advised, rx.treatment_agreed);
  rx.refusal_reason = trimmed(in.refusal_reason);
  rx.advice = trimmed(in.advice);
  rx.follow_up_on = in.follow_up_on;
  rx.valid_days = in.valid_days;
  // Language is lowercased before the annexes are built, so they and the stored prescription use
  // the same code; empty becomes "en".
  rx.lang = in.lang.empty() ? "en" : core::ascii_lower(in.lang);
  rx.annexes = build_annexes(in, rx.lang, consent);
  rx.allergies_at_issue = allergies_of(patient);
  rx.medical_flags_at_issue = patient.medical_flags;
  rx.issued_at = issued_at(visit);
  rx.created_by = by.id;
  // Inserted before the lines, which carry rx.id as their prescription_id, and before the review
  // recall, which names it as its source.
  db::insert(db, scope, prescriptions_table(), rx);

  for (std::size_t i = 0; i < in.items.size(); ++i) {
    const auto& l = in.items[i];
    PrescriptionItem item;
    item.prescription_id = rx.id;
    // The request's index becomes the position that items_of sorts by, so lines read back in the
    // order they were written.
    item.position = static_cast<std::int64_t>(i);
    item.formulary_code = trimmed(l.formulary_code);
    item.drug_name = trimmed(l.drug_name);
    item.strength = trimmed(l.strength);
    item.form = trimmed(l.form);
    item.dose = trimmed(l.dose);
    item.frequency = trimmed(l.frequency);
    item.duration = trimmed(l.duration);
    item.timing = trimmed(l.timing);
    // A blank route, after trimming, defaults to oral.
    item.route = trimmed(l.route).empty() ? "oral" : trimmed(l.route);
    item.instructions = trimmed(l.instructions);
    db::insert(db, scope, prescription_items_table(), item);
    out.items.push_back(std::move(item));
  }
  out.recall_id = open_review(db, scope, patient, rx);
  return out;
}

std::vector<std::string> void_prescription(db::Unit& db, const auth::User& by, Prescription& rx,
                                           const std::string& reason) {
  const auto scope = auth::scope(by);
  // Voiding twice is refused with 409 before anything changes; the caller's rx is altered in
  // memory and then only the four void fields are written.
  if (rx.status == RX_VOIDED) throw core::Refusal(409, "Already voided");
  rx.status = RX_VOIDED;
  rx.voided_at = core::iso_datetime(core::utcnow());
  rx.voided_by = by.id;
  rx.void_reason = trimmed(reason);
  db::update(db, scope, prescriptions_table(), "id", rx.id,
             db::values_of(rx, {"status", "voided_at", "voided_by", "void_reason"}));
  std::vector<std::string> dismissed;
  // Only recalls still pending and sourced from this prescription are dismissed; ones already
  // handled are left as they are, and the ids returned name just those dismissed here.
  const auto reviews = db::from_rows<messaging::Recall>(
      db::select(db, scope, messaging::recalls_table(), "source_prescription_id = ? AND status = ?",
                 {rx.id, messaging::RECALL_PENDING}));
  for (const auto& r : reviews) {
    messaging::dismiss_recall(db, by, r, "Prescription voided: " + rx.void_reason);
    dismissed.push_back(r.id);
  }
  return dismissed;
}

void count_print(db::Unit& db, const db::Scope& scope, Prescription& rx) {
  const auto now = core::iso_datetime(core::utcnow());
  // One statement, so two prints at once both count.
  db.exec(
      "UPDATE prescriptions SET printed_count = printed_count + 1, "
      "first_printed_at = COALESCE(first_printed_at, ?), last_printed_at = ? "
      "WHERE clinic_id = ? AND id = ?",
      {now, now, scope.clinic_id(), rx.id});
  // Re-read so the caller's rx holds the counters as the database has them, including a print
  // counted at the same moment elsewhere.
  rx = *db::find<Prescription>(db, scope, prescriptions_table(), rx.id);
}

std::vector<PrescriptionItem> items_of(db::Unit& db, const db::Scope& scope,
                                       const std::string& rx_id) {
  return db::from_rows<PrescriptionItem>(db::select(
      db, scope, prescription_items_table(), "prescription_id = ?", {rx_id}, "ORDER BY position"));
}

// Renders from the copies taken at issue, so the answer shows the patient and prescriber as they
// were then, not as they stand now; absent optionals become JSON null.
json::object prescription_json(const Prescription& rx, const std::vector<PrescriptionItem>& items) {
  json::array lines;
  for (const auto& i : items)
    lines.push_back(json::object{{"drug_name", i.drug_name},
                                 {"strength", i.strength},
                                 {"form", i.form},
                                 {"dose", i.dose},
                                 {"frequency", i.frequency},
                                 {"duration", i.duration},
                                 {"route", i.route},
                                 {"timing", i.timing},
                                 {"instructions", i.instructions},
                                 {"formulary_code", i.formulary_code}});
  return json::object{
      {"id", rx.id},
      {"patient_id", rx.patient_id},
      {"appointment_id", rx.appointment_id},
      {"status", rx.status},
      {"prescriber", json::object{{"id", rx.prescriber_id},
                                  {"name", rx.prescriber_name},
                                  {"qualification", rx.prescriber_qualification},
                                  {"registration_no", rx.prescriber_reg_no}}},
      {"patient", json::object{{"name", rx.patient_name_at_issue},
                               {"age_years", core::json_or_null(rx.patient_age_years)},
                               {"sex", rx.patient_sex},
                               {"weight_kg", core::json_or_null(rx.weight_kg_at_issue)},
                               {"weight_estimated", rx.weight_was_estimated}}},
      {"chief_complaint", rx.chief_complaint},
      {"treatment_advised", rx.treatment_advised},
      {"treatment_agreed", rx.treatment_agreed},
      {"treatment_declined", rx.treatment_declined},
      {"refusal_reason", rx.refusal_reason},
      {"annexes", rx.annexes},
      {"advice", rx.advice},
      {"follow_up_on", core::json_or_null(rx.follow_up_on)},
      {"allergies_at_issue", rx.allergies_at_issue},
      {"medical_flags_at_issue", rx.medical_flags_at_issue},
      {"valid_days", rx.valid_days},
      {"lang", rx.lang},
      {"issued_at", rx.issued_at},
      {"voided_at", core::json_or_null(rx.voided_at)},
      {"void_reason", rx.void_reason},
      {"printed_count", rx.printed_count},
      {"items", std::move(lines)}};
}

}  // namespace vc::clinical
