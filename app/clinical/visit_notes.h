// Visit notes: one per patient per day. Its author (or the owner) rewrites
// it freely on the day; from the next day it is the record of the visit and
// grows only by addenda, each kept with who wrote it and when.
#pragma once

#include "app/core/errors.h"

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/clinical/tables.h"
#include "app/core/store.h"
#include "app/patients/tables.h"

namespace vc::clinical {

inline constexpr const char* NOTE_NOT_FOUND = "Note not found";

struct NoteIn {
  std::string appointment_id;
  std::string complaint, diagnosis, done, advice, next_step;
};

// Writes today's note of the patient (never an earlier day's): 422 when all
// five texts are empty, 403 when another dentist wrote it and the caller is
// not the owner.
VisitNote save_today_note(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                          const NoteIn& in);

// Appends {at, by, by_name, text}; nothing already in the note changes.
VisitNote add_addendum(db::Unit& db, const auth::User& by, VisitNote note, const std::string& text);

std::optional<VisitNote> note_on(db::Unit& db, const db::Scope& scope,
                                 const std::string& patient_id, const std::string& day);
// The patient's notes of earlier days, newest first.
std::vector<VisitNote> earlier_notes(db::Unit& db, const db::Scope& scope,
                                     const std::string& patient_id);

boost::json::object note_json(db::Unit& db, const db::Scope& scope, const VisitNote& note);

}  // namespace vc::clinical
