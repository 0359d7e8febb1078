/*
 * Books, changes and lists diary appointments for one clinic, checking opening hours, date limits,
 * dentists and chair clashes. Clashes come from blocking_visits, which loads a day's open (and
 * optionally completed) visits with their chair, and occupied_among, which maps each chair to the
 * first visit holding it during the asked interval; assert_free and free_starts build on that.
 * book and patch run the checks before writing, store the chair separately through set_chair,
 * queue or withdraw patient messages, open follow-ups on completion and add an audit entry. A
 * completion step installed through set_completion_step runs under a savepoint inside
 * open_follow_ups.
 */
#include "app/diary/diary.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "app/core/audit.h"
#include "app/core/ids.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/diary/reschedule.h"
#include "app/messaging/outbox.h"
#include "app/messaging/recalls.h"
#include "app/messaging/render.h"
#include "app/messaging/templates.h"

namespace vc::diary {

namespace json = boost::json;
using std::chrono::days;
using std::chrono::minutes;

namespace {

// "HH:MM" as minutes after midnight.
int minute_of(const std::string& hh_mm) {
  // No colon, or a part that stoi cannot read, gives 0, which is midnight. Example: "09:30" gives
  // 9 × 60 + 30 = 570.
  const auto colon = hh_mm.find(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(hh_mm.substr(0, colon)) * 60 + std::stoi(hh_mm.substr(colon + 1));
  } catch (const std::exception&) {
    return 0;
  }
}

// Minutes since midnight of the same day; the cast drops any seconds.
int minute_of(core::DateTime dt) {
  return static_cast<int>(
      std::chrono::duration_cast<minutes>(dt - std::chrono::floor<days>(dt)).count());
}

// "(?, ?, ?)" for a list of bound values.
std::string marks(std::size_t n) {
  // Example: 3 gives "(?, ?, ?)" and 0 gives "()".
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out + ")";
}

template <class Statuses>
void add_all(db::Params& params, const Statuses& statuses) {
  for (auto s : statuses) params.push_back(std::string(s));
}

// Binds in order: clinic id, day start, next day's start, then one value per status, which is how
// callers fill their Params.
std::string one_day_where(std::size_t statuses) {
  return "clinic_id = ? AND starts_at >= ? AND starts_at < ? AND status IN " + marks(statuses);
}

// Returns a format string with the chair number left as {} for assert_free to fill; the doubled
// braces survive this first format. Example: 3 gives "The clinic has 3 chairs; chair {} does not
// exist.".
std::string chairs_clause(std::int64_t n) {
  return fmt::format("The clinic has {} chair{}; chair {{}} does not exist.", n, n == 1 ? "" : "s");
}

// completion_step is only read or written under this mutex.
std::mutex completion_step_mutex;
CompletionStep completion_step;

// Returns a copy so the step runs without the mutex held.
CompletionStep installed_completion_step() {
  std::lock_guard lock(completion_step_mutex);
  return completion_step;
}

Listed listed_of(const db::Row& row, bool with_patient) {
  // A visit with no row in appointment_chairs gets a null chair_no from the left join and is shown
  // in chair 1.
  Listed out{db::from_row<Appointment>(row), row.opt_i64("chair_no").value_or(1), std::nullopt};
  if (with_patient)
    out.patient = PatientBrief{out.appointment.patient_id, row.str("patient_name"),
                               row.str("patient_phone"), row.str("patient_lang_pref")};
  return out;
}

constexpr const char* WITH_CHAIR =
    "LEFT JOIN appointment_chairs c ON c.appointment_id = a.id AND c.clinic_id = a.clinic_id ";

}  // namespace

core::DateTime start_of(const Appointment& a) {
  const auto dt = core::parse_datetime(a.starts_at);
  // An unparseable stored start is raised as a DbError rather than a Refusal.
  if (!dt) throw db::DbError("appointment " + a.id + " has an unreadable start");
  return *dt;
}

void within_hours(const core::Settings& settings, core::DateTime starts_at,
                  std::int64_t duration_min) {
  // A visit may end exactly at closing. Example: open 09:00, close 18:00 (540 to 1080); a
  // 45-minute visit at 17:30 ends at 1095 and is refused, one at 17:15 ends at 1080 and passes.
  const int start = minute_of(starts_at);
  if (start < minute_of(settings.clinic_open_time) ||
      start + duration_min > minute_of(settings.clinic_close_time))
    throw core::Refusal(422,
                        fmt::format("The clinic is open {}–{}. That appointment falls outside.",
                                    settings.clinic_open_time, settings.clinic_close_time));
}

int chair_count(const core::Settings& settings) {
  // A setting of 0 or less still counts as one chair.
  return static_cast<int>(std::max<long long>(1, settings.clinic_chairs));
}

namespace {

// One visit that holds a chair on a day.
struct DayVisit {
  std::string id;
  core::DateTime starts_at;
  // Minutes, never zero or less: blocking_visits puts DEFAULT_DURATION_MIN in their place.
  std::int64_t length;
  // 1 when the visit has no chair row.
  std::int64_t chair;
};

std::vector<DayVisit> blocking_visits(db::Unit& db, const db::Scope& scope, core::Date date,
                                      bool include_completed) {
  // Completed visits block only when include_completed is set, which book does for a backdated
  // visit.
  std::vector<std::string_view> blocking(OPEN_STATUSES.begin(), OPEN_STATUSES.end());
  if (include_completed) blocking.push_back(COMPLETED);
  const auto day = core::at_midnight(date);
  db::Params params{scope.clinic_id(), core::iso_datetime(day), core::iso_datetime(day + days{1})};
  add_all(params, blocking);
  const auto rows = db.query(
      std::string("SELECT a.id, a.starts_at, a.duration_min, c.chair AS chair_no "
                  "FROM appointments a ") +
          WITH_CHAIR + "WHERE a." + one_day_where(blocking.size()) + " ORDER BY a.starts_at, a.id",
      params);
  std::vector<DayVisit> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const auto start = core::parse_datetime(row.str("starts_at"));
    // Rows whose start cannot be read are skipped and block nothing.
    if (!start) continue;
    const auto length = row.opt_i64("duration_min").value_or(0);
    out.push_back({row.str("id"), *start, length > 0 ? length : DEFAULT_DURATION_MIN,
                   row.opt_i64("chair_no").value_or(1)});
  }
  return out;
}

// The chairs that the day's visits take during the query's interval.
Occupied occupied_among(const std::vector<DayVisit>& visits, const ClashQuery& q,
                        std::int64_t chairs) {
  Occupied taken;
  std::vector<Occupant> homeless;  // in a chair the clinic no longer has
  for (const auto& v : visits) {
    // The visit being moved does not clash with itself.
    if (v.id == q.exclude_id) continue;
    if (!core::overlaps(q.starts_at, q.duration_min, v.starts_at, v.length)) continue;
    Occupant o{v.id, v.starts_at};
    // Each chair keeps the first overlapping visit found, the visits being ordered by start then
    // id.
    if (v.chair >= 1 && v.chair <= chairs)
      taken.emplace(v.chair, std::move(o));
    else
      homeless.push_back(std::move(o));
  }
  // A visit whose chair lies outside 1..chairs is put in the highest free chair, counting down.
  // Example: with 2 chairs, overlapping visits in chairs 1 and 3 leave chair 3's visit in chair 2,
  // so both are taken. When every chair is taken it is not added.
  for (auto& o : homeless)
    for (std::int64_t c = chairs; c >= 1; --c)
      if (taken.emplace(c, o).second) break;
  return taken;
}

}  // namespace

Occupied occupied_chairs(db::Unit& db, const db::Scope& scope, const ClashQuery& q,
                         std::int64_t chairs) {
  // The day searched is the one of the query's start.
  return occupied_among(blocking_visits(db, scope, core::date_of(q.starts_at), q.include_completed),
                        q, chairs);
}

std::vector<std::string> free_starts(db::Unit& db, const db::Scope& scope,
                                     const core::Settings& settings, core::Date date,
                                     std::int64_t length, const std::string& exclude_id,
                                     core::DateTime not_before) {
  const std::int64_t chairs = chair_count(settings);
  const auto visits = blocking_visits(db, scope, date, false);
  const int open = minute_of(settings.clinic_open_time);
  const int close = minute_of(settings.clinic_close_time);
  std::vector<std::string> out;
  // Candidate starts step by FREE_START_STEP_MIN minutes from opening while the visit still ends
  // by closing; one is offered when fewer chairs are taken than exist. Completed visits do not
  // count here, and starts before not_before are skipped.
  for (int m = open; m + length <= close; m += FREE_START_STEP_MIN) {
    const auto at = core::make_datetime(date, m / 60, m % 60);
    if (at < not_before) continue;
    if (occupied_among(visits, {at, length, exclude_id, false}, chairs).size() <
        static_cast<std::size_t>(chairs))
      out.push_back(fmt::format("{:02}:{:02}", m / 60, m % 60));
  }
  return out;
}

std::optional<std::int64_t> free_chair(const Occupied& taken, std::int64_t chairs,
                                       std::optional<std::int64_t> wanted, bool or_any) {
  // A free wanted chair is returned as is. A taken one gives nothing unless or_any, in which case,
  // as with no wanted chair, the lowest free chair is returned, or nothing when all are taken.
  if (wanted && !taken.contains(*wanted)) return wanted;
  if (wanted && !or_any) return std::nullopt;
  for (std::int64_t c = 1; c <= chairs; ++c)
    if (!taken.contains(c)) return c;
  return std::nullopt;
}

void within_horizon(core::DateTime starts_at) {
  const auto now = core::now_ist();
  // The year count in the message is the day limit divided by 365 in integer arithmetic.
  if (starts_at < now - days{MAX_BACKDATE_DAYS})
    throw core::Refusal(422, fmt::format("That date is more than {} years ago. If it is right, "
                                         "enter the visit with today's date and put the real "
                                         "date in the note.",
                                         MAX_BACKDATE_DAYS / 365));
  if (starts_at > now + days{MAX_AHEAD_DAYS})
    throw core::Refusal(422, fmt::format("That date is more than {} years ahead. Check the year.",
                                         MAX_AHEAD_DAYS / 365));
}

void require_dentist(db::Unit& db, const db::Scope& scope, const std::string& user_id) {
  // Only an active user with the owner or dentist role passes; any other user, inactive ones
  // included, gets 404.
  if (!db::select_one(db, scope, auth::users_table(), "id = ? AND active = ? AND role IN (?, ?)",
                      {user_id, db::val(true), auth::OWNER, auth::DENTIST}))
    throw core::Refusal(404, "Dentist not found");
}

std::int64_t assert_free(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                         const ClashQuery& q, std::optional<std::int64_t> chair) {
  const std::int64_t n = chair_count(settings);
  // A chair outside 1..n is refused with 422 before any clash lookup; the remaining {} of
  // chairs_clause takes the chair number.
  if (chair && (*chair < 1 || *chair > n))
    throw core::Refusal(422, fmt::format(fmt::runtime(chairs_clause(n)), *chair));
  const auto taken = occupied_chairs(db, scope, q, n);
  if (n == 1) chair = 1;  // every visit of a one-chair clinic is in chair 1
  if (const auto c = free_chair(taken, n, chair)) return *c;
  if (n == 1) {
    // free_chair gave nothing, so chair 1 is in taken and at() finds it.
    const auto& o = taken.at(1);
    throw core::Refusal(409, fmt::format("That clashes with {} at {}. The clinic has one chair — "
                                         "pick another time.",
                                         o.id, core::fmt_time(o.starts_at)));
  }
  if (chair) {
    // Reached only when the wanted chair was not free, so it is in taken.
    const auto& o = taken.at(*chair);
    throw core::Refusal(
        409, fmt::format("Chair {} is taken by {} at {}. Pick another chair or time.", *chair, o.id,
                         core::fmt_time(o.starts_at)));
  }
  // No chair was wanted and none is free.
  throw core::Refusal(409, fmt::format("All {} chairs are booked at {}. Pick another time.", n,
                                       core::fmt_time(q.starts_at)));
}

std::int64_t chair_of(db::Unit& db, const db::Scope& scope, const std::string& appointment_id) {
  const auto row =
      db::select_one(db, scope, appointment_chairs_table(), "appointment_id = ?", {appointment_id});
  // 1 when the appointment has no chair row, matching listed_of.
  return row ? row->i64("chair") : 1;
}

void set_chair(db::Unit& db, const db::Scope& scope, const std::string& appointment_id,
               std::int64_t chair) {
  // Updates the existing row and inserts one only when no row was changed.
  if (db::update(db, scope, appointment_chairs_table(), "appointment_id", appointment_id,
                 {{"chair", chair}}) == 0)
    db::insert(db, scope, appointment_chairs_table(),
               {{"appointment_id", appointment_id}, {"chair", chair}});
}

std::vector<std::string> dentist_warnings(db::Unit& db, const db::Scope& scope,
                                          const core::Settings& settings, const Appointment& a) {
  // No warnings without a dentist or in a one-chair clinic.
  if (a.dentist_id.empty() || chair_count(settings) <= 1) return {};
  const auto start = start_of(a);
  const auto day = core::at_midnight(core::date_of(start));
  db::Params params{scope.clinic_id(), core::iso_datetime(day), core::iso_datetime(day + days{1})};
  add_all(params, OPEN_STATUSES);
  // Parameters follow one_day_where's order, then the dentist id and this appointment's own id,
  // which the query excludes.
  params.insert(params.end(), {a.dentist_id, a.id});
  const auto rows = db.query("SELECT id, starts_at, duration_min FROM appointments WHERE " +
                                 one_day_where(OPEN_STATUSES.size()) +
                                 " AND dentist_id = ? AND id <> ? ORDER BY starts_at, id",
                             params);
  std::vector<std::string> out;
  std::optional<std::string> name;
  for (const auto& row : rows) {
    Appointment other;
    other.starts_at = row.str("starts_at");
    other.duration_min = row.i64("duration_min");
    const auto other_start = start_of(other);
    // Only the dentist's other open visits that overlap this one are reported.
    if (!core::overlaps(start, a.length_min(), other_start, other.length_min())) continue;
    // The dentist's name is looked up once, on the first overlap, with "This dentist" when the
    // user row is missing.
    if (!name) {
      const auto user = db::select_one(db, scope, auth::users_table(), "id = ?", {a.dentist_id});
      name = user ? user->str("name") : "This dentist";
    }
    out.push_back(fmt::format("{} is also booked at {} ({}).", *name, core::fmt_time(other_start),
                              row.str("id")));
  }
  return out;
}

std::string queue_confirmation(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                               const Appointment& a, const patients::Patient& patient) {
  const auto tpl = messaging::active_template(db, scope, "appointment_confirm");
  // Returns an empty id when there is no active confirmation template, the patient may not be
  // contacted, or compose produces no message.
  if (!tpl || !messaging::may_contact(patient)) return "";
  const auto start = start_of(a);
  const auto label = messaging::treatment_label(a.treatment_slug);
  json::object vars{
      {"date", core::fmt_date(start)},
      {"time", core::fmt_time(start)},
      {"treatment", label},
      {"treatment_clause",
       messaging::treatment_clause(label, patient.lang_pref.empty() ? "en" : patient.lang_pref)}};
  // The reschedule link is added only when sendable_reschedule_link returns one.
  if (auto link = sendable_reschedule_link(settings, a)) vars["reschedule_link"] = *link;
  const auto m = messaging::compose(db, scope, *tpl, patient, vars,
                                    {"appointment", a.id, core::iso_date(core::today_ist())});
  return m ? m->id : "";
}

void set_completion_step(CompletionStep step) {
  std::lock_guard lock(completion_step_mutex);
  completion_step = std::move(step);
}

void open_follow_ups(db::Unit& db, const auth::User& by, const Appointment& a,
                     const patients::Patient& patient, core::Date completed_on) {
  // The recall is opened before and outside the savepoint that wraps the completion step.
  messaging::open_on_completion(db, auth::scope(by), patient, a.id, a.treatment_slug, completed_on);
  const auto step = installed_completion_step();
  if (!step) return;
  // A patient's visit is never left uncompleted over a warranty.
  try {
    db.savepoint([&] { step(db, by, a, patient, completed_on); });
  } catch (const db::MisuseError&) {
    // MisuseError is passed on; any other exception from the step is logged and the completion
    // goes ahead.
    throw;
  } catch (const std::exception& e) {
    log::get("vellumcrest.clinic.appointments")
        ->error("could not raise a warranty for {}: {}", a.id, e.what());
  }
}

Booked book(db::Unit& db, const auth::User& by, const core::Settings& settings, const BookingIn& in,
            const std::string& ip) {
  const auto scope = auth::scope(by);
  auto patient = patients::find_patient(db, scope, in.patient_id);
  if (!patient) throw core::Refusal(404, "Patient not found");
  within_hours(settings, in.starts_at, in.duration_min);
  // A start already past makes the booking a backdated, completed visit.
  const bool backdated = in.starts_at < core::now_ist();
  within_horizon(in.starts_at);
  if (!in.dentist_id.empty()) require_dentist(db, scope, in.dentist_id);
  const auto chair =
      assert_free(db, scope, settings, {in.starts_at, in.duration_min, "", backdated}, in.chair);

  Appointment a;
  a.patient_id = patient->id;
  // With no dentist given, the booking user is recorded as the dentist.
  a.dentist_id = in.dentist_id.empty() ? by.id : in.dentist_id;
  a.starts_at = core::iso_datetime(in.starts_at);
  a.duration_min = in.duration_min;
  a.treatment_slug = in.treatment_slug;
  a.status = backdated ? COMPLETED : SCHEDULED;
  a.notes = in.notes;
  // A backdated visit is completed at its own start and gets no reschedule token; a future one
  // gets a token for its reschedule link.
  if (backdated)
    a.completed_at = a.starts_at;
  else
    a.reschedule_token = core::new_token();
  a.created_by = by.id;
  a.created_at = core::iso_datetime(core::utcnow());
  db::insert(db, scope, appointments_table(), a);
  set_chair(db, scope, a.id, chair);
  core::audit(db, by.actor(), backdated ? "appointment.backdated" : "appointment.create",
              "appointment", a.id,
              {{"patient_id", a.patient_id}, {"treatment_slug", a.treatment_slug}}, ip);

  Booked out{a, chair, *patient, std::nullopt, backdated, {}};
  // Backdated visits open follow-ups dated on the visit's day and send no confirmation; future
  // ones queue a confirmation whose id stays empty when none is queued.
  if (backdated)
    open_follow_ups(db, by, a, *patient, core::date_of(in.starts_at));
  else
    out.confirmation_message_id = queue_confirmation(db, scope, settings, a, *patient);
  // Computed after the insert; the query leaves this appointment out by id.
  out.warnings = dentist_warnings(db, scope, settings, a);
  return out;
}

Patched patch(db::Unit& db, const auth::User& by, const core::Settings& settings, Appointment a,
              const PatchIn& in, const std::string& ip) {
  const auto scope = auth::scope(by);
  // Voided visits are refused before any field is checked.
  if (a.status == VOIDED)
    throw core::Refusal(409, "This visit has been voided and cannot be changed. Book a new one.");
  if (in.status && !is_valid_status(*in.status))
    throw core::Refusal(422, fmt::format("Unknown status '{}'", *in.status));
  if (in.starts_at) within_horizon(*in.starts_at);
  // The dentist is checked only when changed to a different, non-empty id.
  if (in.dentist_id && !in.dentist_id->empty() && *in.dentist_id != a.dentist_id)
    require_dentist(db, scope, *in.dentist_id);

  const auto new_start = in.starts_at.value_or(start_of(a));
  // A sent duration of 0 keeps the visit's current length.
  const auto new_length =
      in.duration_min && *in.duration_min != 0 ? *in.duration_min : a.length_min();
  const auto current_chair = chair_of(db, scope, a.id);
  auto chair = current_chair;
  // The hours and clash checks run when starts_at or duration_min was sent or a chair was asked
  // for; other edits leave the chair alone. The clash check leaves out the visit itself and
  // completed visits.
  if (in.sent.contains("starts_at") || in.sent.contains("duration_min") || in.chair) {
    within_hours(settings, new_start, new_length);
    // Only the time changes: the visit stays in its chair (a chair since
    // removed from the clinic counts as its last one).
    const auto wanted =
        in.chair ? *in.chair : std::clamp<std::int64_t>(current_chair, 1, chair_count(settings));
    chair = assert_free(db, scope, settings, {new_start, new_length, a.id, false}, wanted);
  }

  // True only on the change into completed, so completed_at, last_seen_at and follow-ups are set
  // once.
  const bool completing = in.status == COMPLETED && a.status != COMPLETED;
  const auto was_start = a.starts_at;
  const auto was_status = a.status;
  db::Values values;
  // Applies a sent field to both the in-memory appointment and the update values; an absent field
  // changes neither.
  const auto set = [&](const char* column, std::string& member,
                       const std::optional<std::string>& v) {
    if (!v) return;
    member = *v;
    values.emplace_back(column, *v);
  };
  if (in.starts_at) {
    a.starts_at = core::iso_datetime(*in.starts_at);
    values.emplace_back("starts_at", a.starts_at);
  }
  if (in.duration_min) {
    a.duration_min = *in.duration_min;
    values.emplace_back("duration_min", a.duration_min);
  }
  set("treatment_slug", a.treatment_slug, in.treatment_slug);
  set("dentist_id", a.dentist_id, in.dentist_id);
  set("notes", a.notes, in.notes);
  set("status", a.status, in.status);
  set("cancelled_reason", a.cancelled_reason, in.cancelled_reason);
  if (completing) {
    a.completed_at = core::iso_datetime(core::utcnow());
    values.emplace_back("completed_at", *a.completed_at);
  }
  // A link already forwarded must stay dead even if the visit is reopened later.
  if (in.status == COMPLETED || in.status == CANCELLED) {
    a.reschedule_token.reset();
    values.emplace_back("reschedule_token", db::null());
  }
  // Moved only when a start was sent and its stored text differs from before.
  const bool moved = in.starts_at && a.starts_at != was_start;
  db::update(db, scope, appointments_table(), "id", a.id, values);
  if (chair != current_chair) set_chair(db, scope, a.id, chair);
  // At most one withdrawal: moving wins over cancelling, and cancelling over a missed visit; a
  // status already held before withdraws nothing.
  if (moved)
    messaging::withdraw_visit_messages(db, scope, a.id, messaging::VISIT_MOVED);
  else if (in.status == CANCELLED && was_status != CANCELLED)
    messaging::withdraw_visit_messages(db, scope, a.id, messaging::VISIT_CANCELLED);
  else if (in.status == NO_SHOW && was_status != NO_SHOW)
    messaging::withdraw_visit_messages(db, scope, a.id, messaging::VISIT_MISSED);

  // Repeating "completed" changes nothing: a visit earns one recall.
  if (completing) {
    if (auto patient = patients::find_patient(db, scope, a.patient_id)) {
      db::update(db, scope, patients::patients_table(), "id", patient->id,
                 {{"last_seen_at", *a.completed_at}});
      // Follow-ups here are dated today, unlike book's backdated path, which uses the visit's day.
      open_follow_ups(db, by, a, *patient, core::today_ist());
    }
  }

  json::array fields;
  for (const auto& name : in.sent)  // a std::set: already sorted
    if (name != "chair") fields.emplace_back(name);
  // chair is audited only when it really changed, so a sent but unchanged chair is left out.
  if (chair != current_chair) fields.emplace_back("chair");
  core::audit(db, by.actor(), "appointment.update", "appointment", a.id,
              {{"fields", std::move(fields)}, {"status", a.status}}, ip);
  // Warnings are computed from the updated appointment.
  return {a, chair, dentist_warnings(db, scope, settings, a)};
}

std::vector<Listed> list_between(db::Unit& db, const db::Scope& scope, core::DateTime from,
                                 core::DateTime to) {
  // Longer ranges are refused with 422 before any query runs.
  if (to - from > days{MAX_LIST_DAYS})
    throw core::Refusal(
        422, fmt::format("Ask for at most {} days of the diary at a time.", MAX_LIST_DAYS));
  // The inner join to patients leaves out appointments whose patient row is missing in this
  // clinic; each listed visit carries its patient.
  const auto rows = db.query(
      std::string("SELECT a.*, c.chair AS chair_no, p.name AS patient_name, p.phone AS "
                  "patient_phone, p.lang_pref AS patient_lang_pref FROM appointments a "
                  "JOIN patients p ON p.id = a.patient_id AND p.clinic_id = a.clinic_id ") +
          WITH_CHAIR +
          "WHERE a.clinic_id = ? AND a.starts_at >= ? AND a.starts_at < ? "
          "ORDER BY a.starts_at, a.id",
      {scope.clinic_id(), core::iso_datetime(from), core::iso_datetime(to)});
  std::vector<Listed> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(listed_of(row, true));
  return out;
}

std::vector<Listed> latest_visits(db::Unit& db, const db::Scope& scope,
                                  const std::string& patient_id, int limit) {
  // Newest first, at most limit rows, without patient details.
  const auto rows =
      db.query(std::string("SELECT a.*, c.chair AS chair_no FROM appointments a ") + WITH_CHAIR +
                   "WHERE a.clinic_id = ? AND a.patient_id = ? "
                   "ORDER BY a.starts_at DESC, a.id DESC LIMIT ?",
               {scope.clinic_id(), patient_id, db::val(limit)});
  std::vector<Listed> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(listed_of(row, false));
  return out;
}

// Active owners and dentists, ordered by name then id.
std::vector<Dentist> dentists(db::Unit& db, const db::Scope& scope) {
  std::vector<Dentist> out;
  for (const auto& row :
       db::select(db, scope, auth::users_table(), "active = ? AND role IN (?, ?)",
                  {db::val(true), auth::OWNER, auth::DENTIST}, "ORDER BY name, id"))
    out.push_back({row.str("id"), row.str("name")});
  return out;
}

json::object appointment_object(const Appointment& a, std::int64_t chair) {
  const auto start = start_of(a);
  // ends_at is the start plus length_min(), not the raw duration_min; an unreadable start throws
  // through start_of.
  return {{"id", a.id},
          {"patient_id", a.patient_id},
          {"dentist_id", a.dentist_id},
          {"chair", chair},
          {"starts_at", a.starts_at},
          {"duration_min", a.duration_min},
          {"ends_at", core::iso_datetime(start + minutes{a.length_min()})},
          {"treatment_slug", a.treatment_slug},
          {"status", a.status},
          {"notes", a.notes},
          {"cancelled_reason", a.cancelled_reason},
          {"created_at", a.created_at}};
}

json::object appointment_object(const Listed& listed) {
  auto o = appointment_object(listed.appointment, listed.chair);
  // Only visits loaded with their patient, as list_between loads them, gain a patient object.
  if (listed.patient)
    o["patient"] = json::object{{"id", listed.patient->id},
                                {"name", listed.patient->name},
                                {"phone", listed.patient->phone},
                                {"lang_pref", listed.patient->lang_pref}};
  return o;
}

}  // namespace vc::diary
