// The patient's single-use reschedule link. The link travels over WhatsApp
// and may be forwarded, so the token is its only credential and what it shows
// is limited to the visit's time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/diary/tables.h"

namespace vc::diary {

inline constexpr const char* LINK_DEAD = "This link is no longer valid";

// The page the link opens: the patient URL, "/reschedule/?t=" and the token.
std::string reschedule_link(const core::Settings& settings, std::string_view token);

// The link to put in a message: only where public links are switched on and
// the visit has a token that still works.
std::optional<std::string> sendable_reschedule_link(const core::Settings& settings,
                                                    const Appointment& a);

// Gives the visit a token when it has none (stored at once) and returns it.
std::string ensure_token(db::Unit& db, const db::Scope& scope, Appointment& a);

// The visit whose link this is, while the link still works: unused, and the
// visit neither completed, cancelled nor voided.
std::optional<Appointment> find_by_token(db::Unit& db, const db::Scope& scope,
                                         std::string_view token);

// Moves the visit to `starts_at` for the patient (refusals as core::Refusal) and
// uses the link up; the caller commits. No audit row and no message.
Appointment reschedule(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                       std::string_view token, core::DateTime starts_at);

}  // namespace vc::diary
