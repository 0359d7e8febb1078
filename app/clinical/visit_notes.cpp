/*
 * Stores and reads one visit note per patient per IST day. save_today_note only ever writes the
 * note dated today, creating it on the first save and replacing its five texts on later ones.
 * add_addendum appends to the addenda of whichever note it is given. note_on and earlier_notes
 * read notes by exact day and by days before today, and note_json shapes one note for display,
 * marking whether it can still be rewritten.
 */
#include "app/clinical/visit_notes.h"

#include <map>

#include "app/clinical/exam_records.h"
#include "app/core/clock.h"
#include "app/core/record.h"
#include "app/core/text.h"

namespace vc::clinical {

namespace json = boost::json;

namespace {

// The note's day is the IST calendar date, while the stamps are UTC.
std::string today() { return core::iso_date(core::today_ist()); }
std::string stamp() { return core::iso_datetime(core::utcnow()); }
std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }

// An empty id returns "" without a query, and an unknown id also gives "".
std::string name_of(db::Unit& db, const db::Scope& scope, const std::string& user_id) {
  if (user_id.empty()) return "";
  const auto row = db::select_one(db, scope, auth::users_table(), "id = ?", {user_id});
  return row ? row->str("name") : "";
}

}  // namespace

std::optional<VisitNote> note_on(db::Unit& db, const db::Scope& scope,
                                 const std::string& patient_id, const std::string& day) {
  const auto row = db::select_one(db, scope, visit_notes_table(),
                                  "patient_id = ? AND visit_date = ?", {patient_id, day});
  if (!row) return std::nullopt;
  return db::from_row<VisitNote>(*row);
}

std::vector<VisitNote> earlier_notes(db::Unit& db, const db::Scope& scope,
                                     const std::string& patient_id) {
  // visit_date is ISO text, so string comparison and ordering match calendar order; today's note
  // is excluded.
  return db::from_rows<VisitNote>(db::select(db, scope, visit_notes_table(),
                                             "patient_id = ? AND visit_date < ?",
                                             {patient_id, today()}, "ORDER BY visit_date DESC"));
}

VisitNote save_today_note(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                          const NoteIn& in) {
  const auto scope = auth::scope(by);
  const auto complaint = trimmed(in.complaint), diagnosis = trimmed(in.diagnosis),
             done = trimmed(in.done), advice = trimmed(in.advice),
             next_step = trimmed(in.next_step);
  // Texts are trimmed first, so a note of only spaces counts as empty.
  if (complaint.empty() && diagnosis.empty() && done.empty() && advice.empty() && next_step.empty())
    throw core::Refusal(422, "The note is empty.");
  auto note = note_on(db, scope, patient.id, today());
  if (note && note->created_by != by.id && by.role != "owner")
    throw core::Refusal(403, "Another dentist wrote today's note. Add to it instead.");
  // The refusals above and this check all come before anything is written.
  if (!in.appointment_id.empty()) check_visit(db, scope, patient.id, in.appointment_id);

  const bool made = !note;
  if (made) {
    note.emplace();
    note->patient_id = patient.id;
    note->visit_date = today();
    // The author stays the first writer, even when the owner edits later.
    note->created_by = by.id;
    note->created_at = stamp();
  }
  // The five texts are replaced outright, so a field sent empty clears what was there; an empty
  // appointment id keeps the one already linked.
  note->complaint = complaint;
  note->diagnosis = diagnosis;
  note->done = done;
  note->advice = advice;
  note->next_step = next_step;
  if (!in.appointment_id.empty()) note->appointment_id = in.appointment_id;
  note->updated_at = stamp();
  // The update names only the edited columns, so created_by and created_at are never rewritten.
  if (made)
    db::insert(db, scope, visit_notes_table(), *note);
  else
    db::update(db, scope, visit_notes_table(), "id", note->id,
               db::values_of(*note, {"complaint", "diagnosis", "done", "advice", "next_step",
                                     "appointment_id", "updated_at"}));
  return *note;
}

VisitNote add_addendum(db::Unit& db, const auth::User& by, VisitNote note,
                       const std::string& text) {
  const auto now = core::utcnow();
  // UTC to the minute, marked as such: "2026-08-09T10:15Z".
  const auto at = core::iso_datetime(now).substr(0, 16) + "Z";
  // The text is trimmed; only addenda and updated_at are written, and the updated copy is
  // returned.
  note.addenda.push_back(
      json::object{{"at", at}, {"by", by.id}, {"by_name", by.name}, {"text", trimmed(text)}});
  note.updated_at = stamp();
  db::update(db, auth::scope(by), visit_notes_table(), "id", note.id,
             db::values_of(note, {"addenda", "updated_at"}));
  return note;
}

// The author name is looked up on every call, one query per note; editable_today compares with
// today's IST date, the same day save_today_note writes to.
json::object note_json(db::Unit& db, const db::Scope& scope, const VisitNote& n) {
  return json::object{{"id", n.id},
                      {"visit_date", n.visit_date},
                      {"appointment_id", n.appointment_id},
                      {"complaint", n.complaint},
                      {"diagnosis", n.diagnosis},
                      {"done", n.done},
                      {"advice", n.advice},
                      {"next_step", n.next_step},
                      {"addenda", n.addenda},
                      {"author", name_of(db, scope, n.created_by)},
                      {"created_by", n.created_by},
                      {"editable_today", n.visit_date == today()}};
}

}  // namespace vc::clinical
