// Staff working the booking requests patients leave through the portal. A
// request becomes an appointment only through the diary's own checks.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/portal/tables.h"

namespace vc::portal {

inline constexpr std::size_t MAX_LISTED_REQUESTS = 100;
inline constexpr std::size_t MAX_DECLINE_REASON = 300;

struct RequestList {
  boost::json::array items;  // request objects with their patient
  std::int64_t pending = 0;  // the clinic's pending requests, whatever the filter
};
// The clinic's requests with that status (every status when empty) whose
// patient exists, earliest wanted time first.
RequestList list_requests(db::Unit& db, const db::Scope& scope, const std::string& status);

boost::json::object request_object(const BookingRequest& r);

struct AcceptIn {
  std::string starts_at;  // ISO 8601, IST wall clock; overrides the requested time when given
  std::int64_t duration_min = 30;
  std::string treatment_slug;
};

struct Accepted {
  std::string appointment_id;
  std::string confirmation_message_id;  // empty when nothing was queued
};

// Books the request through the diary's opening-hours and chair checks,
// queues the confirmation and stages everything; the caller commits once.
Accepted accept(db::Unit& db, const auth::User& by, const core::Settings& settings,
                BookingRequest& request, const AcceptIn& in, const std::string& ip);

void decline(db::Unit& db, const auth::User& by, BookingRequest& request, std::string_view reason,
             const std::string& ip);

}  // namespace vc::portal
