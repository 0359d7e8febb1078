// The warranty register's table.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/table.h"

namespace vc::warranty {

// These are the stored status values. ACTIVE is the default both for Warranty::status and for the
// table's status column.
inline constexpr const char* ACTIVE = "active";
inline constexpr const char* CLAIMED = "claimed";
inline constexpr const char* VOID = "void";

// A row of `warranties`: one promise to one patient. Only decisions are
// stored as a status; expiry is worked out on reading from the IST dates.
struct Warranty {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string appointment_id;
  std::string treatment_slug;
  std::string warranty_key;
  std::string label;
  // A JSON array; the column defaults to "[]" when no value is given.
  boost::json::array tooth_numbers;
  std::string provider;
  std::string card_id;
  std::string starts_on;
  // Optional fields map to columns that are not NOT NULL, so an empty optional becomes a row with
  // no value there.
  std::optional<std::string> expires_on;
  // This can stay empty, because term_days() gives nullopt for zirconia without a tier and for an
  // unknown key.
  std::optional<std::int64_t> term_days_at_issue;
  std::optional<std::int64_t> tier_years;
  std::string status = ACTIVE;
  std::string notes;
  bool auto_created = false;
  std::optional<std::string> reviewed_at;
  std::string reviewed_by;
  std::optional<std::string> claimed_on;
  std::string claim_note;
  std::string claim_appointment_id;
  std::optional<std::string> voided_at;
  std::string voided_by;
  std::string void_reason;
  std::string created_at;
  std::string created_by;
};
// Boost.Describe reflection over these members in declaration order. A member left out of this
// list is invisible to anything that walks the described members, so add it here as well as to the
// columns.
BOOST_DESCRIBE_STRUCT(Warranty, (),
                      (id, clinic_id, patient_id, appointment_id, treatment_slug, warranty_key,
                       label, tooth_numbers, provider, card_id, starts_on, expires_on,
                       term_days_at_issue, tier_years, status, notes, auto_created, reviewed_at,
                       reviewed_by, claimed_on, claim_note, claim_appointment_id, voided_at,
                       voided_by, void_reason, created_at, created_by))

const db::Table& warranties_table();

}  // namespace vc::warranty
