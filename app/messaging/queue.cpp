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

constexpr const char* REMINDER_24H = "appointment_reminder_24h";
constexpr const char* REMINDER_2H = "appointment_reminder_2h";
// How far back a date of birth or a wedding can reasonably lie.
constexpr int YEARS_LOOKED_BACK = 120;

using Counts = std::map<std::string, std::int64_t>;

// Patients met while building, read once each.
class Patients {
 public:
  Patients(db::Unit& db, const db::Scope& scope) : db_(db), scope_(scope) {}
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
  return db::from_rows<diary::Appointment>(
      db::select(db, scope, diary::appointments_table(), where, params, "ORDER BY starts_at, id"));
}

json::object reminder_vars(Build& b, diary::Appointment& a, bool with_date) {
  const auto start = diary::start_of(a);
  json::object vars{{"time", core::fmt_time(start)}};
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
  for (auto& a : appointments_of(b.db, b.scope, day, statuses))
    if (const auto* p = b.patients.get(a.patient_id)) each(a, *p);
}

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
  std::optional<std::string> since;
  if (const auto opened = core::parse_datetime(r.created_at))
    since = core::iso_datetime(*opened + core::IST_OFFSET);
  return money::billed_since(db, scope, r.patient_id, CROWN_SLUGS, since);
}

void due_recalls(Build& b, const MessageTemplate* tpl) {
  if (!tpl) return;
  const auto now = core::iso_datetime(core::utcnow());
  const auto recalls = db::from_rows<Recall>(db::select(
      b.db, b.scope, recalls_table(), "status IN (?, ?) AND due_on <= ?",
      {RECALL_PENDING, RECALL_MESSAGED, core::iso_date(b.today)}, "ORDER BY due_on, id"));
  for (const auto& r : recalls) {
    const auto* p = b.patients.get(r.patient_id);
    if (!p) continue;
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

// "YYYY-MM-DD" of this month and day in each year back to `oldest`: an exact
// match on an indexed date column, with no date functions of one dialect.
db::Params same_day_in_years(core::Date today, int newest, int oldest) {
  db::Params out;
  for (int y = newest; y >= oldest; --y)
    out.push_back(fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(today.month()),
                              static_cast<unsigned>(today.day())));
  return out;
}

std::vector<patients::Patient> opted_in_on(Build& b, const char* column, int newest, int oldest) {
  auto dates = same_day_in_years(b.today, newest, oldest);
  if (dates.empty()) return {};
  std::string where = "active = ? AND marketing_opt_in = ? AND " + std::string(column) + " IN (";
  for (std::size_t i = 0; i < dates.size(); ++i) where += i ? ", ?" : "?";
  where += ")";
  db::Params params{db::val(true), db::val(true)};
  params.insert(params.end(), dates.begin(), dates.end());
  return db::from_rows<patients::Patient>(
      db::select(b.db, b.scope, patients::patients_table(), where, params, "ORDER BY id"));
}

int year_of(core::Date d) { return static_cast<int>(d.year()); }

}  // namespace

std::optional<Message> queued_message(db::Unit& db, const db::Scope& scope,
                                      const std::string& patient_id, std::string_view slug,
                                      core::Date day) {
  const auto row = db::select_one(db, scope, messages_table(),
                                  "patient_id = ? AND template_slug = ? AND queued_for = ?",
                                  {patient_id, std::string(slug), core::iso_date(day)});
  if (!row) return std::nullopt;
  return db::from_row<Message>(*row);
}

std::optional<Message> queue_message(db::Unit& db, const db::Scope& scope,
                                     const patients::Patient& patient, const MessageTemplate& tpl,
                                     const json::object& vars, const QueueAbout& about) {
  if (tpl.category == MARKETING && !patient.marketing_opt_in) return std::nullopt;
  if (!patient.consent_to_contact || !patient.active || patient.anonymised_at) return std::nullopt;
  if (queued_message(db, scope, patient.id, tpl.slug, about.day)) return std::nullopt;
  const auto day = core::iso_date(about.day);
  if (db.exec("INSERT INTO message_queue_keys (clinic_id, patient_id, template_slug, queued_for) "
              "VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
              {scope.clinic_id(), patient.id, tpl.slug, day}) == 0)
    return std::nullopt;
  Finish prep;
  if (!about.prep_slug.empty())
    prep = [slug = about.prep_slug](std::string text, const std::string& lang_used) {
      return append_to(std::move(text), slug, lang_used);
    };
  return compose(db, scope, tpl, patient, vars, {about.related_type, about.related_id, day}, prep);
}

std::map<std::string, std::int64_t> build_today(db::Unit& db, const db::Scope& scope,
                                                const core::Settings& settings) {
  const auto today = core::today_ist();
  Build b{db, scope, settings, today, Patients(db, scope)};
  const auto tpl = [&](const char* slug) { return active_template(db, scope, slug); };

  if (const auto t = tpl(REMINDER_24H))
    for_visits(b, core::add_days(today, 1), BOOKED, [&](auto& a, const auto& p) {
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
      if (!surgical(a.treatment_slug)) return;
      auto label = treatment_label(a.treatment_slug);
      b.queue(p, *t, {{"treatment", label.empty() ? "treatment" : label}}, "appointment", a.id);
    });
  if (const auto t = tpl("reschedule_offer"))
    for_visits(b, core::add_days(today, -1), MISSED, [&](auto& a, const auto& p) {
      diary::ensure_token(db, scope, a);
      json::object vars;
      if (auto link = diary::sendable_reschedule_link(settings, a)) vars["reschedule_link"] = *link;
      b.queue(p, *t, vars, "appointment", a.id);
    });
  const auto recall_tpl = tpl("recall_due");
  due_recalls(b, recall_tpl ? &*recall_tpl : nullptr);
  if (const auto t = tpl("birthday"))
    for (const auto& p : opted_in_on(b, "dob", year_of(today), year_of(today) - YEARS_LOOKED_BACK))
      b.queue(p, *t, {});
  if (const auto t = tpl("anniversary"))
    for (const auto& p :
         opted_in_on(b, "anniversary_date", year_of(today) - 1, year_of(today) - YEARS_LOOKED_BACK))
      b.queue(p, *t,
              {{"years", static_cast<std::int64_t>(
                             year_of(today) - year_of(*core::parse_date(*p.anniversary_date)))}});
  return b.created;
}

Reminder remind_for_appointment(db::Unit& db, const db::Scope& scope,
                                const core::Settings& settings, diary::Appointment a,
                                const patients::Patient& patient) {
  const auto today = core::today_ist();
  const bool is_today = core::date_of(diary::start_of(a)) == today;
  const auto tpl = active_template(db, scope, is_today ? REMINDER_2H : REMINDER_24H);
  if (!tpl) return {};
  Build b{db, scope, settings, today, Patients(db, scope)};
  const auto vars = reminder_vars(b, a, !is_today);
  if (auto made = queue_message(db, scope, patient, *tpl, vars,
                                {"appointment", a.id, today, a.treatment_slug}))
    return {std::move(made), true};
  return {queued_message(db, scope, patient.id, tpl->slug, today), false};
}

}  // namespace vc::messaging
