// Outreach: website enquiries, imported contacts and broadcasts.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/table.h"

namespace vc::outreach {

// Enquiry statuses.
inline constexpr const char* NEW = "new";
inline constexpr const char* CONTACTED = "contacted";
inline constexpr const char* CLOSED = "closed";
inline constexpr const char* SPAM = "spam";

// A row of `enquiries`: what the website's form sent, kept apart from the
// register until staff decide.
struct Enquiry {
  std::string id;
  std::string clinic_id;
  std::string name;
  std::string phone;
  std::string lang = "en";
  std::string treatment_slug;
  std::string preferred_band;
  std::string message;
  std::string page;
  // Optional, so a row can hold no consent time at all, which is distinct from an empty string.
  std::optional<std::string> consent_at;
  // Defaults to NEW, one of the four enquiry status strings declared above.
  std::string status = NEW;
  std::optional<std::string> handled_at;
  std::string handled_by;
  std::string staff_note;
  std::string patient_id;
  std::string created_at;
  std::string ip_hash;
  std::string user_agent;
};
// Lists the members for Boost.Describe, so code that walks the description sees them by name; a
// member left out of this list is invisible to that code.
BOOST_DESCRIBE_STRUCT(Enquiry, (),
                      (id, clinic_id, name, phone, lang, treatment_slug, preferred_band, message,
                       page, consent_at, status, handled_at, handled_by, staff_note, patient_id,
                       created_at, ip_hash, user_agent))

// A row of `contact_imports`: one pasted batch and the owner's attestation.
struct ContactImport {
  std::string id;
  std::string clinic_id;
  std::string basis;
  std::string source_note;
  std::string attested_by;
  std::string attested_at;
  // Four per-batch tallies, each starting at zero and kept as 64-bit integers.
  std::int64_t submitted = 0;
  std::int64_t created = 0;
  std::int64_t matched_existing = 0;
  std::int64_t rejected = 0;
  // Kept as a raw JSON array, so each entry's shape is not fixed by this struct.
  boost::json::array rejects;
  std::vector<std::string> patient_ids;
  std::string created_at;
};
// Member list for Boost.Describe; it must be updated whenever a field of ContactImport is added or
// renamed.
BOOST_DESCRIBE_STRUCT(ContactImport, (),
                      (id, clinic_id, basis, source_note, attested_by, attested_at, submitted,
                       created, matched_existing, rejected, rejects, patient_ids, created_at))

// Broadcast statuses.
inline constexpr const char* DRAFT = "draft";
inline constexpr const char* SENDING = "sending";
inline constexpr const char* DONE = "done";
inline constexpr const char* CANCELLED = "cancelled";

// A row of `broadcasts`: one promotional message for many patients.
struct Broadcast {
  std::string id;
  std::string clinic_id;
  std::string title;
  std::string body_en;
  std::string body_hi;
  // A new Broadcast starts as DRAFT, one of the four broadcast status strings above.
  std::string status = DRAFT;
  std::vector<std::string> selected_ids;
  boost::json::array blocked;
  std::int64_t queued = 0;
  std::int64_t blocked_count = 0;
  std::string created_by;
  std::string created_at;
  // Both timestamps are optional, so an unset time is told apart from an empty string.
  std::optional<std::string> queued_at;
  std::optional<std::string> closed_at;
  std::string cancel_reason;
};
// Member list for Boost.Describe, in declaration order; fields missing here are not seen by code
// that walks the description.
BOOST_DESCRIBE_STRUCT(Broadcast, (),
                      (id, clinic_id, title, body_en, body_hi, status, selected_ids, blocked,
                       queued, blocked_count, created_by, created_at, queued_at, closed_at,
                       cancel_reason))

const db::Table& enquiries_table();
// Each accessor returns a const reference, so the table object it names lives beyond the call.
const db::Table& contact_imports_table();
const db::Table& broadcasts_table();

}  // namespace vc::outreach
