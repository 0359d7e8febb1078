// Consent forms (versioned wording) and consent records (one per request to
// a patient, with the wording frozen in).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/table.h"

namespace vc::consent {

// A row of `consent_forms`. A changed wording is a new version; a version is
// never rewritten.
struct ConsentForm {
  std::string id;
  std::string clinic_id;
  std::string slug;
  std::int64_t version = 1;
  std::string title_en;
  std::string title_hi;
  std::string body_en;
  std::string body_hi;
  bool active = true;
  std::string published_at;
  std::string published_by;
};
BOOST_DESCRIBE_STRUCT(ConsentForm, (),
                      (id, clinic_id, slug, version, title_en, title_hi, body_en, body_hi, active,
                       published_at, published_by))

// A row of `consent_records`. Signing fills the agreement and clears the
// token; withdrawal fills `revoked_at`; nothing else changes a record.
struct ConsentRecord {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string form_slug;
  std::int64_t form_version = 1;
  std::string title_snapshot;
  std::string body_snapshot;
  std::string lang = "en";
  bool agreed = false;
  std::string typed_name;
  std::optional<std::string> agreed_at;
  std::string ip;
  std::string user_agent;
  std::optional<std::string> token;
  std::string appointment_id;
  std::string quotation_id;
  std::string witness_user_id;
  std::optional<std::string> revoked_at;
  std::string revoked_reason;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(ConsentRecord, (),
                      (id, clinic_id, patient_id, form_slug, form_version, title_snapshot,
                       body_snapshot, lang, agreed, typed_name, agreed_at, ip, user_agent, token,
                       appointment_id, quotation_id, witness_user_id, revoked_at, revoked_reason,
                       created_at))

const db::Table& consent_forms_table();
const db::Table& consent_records_table();

}  // namespace vc::consent
