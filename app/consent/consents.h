// Requesting a consent, the patient's single-use signing link, withdrawal.
// The wording is frozen into the record at the request, so a signed record
// always reads as the patient saw it.
#pragma once

#include "app/core/errors.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/consent/tables.h"
#include "app/core/store.h"
#include "app/patients/tables.h"

namespace vc::consent {

inline constexpr const char* LINK_DEAD = "This link is no longer valid";
inline constexpr const char* RECORD_NOT_FOUND = "Consent record not found";
inline constexpr std::size_t MAX_TYPED_NAME = 120;
inline constexpr std::size_t MAX_USER_AGENT = 200;
inline constexpr std::size_t MAX_REVOKED_REASON = 200;

// Inserts each shipped (slug, version) the installation's clinic lacks.
void seed_forms(db::Unit& db);

std::vector<ConsentForm> active_forms(db::Unit& db, const db::Scope& scope);
std::optional<ConsentForm> latest_form(db::Unit& db, const db::Scope& scope,
                                       const std::string& slug);

// The page the link opens: the patient URL, "/consent/?t=" and the token.
std::string sign_url(const std::string& patient_url, const std::string& token);

ConsentRecord request_consent(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                              const std::string& form_slug, const std::string& appointment_id,
                              const std::string& quotation_id);

// The record awaiting signature behind that token: not signed, not withdrawn.
std::optional<ConsentRecord> awaiting_signature(db::Unit& db, const db::Scope& scope,
                                                std::string_view token);

struct Signature {
  bool agreed = false;
  std::string typed_name;
  std::string ip;
  std::string user_agent;
};
// Signs once: the token is cleared in the same statement that records the
// agreement, so a second signature on the link finds nothing.
ConsentRecord sign(db::Unit& db, const db::Scope& scope, std::string_view token,
                   const Signature& signature);

ConsentRecord revoke(db::Unit& db, const db::Scope& scope, ConsentRecord record,
                     const std::string& reason);

}  // namespace vc::consent
