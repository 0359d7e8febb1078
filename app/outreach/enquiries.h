// Website enquiries: the public form's quarantine. Nothing the form sends
// becomes a patient until a member of staff promotes it.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/core/store.h"
#include "app/outreach/tables.h"

namespace vc::outreach {

// The one answer of the public route, whatever happened to the enquiry.
inline constexpr const char* ACCEPTED =
    "Thank you — we have your details. To confirm an appointment, message us on WhatsApp.";

inline constexpr std::array<std::string_view, 5> BANDS = {"", "morning", "afternoon", "evening",
                                                          "urgent"};
inline constexpr std::array<std::string_view, 4> ENQUIRY_STATUSES = {NEW, CONTACTED, CLOSED, SPAM};

inline constexpr std::size_t MAX_NAME = 80;
inline constexpr std::size_t MAX_TREATMENT = 60;
inline constexpr std::size_t MAX_MESSAGE = 600;
inline constexpr std::size_t MAX_PAGE = 120;
inline constexpr std::size_t MAX_USER_AGENT = 200;
inline constexpr std::size_t MAX_STAFF_NOTE = 300;

// What the website's form sent, as validated.
struct EnquiryForm {
  std::string name, phone, treatment, preferred, message, lang, page, website;
  bool consent = false;
};

// A digest of the sender's address that shows whether two enquiries came from
// one source, keyed by the installation's secret so a list of candidate
// addresses cannot be checked against it. Empty without an address.
std::string ip_digest(std::string_view secret, std::string_view ip);

// The band a `preferred` value names, or empty.
std::string preferred_band(std::string_view preferred);

// Steps before anything is stored: the hidden field, consent, name and phone,
// then the limits per address, per phone and for the installation (each
// counted only when asked and allowing). Logs why an enquiry is dropped,
// never the name or whole phone. True when it should be stored.
bool admit_enquiry(const EnquiryForm& form, const std::string& ip, std::string_view secret);

// Stages the enquiry, status "new"; the caller commits.
Enquiry record_enquiry(db::Unit& db, const db::Scope& scope, const EnquiryForm& form,
                       const std::string& ip, std::string_view secret, std::string_view user_agent);

struct EnquiryPage {
  std::vector<Enquiry> items;
  std::map<std::string, std::int64_t> counts;  // every status, 0 when none
};
// The clinic's enquiries of `status` (every status when empty), newest first.
EnquiryPage list_enquiries(db::Unit& db, const db::Scope& scope, std::string_view status,
                           std::int64_t limit);

// Staff moved the enquiry; refuses an unknown status (422) before looking it
// up (404). Stages its audit row.
Enquiry set_enquiry_status(db::Unit& db, const auth::User& by, const std::string& id,
                           std::string_view status, std::string_view note,
                           const std::string& ip = "");

struct Promoted {
  std::string patient_id;
  bool created = false;
  Enquiry enquiry;
};
// Turns the enquiry into a patient, or links the active patient who has its
// number. Refuses a spam enquiry and one already linked (409).
Promoted promote_enquiry(db::Unit& db, const auth::User& by, const std::string& id,
                         const std::string& ip = "");

boost::json::object enquiry_object(const Enquiry& e);

}  // namespace vc::outreach
