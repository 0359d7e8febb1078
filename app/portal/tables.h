// The patient portal's tables: personal links and the booking requests
// patients leave through them. Stamps are UTC; requested times IST wall clock.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::portal {

// A request starts pending; staff move it to accepted or declined, and the patient may move it to
// withdrawn.
inline constexpr const char* REQ_PENDING = "pending";
inline constexpr const char* REQ_WITHDRAWN = "withdrawn";
inline constexpr const char* REQ_ACCEPTED = "accepted";
inline constexpr const char* REQ_DECLINED = "declined";

// One personal link. It answers only while unrevoked and before expires_at; the revoke fields
// record who closed it and why.
struct PortalToken {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string token;
  std::string issued_at;
  std::string issued_by;
  std::string expires_at;
  std::optional<std::string> revoked_at;
  std::string revoked_by;
  std::string revoke_reason;
  // The viewing fields the staff link-status route reads back: how often the link was opened, and
  // when and from which address it was last seen.
  std::int64_t view_count = 0;
  std::optional<std::string> first_seen_at;
  std::optional<std::string> last_seen_at;
  std::string last_seen_ip;
};
// describe_record builds the table's record from this member list, so a field added to the struct
// belongs here and in the column list too.
BOOST_DESCRIBE_STRUCT(PortalToken, (),
                      (id, clinic_id, patient_id, token, issued_at, issued_by, expires_at,
                       revoked_at, revoked_by, revoke_reason, view_count, first_seen_at,
                       last_seen_at, last_seen_ip))

struct BookingRequest {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string requested_for;
  std::optional<std::string> alternate_for;
  std::string treatment_slug;
  std::string note;
  // Starts pending, matching the column default in tables.cpp.
  std::string status = REQ_PENDING;
  std::optional<std::string> handled_at;
  std::string handled_by;
  std::string decline_reason;
  std::string appointment_id;
  std::string created_at;
  std::string created_via = "portal";
};
// Same rule as PortalToken: this list, the struct and the column list must name the same fields.
BOOST_DESCRIBE_STRUCT(BookingRequest, (),
                      (id, clinic_id, patient_id, requested_for, alternate_for, treatment_slug,
                       note, status, handled_at, handled_by, decline_reason, appointment_id,
                       created_at, created_via))

const db::Table& portal_tokens_table();
const db::Table& booking_requests_table();

}  // namespace vc::portal
