/*
 * Turns one drafted promotional message into per-patient outbox messages and tracks them to an
 * end. audience lists active patients by source and a search fragment and marks each with its
 * ineligibility reason. create_broadcast saves a draft with the selected ids de-duplicated.
 * queue_broadcast adds a message for each eligible patient not yet messaged. The messages rows
 * tagged with BROADCAST_SLUG and the broadcast id are the shared state: progress_of counts them,
 * cancel_broadcast skips those still waiting, and close_broadcast finishes only once none wait.
 * Each action stages an audit row on the same unit.
 */
#include "app/outreach/broadcasts.h"

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include "app/core/audit.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/messaging/outbox.h"
#include "app/messaging/render.h"
#include "app/messaging/wa_link.h"
#include "app/outreach/contacts.h"

namespace vc::outreach {

namespace json = boost::json;

namespace {

// A UTC machine stamp, used for created_at, queued_at and closed_at.
std::string now_text() { return core::iso_datetime(core::utcnow()); }

// Each search resumes just past the inserted text, so a replacement that itself contains the
// placeholder is not expanded again: "Hi {name}" with "Asha" gives "Hi Asha" and the next search
// starts after "Asha".
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// "%", "_" and the escape itself are matched as typed.
std::string like_pattern(std::string_view fragment) {
  std::string out = "%";
  for (char c : core::ascii_lower(fragment)) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// Writes only the named columns of the row with b's id, so fields not listed keep whatever the row
// already holds.
void save(db::Unit& db, const db::Scope& scope, const Broadcast& b,
          const std::vector<std::string_view>& columns) {
  db::update(db, scope, broadcasts_table(), "id", b.id, db::values_of(b, columns));
}

// Counts messages still to be sent: queued plus opened. A status missing from the map adds
// nothing.
std::int64_t waiting(const Progress& p) {
  std::int64_t n = 0;
  for (const char* s : {messaging::QUEUED, messaging::OPENED})
    if (auto it = p.find(s); it != p.end()) n += it->second;
  return n;
}

}  // namespace

// The checks run in this order, so only the first failing reason is reported: an erased record
// with no phone is reported as erased.
std::string ineligibility(const patients::Patient& p) {
  if (p.anonymised_at) return "Record erased under a DPDP request";
  if (p.phone.empty()) return "No mobile number on the record";
  if (!messaging::may_contact(p)) return "Has asked not to be contacted at all";
  if (!messaging::may_receive(p, messaging::MARKETING))
    return "Has not opted in to promotional messages";
  return {};
}

Composed compose_for(const Broadcast& b, const patients::Patient& p) {
  // Hindi needs both the patient's preference and a Hindi body; a Hindi reader gets English when
  // body_hi is empty, and lang_used reports the language actually used.
  const bool hindi = p.lang_pref == "hi" && !b.body_hi.empty();
  // Only the chosen body has {name} filled; the opt-out line in the same language follows after a
  // blank line.
  auto text = replace_all(hindi ? b.body_hi : b.body_en, "{name}", messaging::first_name(p.name));
  text += "\n\n";
  text += hindi ? OPT_OUT_HI : OPT_OUT_EN;
  return {std::move(text), hindi ? "hi" : "en"};
}

Audience audience(db::Unit& db, const db::Scope& scope, const AudienceQuery& q) {
  // Only active patients are ever listed; source must match exactly when given.
  std::string where = "active = ?";
  db::Params params{db::val(true)};
  if (!q.source.empty()) {
    where += " AND source = ?";
    params.emplace_back(q.source);
  }
  // The fragment is trimmed first, and a blank one adds no text filter.
  if (const auto fragment = core::trim(q.q); !fragment.empty()) {
    where += " AND (lower(name) LIKE ? ESCAPE '\\' OR lower(phone) LIKE ? ESCAPE '\\')";
    const auto pattern = like_pattern(fragment);
    params.emplace_back(pattern);
    params.emplace_back(pattern);
  }
  // Ordering by name then id keeps the cut made by the limit the same from call to call.
  const auto rows = db::select(db, scope, patients::patients_table(), where, params,
                               "ORDER BY name, id LIMIT " + std::to_string(q.limit));
  Audience out;
  // A page that comes back exactly full is marked truncated, even when no further patient exists.
  out.truncated = static_cast<std::int64_t>(rows.size()) == q.limit;
  for (auto& p : db::from_rows<patients::Patient>(rows)) {
    auto reason = ineligibility(p);
    // eligible counts every eligible patient fetched, whether or not ineligible ones are left out
    // of items.
    if (reason.empty()) ++out.eligible;
    if (!reason.empty() && !q.include_ineligible) continue;
    out.items.push_back({std::move(p), std::move(reason)});
  }
  return out;
}

Broadcast create_broadcast(db::Unit& db, const auth::User& by, const Draft& d,
                           const std::string& ip) {
  // The cap is checked on the raw list, so 2001 ids are refused even if duplicates would bring
  // them under the limit.
  if (d.patient_ids.size() > MAX_RECIPIENTS)
    throw core::Refusal(422, fmt::format("{} recipients selected. The limit is {} — that many at "
                                         "once is usually the whole list picked when a segment "
                                         "was meant.",
                                         d.patient_ids.size(), MAX_RECIPIENTS));
  Broadcast b;
  b.title = d.title;
  b.body_en = d.body_en;
  b.body_hi = d.body_hi;
  std::set<std::string> seen;
  // The set drops repeated ids while the vector keeps first-seen order.
  for (const auto& id : d.patient_ids)
    if (seen.insert(id).second) b.selected_ids.push_back(id);
  b.created_by = by.id;
  b.created_at = now_text();
  db::insert(db, auth::scope(by), broadcasts_table(), b);
  core::audit(db, by.actor(), "broadcast.create", "broadcast", b.id,
              {{"selected", static_cast<std::int64_t>(b.selected_ids.size())}}, ip);
  return b;
}

Broadcast broadcast_or_404(db::Unit& db, const db::Scope& scope, const std::string& id) {
  auto found = db::find<Broadcast>(db, scope, broadcasts_table(), id);
  if (!found) throw core::Refusal(404, "No such broadcast");
  return std::move(*found);
}

// The four statuses start at zero so callers always find those keys; any other status present in
// messages is added as it comes.
Progress progress_of(db::Unit& db, const db::Scope& scope, const std::string& broadcast_id) {
  Progress p;
  for (const char* s :
       {messaging::QUEUED, messaging::OPENED, messaging::MARKED_SENT, messaging::SKIPPED})
    p[s] = 0;
  for (const auto& row : db.query(
           "SELECT status, count(*) AS n FROM messages WHERE clinic_id = ? AND related_type = ? "
           "AND related_id = ? GROUP BY status",
           {scope.clinic_id(), BROADCAST_SLUG, broadcast_id}))
    p[row.str("status")] = row.i64("n");
  return p;
}

Broadcast queue_broadcast(db::Unit& db, const auth::User& by, const std::string& id,
                          const std::string& ip) {
  const auto scope = auth::scope(by);
  auto b = broadcast_or_404(db, scope, id);
  // A broadcast already sending may be queued again; the messaged set below keeps earlier
  // recipients from a second message.
  if (b.status == CANCELLED) throw core::Refusal(409, "This broadcast was cancelled.");
  if (b.status == DONE) throw core::Refusal(409, "This broadcast is already finished.");
  if (b.selected_ids.empty()) throw core::Refusal(422, "Nobody is selected.");

  // Read in the write unit: a second queueing running at the same moment
  // waits for this one and then finds everybody already messaged.
  std::set<std::string> messaged;
  for (const auto& row :
       db.query("SELECT patient_id FROM messages WHERE clinic_id = ? AND related_type = ? AND "
                "related_id = ?",
                {scope.clinic_id(), BROADCAST_SLUG, b.id}))
    messaged.insert(row.str("patient_id"));

  std::int64_t made = 0;
  json::array blocked;
  for (const auto& pid : b.selected_ids) {
    if (messaged.contains(pid)) continue;
    const auto p = patients::find_patient(db, scope, pid);
    // A missing or inactive patient is blocked with an empty name, since there may be no record to
    // take one from.
    if (!p || !p->active) {
      blocked.push_back(json::object{{"patient_id", pid}, {"name", ""}, {"reason", NOT_ON_LIST}});
      continue;
    }
    if (auto reason = ineligibility(*p); !reason.empty()) {
      blocked.push_back(json::object{{"patient_id", pid}, {"name", p->name}, {"reason", reason}});
      continue;
    }
    auto [text, lang_used] = compose_for(b, *p);
    messaging::NewMessage m;
    m.patient_id = p->id;
    m.template_slug = BROADCAST_SLUG;
    m.category = messaging::MARKETING;
    m.wa_link = messaging::wa_link(p->phone, text);
    m.rendered = std::move(text);
    m.lang_used = std::move(lang_used);
    m.related_type = BROADCAST_SLUG;
    m.related_id = b.id;
    m.queued_for = std::nullopt;  // kept out of the day's queue
    messaging::add_message(db, scope, m);
    // Marks the patient so a repeated id later in the selection is not messaged twice in this run.
    messaged.insert(pid);
    ++made;
  }
  // queued accumulates across runs while blocked is replaced by this run's list: a first run that
  // queues 40 and blocks 5, then a rerun after two of those opt in, leaves queued 42 and blocked
  // 3.
  b.queued += made;
  b.blocked_count = static_cast<std::int64_t>(blocked.size());
  b.blocked = std::move(blocked);
  b.status = SENDING;
  // Keeps the stamp of the first queueing across reruns.
  if (!b.queued_at) b.queued_at = now_text();
  save(db, scope, b, {"queued", "blocked", "blocked_count", "status", "queued_at"});
  core::audit(db, by.actor(), "broadcast.queue", "broadcast", b.id,
              {{"queued", made}, {"blocked", b.blocked_count}}, ip);
  return b;
}

Broadcast cancel_broadcast(db::Unit& db, const auth::User& by, const std::string& id,
                           std::string_view reason, const std::string& ip) {
  const auto scope = auth::scope(by);
  auto b = broadcast_or_404(db, scope, id);
  if (b.status == CANCELLED) throw core::Refusal(409, "Already cancelled.");
  // The reason is trimmed and capped at 200 characters; the per-message copy carries a prefix and
  // is capped again at MAX_SKIPPED_REASON.
  const auto why = core::first_chars(core::trim(reason), 200);
  // Only queued and opened messages are skipped; marked-sent and already skipped ones are
  // untouched. stopped is the number of rows changed.
  const auto stopped = db.exec(
      "UPDATE messages SET status = ?, skipped_reason = ? WHERE clinic_id = ? AND related_type = "
      "? AND related_id = ? AND status IN (?, ?)",
      {messaging::SKIPPED,
       core::first_chars("Broadcast cancelled: " + why, messaging::MAX_SKIPPED_REASON),
       scope.clinic_id(), BROADCAST_SLUG, b.id, messaging::QUEUED, messaging::OPENED});
  b.status = CANCELLED;
  b.cancel_reason = why;
  b.closed_at = now_text();
  save(db, scope, b, {"status", "cancel_reason", "closed_at"});
  core::audit(db, by.actor(), "broadcast.cancel", "broadcast", b.id, {{"stopped", stopped}}, ip);
  return b;
}

Broadcast close_broadcast(db::Unit& db, const auth::User& by, const std::string& id,
                          const std::string& ip) {
  const auto scope = auth::scope(by);
  auto b = broadcast_or_404(db, scope, id);
  // A draft cannot be closed; it has to be queued first.
  if (b.status != SENDING) throw core::Refusal(409, "Only a broadcast in progress can be closed.");
  const auto progress = progress_of(db, scope, b.id);
  // With 3 queued and 2 opened, the refusal reads "5 messages are still waiting".
  if (const auto n = waiting(progress); n > 0)
    throw core::Refusal(409, fmt::format("{} messages are still waiting. Send or skip them, or "
                                         "cancel the broadcast.",
                                         n));
  b.status = DONE;
  b.closed_at = now_text();
  save(db, scope, b, {"status", "closed_at"});
  core::audit(db, by.actor(), "broadcast.close", "broadcast", b.id, progress_object(progress), ip);
  return b;
}

OptedOut opt_out(db::Unit& db, const auth::User& by, const std::string& patient_id,
                 std::string_view reason, const std::string& ip) {
  const auto scope = auth::scope(by);
  auto p = patients::find_patient(db, scope, patient_id);
  if (!p) throw core::Refusal(404, "Patient not found");
  // Clears the opt-in and its stamp together; the other contact consent is left as it is.
  db::update(db, scope, patients::patients_table(), "id", p->id,
             {{"marketing_opt_in", db::val(false)}, {"marketing_opt_in_at", db::null()}});
  OptedOut out{p->id, messaging::pull_queued_marketing(db, scope, *p)};
  // The channel is trimmed and capped at 60 characters, and an empty one is recorded as "console".
  const auto via = core::first_chars(core::trim(reason), 60);
  core::audit(db, by.actor(), "patient.marketing_opt_out", "patient", p->id,
              {{"pulled", out.pulled}, {"via", via.empty() ? "console" : via}}, ip);
  return out;
}

// The total sums every status present, skipped included: queued 2, marked_sent 5 and skipped 1
// give 8.
json::object progress_object(const Progress& p) {
  json::object out;
  std::int64_t total = 0;
  for (const auto& [status, n] : p) total += n;
  out["total"] = total;
  for (const auto& [status, n] : p) out[status] = n;
  return out;
}

json::object broadcast_object(const Broadcast& b, const std::optional<Progress>& progress) {
  // A sample patient with no Hindi preference, so the first preview comes out in English with
  // {name} filled.
  patients::Patient meera;
  meera.name = "Meera";
  json::object out{{"id", b.id},
                   {"title", b.title},
                   {"body_en", b.body_en},
                   {"body_hi", b.body_hi},
                   {"preview_en", compose_for(b, meera).text},
                   {"preview_hi", std::string()},
                   {"status", b.status},
                   {"selected", static_cast<std::int64_t>(b.selected_ids.size())},
                   {"queued", b.queued},
                   {"blocked_count", b.blocked_count},
                   {"blocked", b.blocked},
                   {"created_at", b.created_at},
                   {"created_on_display", written_date(b.created_at)},
                   {"queued_at", core::json_or_null(b.queued_at)},
                   {"cancel_reason", b.cancel_reason}};
  // preview_hi stays an empty string when there is no Hindi body; otherwise the same sample
  // patient is switched to Hindi and composed again.
  if (!b.body_hi.empty()) {
    meera.lang_pref = "hi";
    out["preview_hi"] = compose_for(b, meera).text;
  }
  // Progress is included only when the caller supplies it.
  if (progress) out["progress"] = progress_object(*progress);
  return out;
}

}  // namespace vc::outreach
