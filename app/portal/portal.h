// The patient portal: a personal link staff issue, the read-only view of the
// patient's own record it opens, and the booking requests asked through it.
// The link is the only credential, so every request re-checks everything.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/patients/tables.h"
#include "app/portal/tables.h"

namespace vc::portal {

inline constexpr std::size_t TOKEN_LEN = 48;
inline constexpr std::int64_t DEFAULT_DAYS = 90;
inline constexpr std::int64_t MAX_LINK_DAYS = 365;
inline constexpr int MAX_AHEAD_DAYS = 90;
inline constexpr std::int64_t MAX_OPEN_REQUESTS = 3;
inline constexpr std::size_t MAX_NOTE = 300;
inline constexpr std::size_t MAX_TREATMENT = 60;
inline constexpr const char* REPLACED = "Replaced by a new link";

// "{patient_url}/portal/?t={token}"
std::string portal_url(const core::Settings& settings, std::string_view token);

// The one answer for a revoked, expired or never-issued link, or a patient
// who is gone, inactive or anonymised.
std::string link_dead(const core::Settings& settings);

// The patient's live link with the latest issue time.
std::optional<PortalToken> live_link(db::Unit& db, const db::Scope& scope,
                                     const std::string& patient_id);

struct IssuedLink {
  PortalToken link;
  std::string url;
  std::string wa_link;  // empty without ten phone digits or consent to contact
};
// Revokes every unrevoked link of the patient and stages a new one.
IssuedLink issue_link(db::Unit& db, const auth::User& by, const core::Settings& settings,
                      const patients::Patient& patient, std::int64_t days, const std::string& ip);

// Revokes every unrevoked link of the patient, live or expired; 404 when none.
std::int64_t revoke_links(db::Unit& db, const auth::User& by, const std::string& patient_id,
                          std::string_view reason, const std::string& ip);

// `unknown` is a token never issued (it counts against the caller's address).
struct Resolved {
  bool live = false;
  bool unknown = false;
  PortalToken link{};
  patients::Patient patient{};
};
Resolved resolve(db::Unit& db, const db::Scope& scope, std::string_view token);

void count_view(db::Unit& db, const db::Scope& scope, PortalToken& link, const std::string& ip);

// The view, field by field: nothing else of the record is ever part of it.
boost::json::object view(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                         const PortalToken& link, const patients::Patient& patient);

struct RequestIn {
  core::DateTime requested_for;
  std::optional<core::DateTime> alternate_for;
  std::string treatment_slug;
  std::string note;
  std::optional<std::int64_t> age_years;
};
// Checks the patient's request against the clinic's rules and stages it.
BookingRequest ask(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                   const patients::Patient& patient, const RequestIn& in);

// The patient takes back one of their own pending requests; 404 otherwise.
void withdraw(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
              const std::string& request_id);

// "Tue, 5 Aug, 11 AM": a date and time as messages write them.
std::string when_text(core::DateTime t);

}  // namespace vc::portal
