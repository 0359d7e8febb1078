// People who reach the register from outside the desk: promoted enquiries and
// imported contacts.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/core/store.h"
#include "app/outreach/tables.h"
#include "app/patients/tables.h"

namespace vc::outreach {

inline constexpr const char* WEBSITE_SOURCE = "website";
inline constexpr const char* IMPORTED_SOURCE = "imported";

struct Newcomer {
  std::string name;
  std::string phone;
  std::string lang = "en";
  std::string source;
  bool marketing_opt_in = false;
  std::string created_by;
};

// Stages a new patient who agreed to be contacted, stamped as the register
// stamps one (first seen now, anniversary today); the caller audits and
// commits.
patients::Patient new_patient(db::Unit& db, const db::Scope& scope, const Newcomer& who);

inline constexpr std::size_t MAX_IMPORT_ROWS = 1000;
inline constexpr std::size_t MAX_KEPT_REJECTS = 200;
inline constexpr std::size_t MAX_CONTACT_NAME = 120;
inline constexpr std::size_t MAX_SOURCE_NOTE = 200;

inline constexpr const char* ATTESTATION =
    "I confirm these contacts are past patients or enquirers of this clinic who gave their "
    "number to the clinic, and that they agreed to hear from us. Every message sent to them will "
    "carry a way to opt out.";

inline constexpr const char* NOT_ATTESTED =
    "Confirm the basis for contacting these people before importing. Without it there is no "
    "lawful ground to send them offers.";
inline constexpr const char* NO_CONTACTS =
    "No usable contacts found. Each line needs a 10-digit Indian mobile number, with the name "
    "beside it.";
inline constexpr const char* NO_MOBILE_ALONE = "No usable mobile number on this line.";
inline constexpr const char* NO_MOBILE_AMONG = "No 10-digit Indian mobile number on this line.";
inline constexpr const char* SAME_NUMBER_TWICE = "Same number twice in this paste.";
inline constexpr const char* ERASED_RECORD = "This record was erased under a DPDP request.";

// The ten-digit Indian mobile number written in `text` (a leading 91 on
// twelve digits dropped), if it is one.
std::optional<std::string> mobile_of(std::string_view text);

struct Contact {
  int line = 0;
  std::string phone;
  std::string name;  // empty when the line had none
};
struct ContactRefusal {
  int line = 0;
  std::string text;
  std::string reason;
};
struct Paste {
  std::vector<Contact> contacts;
  std::vector<ContactRefusal> refusals;
  int lines = 0;  // non-empty lines read
};

// Reads a pasted list: one contact a line, its pieces split at commas, tabs,
// semicolons and runs of two or more blanks; the name may stand before or
// after the number.
Paste parse_contacts(std::string_view text);

struct ImportRequest {
  std::string text;
  bool attested = false;
  std::string source_note;
  std::string lang_pref = "en";
};

// Imports a paste for the owner's clinic: new numbers become opted-in
// patients, numbers the register has opt their patient in. Refuses without
// the attestation (422), an empty paste (422) and an oversized one (413).
// Stages the batch and its audit row; the caller commits.
ContactImport import_contacts(db::Unit& db, const auth::User& by, const ImportRequest& in,
                              const std::string& ip = "");

// The written date of a machine timestamp, on the clinic's (IST) calendar.
std::string written_date(const std::optional<std::string>& utc_timestamp);

boost::json::object batch_object(const ContactImport& batch);

}  // namespace vc::outreach
