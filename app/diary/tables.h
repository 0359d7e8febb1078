// The appointment diary's tables and records.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/clock.h"
#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::diary {

inline constexpr const char* SCHEDULED = "scheduled";
inline constexpr const char* COMPLETED = "completed";
inline constexpr const char* NO_SHOW = "no_show";
inline constexpr const char* CANCELLED = "cancelled";
inline constexpr const char* VOIDED = "voided";

inline constexpr std::array<std::string_view, 4> OPEN_STATUSES = {"scheduled", "confirmed",
                                                                  "arrived", "in_chair"};
inline constexpr std::array<std::string_view, 7> VALID_STATUSES = {
    "scheduled", "confirmed", "arrived", "in_chair", "completed", "no_show", "cancelled"};

using core::MAX_BACKDATE_DAYS;
// How far ahead a visit may be booked (five years of 365 days): a date beyond
// it is a typing slip, not a plan.
inline constexpr int MAX_AHEAD_DAYS = 1825;
// The widest span one diary listing covers.
inline constexpr int MAX_LIST_DAYS = 366;
// Wherever a length is needed, an absent or zero one counts as this.
inline constexpr std::int64_t DEFAULT_DURATION_MIN = 30;

bool is_open_status(std::string_view status);
bool is_valid_status(std::string_view status);

// A row of `appointments`. `starts_at` is IST wall-clock; `created_at`,
// `completed_at` (except for a back-dated visit, where it is the start) and
// `reschedule_token_used_at` are UTC.
struct Appointment {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string dentist_id;
  std::string starts_at;
  std::int64_t duration_min = DEFAULT_DURATION_MIN;
  std::string treatment_slug;
  std::string status = SCHEDULED;
  std::string notes;
  std::optional<std::string> reschedule_token;
  std::optional<std::string> reschedule_token_used_at;
  std::string rescheduled_from;
  std::string cancelled_reason;
  std::string created_by;
  std::string created_at;
  std::optional<std::string> completed_at;

  std::int64_t length_min() const { return duration_min > 0 ? duration_min : DEFAULT_DURATION_MIN; }
};
BOOST_DESCRIBE_STRUCT(Appointment, (),
                      (id, clinic_id, patient_id, dentist_id, starts_at, duration_min,
                       treatment_slug, status, notes, reschedule_token, reschedule_token_used_at,
                       rescheduled_from, cancelled_reason, created_by, created_at, completed_at))

const db::Table& appointments_table();
// Which chair an appointment is in; no row means chair 1. A table of its own
// so that existing databases gain chairs by table creation alone.
const db::Table& appointment_chairs_table();

std::optional<Appointment> find_appointment(db::Unit& db, const db::Scope& scope,
                                            const std::string& id);

}  // namespace vc::diary
