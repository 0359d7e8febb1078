/*
 * Implements the patient's single-use reschedule link as a token stored on the appointment row.
 * ensure_token creates and stores a token. sendable_reschedule_link and find_by_token both gate on
 * usable(), so a link stops working once it is used or once its visit is completed, cancelled or
 * voided. reschedule repeats booking's hour, horizon and chair checks for the new time, keeps the
 * visit's own chair when it can, writes the move and spends the token; the caller commits.
 */
#include "app/diary/reschedule.h"

#include <algorithm>

#include "app/core/ids.h"
#include "app/core/record.h"
#include "app/diary/diary.h"
#include "app/messaging/outbox.h"

namespace vc::diary {

namespace {

bool usable(const Appointment& a) {
  return a.reschedule_token && !a.reschedule_token->empty() && !a.reschedule_token_used_at &&
         a.status != COMPLETED && a.status != CANCELLED && a.status != VOIDED;
}

// Tokens are letters and digits only; anything else cannot be one.
bool well_formed(std::string_view token) {
  // Checking the shape before any query means a malformed token of any length never reaches the
  // database lookup.
  return !token.empty() && token.size() <= 64 &&
         std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c); });
}

}  // namespace

std::string reschedule_link(const core::Settings& settings, std::string_view token) {
  return settings.patient_url() + "/reschedule/?t=" + std::string(token);
}

std::optional<std::string> sendable_reschedule_link(const core::Settings& settings,
                                                    const Appointment& a) {
  if (!settings.public_links_enabled || !usable(a)) return std::nullopt;
  return reschedule_link(settings, *a.reschedule_token);
}

std::string ensure_token(db::Unit& db, const db::Scope& scope, Appointment& a) {
  // An existing token is reused, so a link already sent keeps working; only a missing or empty
  // token is replaced and written through the caller's unit.
  if (a.reschedule_token && !a.reschedule_token->empty()) return *a.reschedule_token;
  a.reschedule_token = core::new_token();
  db::update(db, scope, appointments_table(), "id", a.id,
             {{"reschedule_token", *a.reschedule_token}});
  return *a.reschedule_token;
}

std::optional<Appointment> find_by_token(db::Unit& db, const db::Scope& scope,
                                         std::string_view token) {
  if (!well_formed(token)) return std::nullopt;
  const auto row =
      db::select_one(db, scope, appointments_table(), "reschedule_token = ?", {std::string(token)});
  if (!row) return std::nullopt;
  auto a = db::from_row<Appointment>(*row);
  if (!usable(a)) return std::nullopt;
  return a;
}

Appointment reschedule(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                       std::string_view token, core::DateTime starts_at) {
  auto a = find_by_token(db, scope, token);
  if (!a) throw core::Refusal(404, LINK_DEAD);
  // Unlike within_horizon, which allows back-dating, a patient may only move a visit forward.
  if (starts_at < core::now_ist()) throw core::Refusal(422, "Please choose a future time");
  const auto length = a->length_min();
  within_hours(settings, starts_at, length);
  within_horizon(starts_at);

  const std::int64_t n = chair_count(settings);
  // The visit excludes itself, so its current slot never clashes with its new one.
  const auto taken = occupied_chairs(db, scope, {starts_at, length, a->id, false}, n);
  const auto stored = chair_of(db, scope, a->id);
  // Its own chair first (a chair since removed counts as the last one), then any.
  const auto chair = free_chair(taken, n, std::clamp<std::int64_t>(stored, 1, n), true);
  if (!chair) throw core::Refusal(409, "That slot has just been taken. Please pick another.");
  if (*chair != stored) set_chair(db, scope, a->id, *chair);

  // Any open status returns to SCHEDULED, and the previous start is kept in rescheduled_from.
  a->rescheduled_from = a->starts_at;
  a->starts_at = core::iso_datetime(starts_at);
  a->status = SCHEDULED;
  // Setting this makes usable() false, so a second use of the link finds nothing and gets 404.
  a->reschedule_token_used_at = core::iso_datetime(core::utcnow());
  db::update(db, scope, appointments_table(), "id", a->id,
             {{"rescheduled_from", a->rescheduled_from},
              {"starts_at", a->starts_at},
              {"status", a->status},
              {"reschedule_token_used_at", *a->reschedule_token_used_at}});
  // Queued messages are withdrawn only when the time really changed; a move to the same start
  // still spends the token.
  if (a->starts_at != a->rescheduled_from)
    messaging::withdraw_visit_messages(db, scope, a->id, messaging::VISIT_MOVED);
  return *a;
}

}  // namespace vc::diary
