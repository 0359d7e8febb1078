// The appointment diary: opening hours, chairs and clashes, booking, changing
// and completing visits, and the objects the diary answers with.
#pragma once

#include "app/core/errors.h"

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/diary/tables.h"
#include "app/patients/tables.h"

namespace vc::diary {

// Refuses (422) a visit that starts before opening or ends after closing; it
// may end exactly at closing. Seconds and the date are ignored.
void within_hours(const core::Settings& settings, core::DateTime starts_at,
                  std::int64_t duration_min);

// The clinic's number of chairs, at least 1.
int chair_count(const core::Settings& settings);

struct ClashQuery {
  core::DateTime starts_at;
  std::int64_t duration_min = DEFAULT_DURATION_MIN;
  std::string exclude_id{};
  bool include_completed = false;  // a back-dated visit meets the completed ones of its day
};

// The first appointment found (by start) in each chair that the new interval
// overlaps, among the same day's appointments with a blocking status, for a
// clinic of `chairs` chairs. A visit stored in a chair the clinic no longer
// has still needs one: it takes its last chair, or the highest free one.
struct Occupant {
  std::string id;
  core::DateTime starts_at;
};
using Occupied = std::map<std::int64_t, Occupant>;
Occupied occupied_chairs(db::Unit& db, const db::Scope& scope, const ClashQuery& q,
                         std::int64_t chairs);

// The start times ("HH:MM", every FREE_START_STEP_MIN minutes within opening
// hours, none before `not_before`) at which a visit of `length` minutes finds
// a chair free on `date`, by the same clash rule as booking; `exclude_id` is
// the visit being moved.
inline constexpr int FREE_START_STEP_MIN = 15;
std::vector<std::string> free_starts(db::Unit& db, const db::Scope& scope,
                                     const core::Settings& settings, core::Date date,
                                     std::int64_t length, const std::string& exclude_id,
                                     core::DateTime not_before);

// The one chair choice: `wanted` when it is free; otherwise, when `or_any` or
// nothing was wanted, the lowest-numbered free chair. Nothing when none fits.
std::optional<std::int64_t> free_chair(const Occupied& taken, std::int64_t chairs,
                                       std::optional<std::int64_t> wanted, bool or_any = false);

// Refuses (422) a visit more than MAX_BACKDATE_DAYS before now or more than
// MAX_AHEAD_DAYS after it.
void within_horizon(core::DateTime starts_at);

// Refuses (404 "Dentist not found") an id that is not an active owner or
// dentist of the clinic.
void require_dentist(db::Unit& db, const db::Scope& scope, const std::string& user_id);

// The chair-clash check: the chair to use, or a refusal (422 for a chair that
// does not exist, 409 for a taken one or a full clinic).
std::int64_t assert_free(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                         const ClashQuery& q, std::optional<std::int64_t> chair);

std::int64_t chair_of(db::Unit& db, const db::Scope& scope, const std::string& appointment_id);
void set_chair(db::Unit& db, const db::Scope& scope, const std::string& appointment_id,
               std::int64_t chair);

// One warning per other open visit of the same dentist on the same day that
// overlaps this one; none for a one-chair clinic or a visit without a dentist.
std::vector<std::string> dentist_warnings(db::Unit& db, const db::Scope& scope,
                                          const core::Settings& settings, const Appointment& a);

// Queues the booking confirmation; the message id, or "" when the clinic has
// no active confirmation template or the patient may not be contacted.
std::string queue_confirmation(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                               const Appointment& a, const patients::Patient& patient);

// The completion steps that follow a visit being completed on `completed_on`
// (its IST date): the next recall, then the step another area adds.
void open_follow_ups(db::Unit& db, const auth::User& by, const Appointment& a,
                     const patients::Patient& patient, core::Date completed_on);

// A step a higher area adds to completing a visit (the warranty register
// raises the visit's warranty), installed at start-up. It runs in the
// completion's unit without committing; its failure never stops a visit
// from completing.
using CompletionStep = std::function<void(db::Unit&, const auth::User&, const Appointment&,
                                          const patients::Patient&, core::Date completed_on)>;
void set_completion_step(CompletionStep step);

struct BookingIn {
  std::string patient_id;
  core::DateTime starts_at;
  std::int64_t duration_min = DEFAULT_DURATION_MIN;
  std::string treatment_slug;
  std::string dentist_id;
  std::string notes;
  std::optional<std::int64_t> chair;
};

struct Booked {
  Appointment appointment;
  std::int64_t chair = 1;
  patients::Patient patient;
  std::optional<std::string> confirmation_message_id;  // null for a back-dated visit
  bool backdated = false;
  std::vector<std::string> warnings;
};

// Books a visit (or records one that already happened) for the caller's
// clinic and stages its audit row; the caller commits.
Booked book(db::Unit& db, const auth::User& by, const core::Settings& settings, const BookingIn& in,
            const std::string& ip = "");

// The fields a patch carried: an empty optional was sent as null (it still
// counts as present); `sent` names every field the request carried.
struct PatchIn {
  std::optional<core::DateTime> starts_at;
  std::optional<std::int64_t> duration_min;
  std::optional<std::string> treatment_slug, dentist_id, notes, status, cancelled_reason;
  std::optional<std::int64_t> chair;
  std::set<std::string> sent;
};

struct Patched {
  Appointment appointment;
  std::int64_t chair = 1;
  std::vector<std::string> warnings;
};

Patched patch(db::Unit& db, const auth::User& by, const core::Settings& settings,
              Appointment current, const PatchIn& in, const std::string& ip = "");

// The few patient facts the diary shows with a visit.
struct PatientBrief {
  std::string id, name, phone, lang_pref;
};

struct Listed {
  Appointment appointment;
  std::int64_t chair = 1;
  std::optional<PatientBrief> patient;
};

// Every visit of the clinic, any status, with from <= start < to and an
// existing patient, by start. Refuses (422) a span over MAX_LIST_DAYS.
std::vector<Listed> list_between(db::Unit& db, const db::Scope& scope, core::DateTime from,
                                 core::DateTime to);

// The patient's latest visits by start, newest first.
std::vector<Listed> latest_visits(db::Unit& db, const db::Scope& scope,
                                  const std::string& patient_id, int limit);

struct Dentist {
  std::string id, name;
};
// Active owners and dentists of the clinic, by name.
std::vector<Dentist> dentists(db::Unit& db, const db::Scope& scope);

core::DateTime start_of(const Appointment& a);

boost::json::object appointment_object(const Appointment& a, std::int64_t chair);
boost::json::object appointment_object(const Listed& listed);  // with `patient` when known

}  // namespace vc::diary
