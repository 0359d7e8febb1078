/*
 * Builds the daily outbox and the one-off messages around it. build_today walks tomorrow's and
 * today's booked visits, completed visits from one and two days back, yesterday's no-shows, due
 * recalls, and birthday and anniversary patients, passing each to queue_message with a template
 * looked up once per run. queue_message applies the patient gates, checks queued_message for an
 * existing row, claims a message_queue_keys row with ON CONFLICT DO NOTHING and only then calls
 * compose, so one patient, template and day yields at most one row. A Build value carries the
 * shared unit, scope, settings, IST day, a patient cache and per-slug counts. The remind, adhoc
 * and review entry points reuse these gates and turn each failure into a core::Refusal with an
 * HTTP-style status.
 */
#include "app/messaging/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "app/core/record.h"
#include "app/diary/diary.h"
#include "app/diary/reschedule.h"
#include "app/messaging/outbox.h"
#include "app/messaging/recalls.h"
#include "app/messaging/render.h"
#include "app/messaging/templates.h"
#include "app/messaging/visit_prep.h"
#include "app/money/bills.h"

namespace vc::messaging {

namespace json = boost::json;
using std::chrono::days;

namespace {

// Shared by build_today and remind_for_appointment, so both claim the same key for a visit's
// reminder.
constexpr const char* REMINDER_24H = "appointment_reminder_24h";
constexpr const char* REMINDER_2H = "appointment_reminder_2h";

using Counts = std::map<std::string, std::int64_t>;

// Patients met while building, read once each.
class Patients {
 public:
  Patients(db::Unit& db, const db::Scope& scope) : db_(db), scope_(scope) {}
  // Each id is read once, and a missing patient is cached as empty too so it is not queried again;
  // nullptr is returned for it. Pointers stay valid because std::map nodes do not move when others
  // are inserted.
  const patients::Patient* get(const std::string& id) {
    auto it = cache_.find(id);
    if (it == cache_.end()) it = cache_.emplace(id, patients::find_patient(db_, scope_, id)).first;
    return it->second ? &*it->second : nullptr;
  }

 private:
  db::Unit& db_;
  const db::Scope& scope_;
  std::map<std::string, std::optional<patients::Patient>> cache_;
};

// Per-run state; today is fixed at construction, so every message in one build shares one
// queued_for day even if the run crosses midnight.
struct Build {
  db::Unit& db;
  const db::Scope& scope;
  const core::Settings& settings;
  core::Date today;
  Patients patients;
  Counts created{};

  void queue(const patients::Patient& p, const MessageTemplate& tpl, const json::object& vars,
             std::string related_type = {}, std::string related_id = {},
             std::string prep_slug = {}) {
    // Counts only when a row is returned; refused or duplicate candidates leave created untouched,
    // which is why slugs with none are absent from the result.
    if (queue_message(
            db, scope, p, tpl, vars,
            {std::move(related_type), std::move(related_id), today, std::move(prep_slug)}))
      ++created[tpl.slug];
  }
};

// The clinic's visits starting on `day` with one of `statuses`.
template <std::size_t N>
std::vector<diary::Appointment> appointments_of(db::Unit& db, const db::Scope& scope,
                                                core::Date day,
                                                const std::array<std::string_view, N>& statuses) {
  // The window is from midnight to the next midnight as ISO text; for N = 2 the clause ends
  // "status IN (?, ?)" and params holds the two bounds then both statuses.
  const auto from = core::at_midnight(day);
  std::string where = "starts_at >= ? AND starts_at < ? AND status IN (";
  db::Params params;
  params.reserve(2 + N);
  params.emplace_back(core::iso_datetime(from));
  params.emplace_back(core::iso_datetime(from + days{1}));
  for (std::size_t i = 0; i < N; ++i) {
    where += i ? ", ?" : "?";
    params.emplace_back(std::string(statuses[i]));
  }
  where += ")";
  // Ordered by start time then id, so repeated builds meet visits in the same order.
  return db::from_rows<diary::Appointment>(
      db::select(db, scope, diary::appointments_table(), where, params, "ORDER BY starts_at, id"));
}

json::object reminder_vars(Build& b, diary::Appointment& a, bool with_date) {
  const auto start = diary::start_of(a);
  json::object vars{{"time", core::fmt_time(start)}};
  // Only the 24h reminder carries the date and a reschedule link; the 2h one gives just the time.
  if (with_date) {
    vars["date"] = core::fmt_date(start);
    // The token exists from here on even when the link is not sent, so a
    // later message can carry the same link.
    diary::ensure_token(b.db, b.scope, a);
    if (auto link = diary::sendable_reschedule_link(b.settings, a)) vars["reschedule_link"] = *link;
  }
  return vars;
}

template <std::size_t N>
void for_visits(Build& b, core::Date day, const std::array<std::string_view, N>& statuses,
                const std::function<void(diary::Appointment&, const patients::Patient&)>& each) {
  // A visit whose patient cannot be found is skipped without a message.
  for (auto& a : appointments_of(b.db, b.scope, day, statuses))
    if (const auto* p = b.patients.get(a.patient_id)) each(a, *p);
}

// Booked visits get reminders, completed ones review requests and post-op checks, no-shows a
// reschedule offer.
constexpr std::array<std::string_view, 2> BOOKED = {"scheduled", "confirmed"};
constexpr std::array<std::string_view, 1> DONE = {"completed"};
constexpr std::array<std::string_view, 1> MISSED = {"no_show"};

bool surgical(std::string_view slug) {
  return std::find(SURGICAL.begin(), SURGICAL.end(), slug) != SURGICAL.end();
}

// A crown billed for the patient since the recall was opened. Bills are
// issued in IST wall-clock time and recalls stamped in UTC, so the recall's
// time is moved into IST before they are compared.
bool crown_billed(db::Unit& db, const db::Scope& scope, const Recall& r) {
  // If created_at does not parse, since stays unset and is passed to billed_since as such.
  std::optional<std::string> since;
  if (const auto opened = core::parse_datetime(r.created_at))
    since = core::iso_datetime(*opened + core::IST_OFFSET);
  return money::billed_since(db, scope, r.patient_id, CROWN_SLUGS, since);
}

// Recalls still pending or already messaged are picked up every day once due_on is reached, so a
// recall left in RECALL_MESSAGED is offered again on later days, one row per day at most.
void due_recalls(Build& b, const MessageTemplate* tpl) {
  // Without an active recall_due template no recall is touched, not even the crown check.
  if (!tpl) return;
  const auto now = core::iso_datetime(core::utcnow());
  const auto recalls = db::from_rows<Recall>(db::select(
      b.db, b.scope, recalls_table(), "status IN (?, ?) AND due_on <= ?",
      {RECALL_PENDING, RECALL_MESSAGED, core::iso_date(b.today)}, "ORDER BY due_on, id"));
  for (const auto& r : recalls) {
    const auto* p = b.patients.get(r.patient_id);
    if (!p) continue;
    // An rct_crown recall whose crown is already billed is dismissed instead of messaged.
    if (r.kind == "rct_crown" && crown_billed(b.db, b.scope, r)) {
      db::update(b.db, b.scope, recalls_table(), "id", r.id,
                 {{"status", RECALL_DISMISSED}, {"dismissed_reason", "crown already billed"}});
      continue;
    }
    b.queue(*p, *tpl, {{"reason", reason(r.kind, p->lang_pref)}}, "recall", r.id);
    // Worked on, whether or not a message could be made today.
    if (r.status == RECALL_PENDING)
      db::update(b.db, b.scope, recalls_table(), "id", r.id,
                 {{"status", RECALL_MESSAGED}, {"messaged_at", now}});
  }
}

// Opted-in patients whose `column` date falls on today's month and day, in a
// year before `before_year` when given. The month and day are read from the
// date's ISO text, which both dialects give, so no date is ever built that a
// year lacks (29 February).
std::vector<patients::Patient> opted_in_on(Build& b, const char* column,
                                           std::optional<int> before_year = std::nullopt) {
  // A today in month 3, day 7 gives "03-07", matched against characters 6 to 10 of the stored
  // "YYYY-MM-DD" text.
  const auto month_day = fmt::format("{:02}-{:02}", static_cast<unsigned>(b.today.month()),
                                     static_cast<unsigned>(b.today.day()));
  std::string where = "active = ? AND marketing_opt_in = ? AND " + std::string(column) +
                      " IS NOT NULL AND substr(CAST(" + column + " AS TEXT), 6, 5) = ?";
  db::Params params{db::val(true), db::val(true), month_day};
  // Keeps dates from before_year onward out, so a date set in the current year never yields an
  // anniversary of 0 years.
  if (before_year) {
    where += " AND " + std::string(column) + " < ?";
    params.emplace_back(fmt::format("{:04}-01-01", *before_year));
  }
  return db::from_rows<patients::Patient>(
      db::select(b.db, b.scope, patients::patients_table(), where, params, "ORDER BY id"));
}

int year_of(core::Date d) { return static_cast<int>(d.year()); }

}  // namespace

std::optional<Message> queued_message(db::Unit& db, const db::Scope& scope,
                                      const std::string& patient_id, std::string_view slug,
                                      core::Date day) {
  // A message withdrawn because its visit changed holds no place: the
  // reminder with the right time takes it.
  db::Params params{patient_id, std::string(slug), core::iso_date(day), SKIPPED, ""};
  // params follow the placeholders: patient, slug, day, SKIPPED, the COALESCE fallback, then the
  // four VISIT_CHANGE_REASONS.
  for (auto reason : VISIT_CHANGE_REASONS) params.emplace_back(std::string(reason));
  // Without COALESCE a skipped row with a null reason would make NOT(...) null and drop out; with
  // it, such a row still holds the key, as does a row skipped for any other reason.
  const auto row = db::select_one(
      db, scope, messages_table(),
      "patient_id = ? AND template_slug = ? AND queued_for = ? AND NOT (status = ? AND "
      "COALESCE(skipped_reason, ?) IN (?, ?, ?, ?))",
      params);
  if (!row) return std::nullopt;
  return db::from_row<Message>(*row);
}

std::optional<Message> queue_message(db::Unit& db, const db::Scope& scope,
                                     const patients::Patient& patient, const MessageTemplate& tpl,
                                     const json::object& vars, const QueueAbout& about) {
  // compose checks opt-in again through may_receive, and both checks agree, so compose does not
  // refuse after the key is claimed.
  if (tpl.category == MARKETING && !patient.marketing_opt_in) return std::nullopt;
  if (!may_contact(patient) || !patient.active || patient.anonymised_at) return std::nullopt;
  // An existing row stops the call before any key insert is attempted.
  if (queued_message(db, scope, patient.id, tpl.slug, about.day)) return std::nullopt;
  const auto day = core::iso_date(about.day);
  // The key row is the race guard: if another build already claimed this clinic, patient, template
  // and day, the insert changes 0 rows and nothing is made.
  if (db.exec("INSERT INTO message_queue_keys (clinic_id, patient_id, template_slug, queued_for) "
              "VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
              {scope.clinic_id(), patient.id, tpl.slug, day}) == 0)
    return std::nullopt;
  // prep stays empty without a prep_slug, and compose then skips the finish step.
  Finish prep;
  if (!about.prep_slug.empty())
    prep = [slug = about.prep_slug](std::string text, const std::string& lang_used) {
      return append_to(std::move(text), slug, lang_used);
    };
  // queued_for is the same ISO day string written to the key row.
  return compose(db, scope, tpl, patient, vars, {about.related_type, about.related_id, day}, prep);
}

std::map<std::string, std::int64_t> build_today(db::Unit& db, const db::Scope& scope,
                                                const core::Settings& settings) {
  // Every scan is relative to this one IST day: 24h reminders for tomorrow, 2h reminders for
  // today, review requests and reschedule offers for yesterday, post-op checks for two days ago.
  const auto today = core::today_ist();
  Build b{db, scope, settings, today, Patients(db, scope)};
  // Each template is fetched once; a slug with no active template skips its whole scan.
  const auto tpl = [&](const char* slug) { return active_template(db, scope, slug); };

  if (const auto t = tpl(REMINDER_24H))
    for_visits(b, core::add_days(today, 1), BOOKED, [&](auto& a, const auto& p) {
      // Both reminder kinds pass the visit's treatment_slug as prep_slug, so its preparation block
      // is appended.
      b.queue(p, *t, reminder_vars(b, a, true), "appointment", a.id, a.treatment_slug);
    });
  if (const auto t = tpl(REMINDER_2H))
    for_visits(b, today, BOOKED, [&](auto& a, const auto& p) {
      b.queue(p, *t, reminder_vars(b, a, false), "appointment", a.id, a.treatment_slug);
    });
  if (const auto t = tpl("review_request"))
    for_visits(b, core::add_days(today, -1), DONE, [&](auto& a, const auto& p) {
      b.queue(p, *t, {{"treatment", treatment_label(a.treatment_slug)}}, "appointment", a.id);
    });
  if (const auto t = tpl("post_op_check"))
    for_visits(b, core::add_days(today, -2), DONE, [&](auto& a, const auto& p) {
      // Only SURGICAL treatments get a post-op check; the rest return before anything is queued.
      if (!surgical(a.treatment_slug)) return;
      auto label = treatment_label(a.treatment_slug);
      b.queue(p, *t, {{"treatment", label.empty() ? "treatment" : label}}, "appointment", a.id);
    });
  if (const auto t = tpl("reschedule_offer"))
    for_visits(b, core::add_days(today, -1), MISSED, [&](auto& a, const auto& p) {
      // The token is ensured before asking for a link, as in reminder_vars.
      diary::ensure_token(db, scope, a);
      json::object vars;
      if (auto link = diary::sendable_reschedule_link(settings, a)) vars["reschedule_link"] = *link;
      b.queue(p, *t, vars, "appointment", a.id);
    });
  const auto recall_tpl = tpl("recall_due");
  // An absent template becomes nullptr, which due_recalls treats as nothing to do.
  due_recalls(b, recall_tpl ? &*recall_tpl : nullptr);
  if (const auto t = tpl("birthday"))
    for (const auto& p : opted_in_on(b, "dob")) b.queue(p, *t, {});
  if (const auto t = tpl("anniversary"))
    for (const auto& p : opted_in_on(b, "anniversary_date", year_of(today)))
      b.queue(p, *t,
              {{"years", static_cast<std::int64_t>(
                             year_of(today) - year_of(*core::parse_date(*p.anniversary_date)))}});
  return b.created;
}

Reminder remind_for_appointment(db::Unit& db, const db::Scope& scope,
                                const core::Settings& settings, diary::Appointment a,
                                const patients::Patient& patient) {
  const auto today = core::today_ist();
  // A visit today gets the 2h reminder without a date; any later day gets the 24h one with date
  // and link.
  const bool is_today = core::date_of(diary::start_of(a)) == today;
  const auto tpl = active_template(db, scope, is_today ? REMINDER_2H : REMINDER_24H);
  if (!tpl) return {};
  // This Build only supplies what reminder_vars needs; its counts are never read.
  Build b{db, scope, settings, today, Patients(db, scope)};
  const auto vars = reminder_vars(b, a, !is_today);
  // The key day is today, not the visit's day, so this row shares its key with what build_today
  // would make today.
  if (auto made = queue_message(db, scope, patient, *tpl, vars,
                                {"appointment", a.id, today, a.treatment_slug}))
    return {std::move(made), true};
  // When nothing is made, the row already holding today's key is returned with created false; it
  // is empty when the patient failed a gate.
  return {queued_message(db, scope, patient.id, tpl->slug, today), false};
}

namespace {

constexpr const char* CLOSED_RECORD = "This record is closed.";

// For example "no_show" becomes "no show" in the refusal text.
std::string shown_status(std::string status) {
  std::replace(status.begin(), status.end(), '_', ' ');
  return status;
}

patients::Patient patient_or_404(db::Unit& db, const db::Scope& scope, const std::string& id) {
  auto p = patients::find_patient(db, scope, id);
  if (!p) throw core::Refusal(404, "Patient not found");
  return std::move(*p);
}

// The newest completed visit by start time, ties going to the higher id.
std::optional<diary::Appointment> latest_completed(db::Unit& db, const db::Scope& scope,
                                                   const std::string& patient_id) {
  const auto rows =
      db::select(db, scope, diary::appointments_table(), "patient_id = ? AND status = ?",
                 {patient_id, diary::COMPLETED}, "ORDER BY starts_at DESC, id DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return db::from_row<diary::Appointment>(rows.front());
}

}  // namespace

Reminder remind_visit(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                      const diary::Appointment& a) {
  if (!diary::is_open_status(a.status))
    throw core::Refusal(409, fmt::format("This visit is {}, so there is nothing to remind them "
                                         "about.",
                                         shown_status(a.status)));
  const auto day = core::date_of(diary::start_of(a));
  // Only whole IST days are compared, so a visit earlier today still passes.
  if (day < core::today_ist())
    throw core::Refusal(409, fmt::format("This appointment was on {} and has already passed. "
                                         "Book the next one and remind them about that.",
                                         core::fmt_date(day)));
  const auto patient = patient_or_404(db, scope, a.patient_id);
  require_contact(patient);
  auto made = remind_for_appointment(db, scope, settings, a, patient);
  // Reached when queue_message made nothing and no row holds the key, for instance for an inactive
  // or anonymised patient.
  if (!made.message)
    throw core::Refusal(409,
                        "No reminder could be prepared for this patient — check they are "
                        "active and have consented to contact.");
  return made;
}

// Checks run from closed record to consent to marketing opt-in and return the first sentence that
// applies; compose_adhoc picks its status by comparing the text with CLOSED_RECORD.
std::string adhoc_refusal(const patients::Patient& patient, const MessageTemplate& tpl) {
  // An anonymised or closed record has no one left to write to.
  if (!patient.active || patient.anonymised_at) return CLOSED_RECORD;
  if (!may_contact(patient)) return NOT_CONSENTED;
  if (!may_receive(patient, tpl.category))
    return "This is a marketing message and the patient has not opted in. Clinical reminders "
           "are always allowed; promotional ones are not.";
  return "";
}

AdhocPreview preview_adhoc(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                           const std::string& template_slug, const json::object& context) {
  const auto patient = patient_or_404(db, scope, patient_id);
  const auto tpl = active_template(db, scope, template_slug);
  if (!tpl) throw core::Refusal(404, "Template not found");
  // Rendering happens whatever the refusal, so staff see the text next to the reason it cannot be
  // sent.
  auto [text, lang_used] = render(*tpl, patient, context);
  return {std::move(text), std::move(lang_used), adhoc_refusal(patient, *tpl)};
}

Adhoc compose_adhoc(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                    const std::string& template_slug, const json::object& context) {
  auto patient = patient_or_404(db, scope, patient_id);
  const auto tpl = active_template(db, scope, template_slug);
  if (!tpl) throw core::Refusal(404, "Template not found");
  // A closed record gives 409; the consent and marketing sentences give 403.
  if (auto why = adhoc_refusal(patient, *tpl); !why.empty())
    throw core::Refusal(why == CLOSED_RECORD ? 409 : 403, why);
  // No queue key is claimed, so repeated calls each make a row, and queued_for falls back to today
  // in IST.
  auto m = compose(db, scope, *tpl, patient, context);
  if (!m) throw core::Refusal(403, NOT_CONSENTED);  // the checks above make this unreachable
  return {std::move(*m), std::move(patient)};
}

Message request_review(db::Unit& db, const db::Scope& scope, const std::string& patient_id) {
  const auto patient = patient_or_404(db, scope, patient_id);
  // The closed record is checked before consent, in the same order as adhoc_refusal.
  if (patient.anonymised_at || !patient.active) throw core::Refusal(409, CLOSED_RECORD);
  // This route words the consent refusal its own way.
  if (!may_contact(patient))
    throw core::Refusal(403, "This patient has not agreed to be messaged.");
  const auto tpl = active_template(db, scope, "review_request");
  if (!tpl) throw core::Refusal(404, "No review_request template");
  if (tpl->category == MARKETING && !patient.marketing_opt_in)
    throw core::Refusal(403,
                        "This patient has not opted in to non-clinical messages, so we cannot "
                        "ask them for a review. You can ask in person, or change it on their "
                        "record if they say yes.");
  constexpr const char* ALREADY = "A review request is already queued for today.";
  const auto today = core::today_ist();
  // Gives the ALREADY refusal before any key is claimed; if queue_message still makes nothing, the
  // key was taken in between and the same refusal follows.
  if (queued_message(db, scope, patient.id, tpl->slug, today)) throw core::Refusal(409, ALREADY);
  const auto visit = latest_completed(db, scope, patient.id);
  auto m =
      queue_message(db, scope, patient, *tpl,
                    {{"treatment", visit ? treatment_label(visit->treatment_slug) : std::string()}},
                    {"appointment", visit ? visit->id : std::string(), today, {}});
  if (!m) throw core::Refusal(409, ALREADY);
  return std::move(*m);
}

}  // namespace vc::messaging
