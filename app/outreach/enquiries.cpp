/*
 * Screens submissions from the public enquiry form, stores the ones that pass, and lets staff
 * list, restatus and promote them. A submission goes through admit_enquiry first. Its cheap shape
 * checks run before any throttle allowance is spent. Only after that does record_enquiry normalise
 * the fields and stage a row with status NEW, and neither function commits. Staff read pages
 * through list_enquiries, change status with set_enquiry_status, or link the enquirer to a patient
 * with promote_enquiry; the last two look the row up within the caller's scope and stage an audit
 * entry. enquiry_object shapes a row for JSON answers.
 */
#include "app/outreach/enquiries.h"

#include <algorithm>

#include "app/auth/throttle.h"
#include "app/core/audit.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/messaging/wa_link.h"
#include "app/money/bill_documents.h"
#include "app/outreach/contacts.h"
#include "app/patients/register.h"

namespace vc::outreach {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.enquiries"); }

std::string now_text() { return core::iso_datetime(core::utcnow()); }

// Logs can tell numbers apart without holding them whole: "919876543210" gives "3210", and a short
// input such as "123" is returned unchanged.
std::string last_four(std::string_view digits) {
  return std::string(digits.size() > 4 ? digits.substr(digits.size() - 4) : digits);
}

std::string trimmed(std::string_view s, std::size_t max) {
  return core::first_chars(core::trim(s), max);
}

// Looks the row up within the given scope and turns absence into a 404 Refusal, so callers can use
// the result without checking it.
Enquiry enquiry_or_404(db::Unit& db, const db::Scope& scope, const std::string& id) {
  auto found = db::find<Enquiry>(db, scope, enquiries_table(), id);
  if (!found) throw core::Refusal(404, "No such enquiry.");
  return std::move(*found);
}

}  // namespace

// Joins the secret and the address with '|' and keeps the first 32 hex characters of the SHA-256.
// That is 128 bits. The same secret and address always give the same digest, which is what lets
// equal digests mark a shared source.
std::string ip_digest(std::string_view secret, std::string_view ip) {
  if (ip.empty()) return {};
  std::string keyed(secret);
  keyed += '|';
  keyed += ip;
  return money::sha256_hex(keyed).substr(0, 32);
}

// Trims and lowercases before matching, so "  Morning " becomes "morning", while an unknown word
// such as "night" gives "". A blank input also gives "" because BANDS lists the empty string.
std::string preferred_band(std::string_view preferred) {
  auto band = core::ascii_lower(core::trim(preferred));
  return std::find(BANDS.begin(), BANDS.end(), band) != BANDS.end() ? band : std::string();
}

bool admit_enquiry(const EnquiryForm& form, const std::string& ip, std::string_view secret) {
  // Only the first 8 characters of the digest go to the logs, which is enough to correlate drops
  // from one source. With no address the digest is empty.
  const auto digest = ip_digest(secret, ip).substr(0, 8);
  const auto phone = core::digits_of(form.phone);
  if (!core::trim(form.website).empty()) {
    logger()->info("enquiry: honeypot hit from {}", digest);
    return false;
  }
  if (!form.consent) {
    logger()->info("enquiry: dropped without consent from {}", digest);
    return false;
  }
  // The phone is counted in digits only: "+91 98765 43210" has 12 digits and passes, while "98765"
  // has 5 and is dropped. The name is measured after trimming, so "  A " fails.
  if (core::utf8_length(core::trim(form.name)) < 2 || phone.size() < 10 || phone.size() > 13) {
    logger()->info("enquiry: dropped as incomplete from {}", digest);
    return false;
  }
  // Asked in this order and stopping at the first refusal, so a caller refused
  // for their address uses up nothing of the phone's or the clinic's allowance.
  const char* refused = nullptr;
  // Requests without an address are counted under the single key "unknown", so all of them draw on
  // one allowance.
  if (!auth::enquiry_ip_limit.allow(ip.empty() ? "unknown" : ip))
    refused = "address";
  else if (!auth::enquiry_phone_limit.allow(phone))
    refused = "phone";
  else if (!auth::enquiry_global_limit.allow("all"))
    refused = "daily";
  // The warning names only the first limit that refused.
  if (refused) {
    logger()->warn("enquiry: {} limit reached from {} for phone ending {}", refused, digest,
                   last_four(phone));
    return false;
  }
  return true;
}

Enquiry record_enquiry(db::Unit& db, const db::Scope& scope, const EnquiryForm& form,
                       const std::string& ip, std::string_view secret,
                       std::string_view user_agent) {
  // Each text field is trimmed and cut to its MAX_ length, so over-long input is shortened here
  // rather than refused.
  Enquiry e;
  e.name = trimmed(form.name, MAX_NAME);
  e.phone = core::digits_of(form.phone);
  // Any lang that starts with "hi" after trimming and lowercasing, such as "HI-IN", is stored as
  // "hi". Everything else, empty included, becomes "en".
  e.lang = core::ascii_lower(core::trim(form.lang)).starts_with("hi") ? "hi" : "en";
  e.treatment_slug = trimmed(form.treatment, MAX_TREATMENT);
  e.preferred_band = preferred_band(form.preferred);
  e.message = trimmed(form.message, MAX_MESSAGE);
  e.page = trimmed(form.page, MAX_PAGE);
  e.consent_at = now_text();
  e.status = NEW;
  // created_at copies consent_at, so both carry one instant.
  e.created_at = *e.consent_at;
  // The full 32-character digest is stored, unlike the 8 characters written to logs.
  e.ip_hash = ip_digest(secret, ip);
  e.user_agent = core::first_chars(core::clean_text(user_agent), MAX_USER_AGENT);
  db::insert(db, scope, enquiries_table(), e);
  logger()->info("enquiry {} received (band '{}', treatment '{}')", e.id, e.preferred_band,
                 e.treatment_slug);
  return e;
}

EnquiryPage list_enquiries(db::Unit& db, const db::Scope& scope, std::string_view status,
                           std::int64_t limit) {
  EnquiryPage page;
  std::string where;
  db::Params params;
  // An empty status leaves the where clause empty, which selects every status.
  if (!status.empty()) {
    where = "status = ?";
    params.emplace_back(std::string(status));
  }
  page.items = db::from_rows<Enquiry>(
      db::select(db, scope, enquiries_table(), where, params,
                 "ORDER BY created_at DESC, id DESC LIMIT " + std::to_string(limit)));
  // Seeding every known status with 0 makes each one appear in counts even with no rows. A status
  // outside the list that exists in the table would still be added by the query below.
  for (auto s : ENQUIRY_STATUSES) page.counts[std::string(s)] = 0;
  // This count ignores the status filter and the limit, so counts cover all the clinic's enquiries
  // while items may be a filtered, shortened slice.
  for (const auto& row :
       db.query("SELECT status, count(*) AS n FROM enquiries WHERE clinic_id = ? GROUP BY status",
                {scope.clinic_id()}))
    page.counts[row.str("status")] = row.i64("n");
  return page;
}

Enquiry set_enquiry_status(db::Unit& db, const auth::User& by, const std::string& id,
                           std::string_view status, std::string_view note, const std::string& ip) {
  if (std::find(ENQUIRY_STATUSES.begin(), ENQUIRY_STATUSES.end(), status) == ENQUIRY_STATUSES.end())
    throw core::Refusal(422, "Unknown status.");
  const auto scope = auth::scope(by);
  auto e = enquiry_or_404(db, scope, id);
  e.status = std::string(status);
  // The note always overwrites staff_note, so a call with an empty note clears any earlier one.
  e.staff_note = trimmed(note, MAX_STAFF_NOTE);
  // handled_at and handled_by change on every call, even when the status stays the same.
  e.handled_at = now_text();
  e.handled_by = by.id;
  db::update(db, scope, enquiries_table(), "id", e.id,
             db::values_of(e, {"status", "staff_note", "handled_at", "handled_by"}));
  // The audit action is built from the status, for example "enquiry.closed".
  core::audit(db, by.actor(), "enquiry." + e.status, "enquiry", e.id, {}, ip);
  return e;
}

Promoted promote_enquiry(db::Unit& db, const auth::User& by, const std::string& id,
                         const std::string& ip) {
  const auto scope = auth::scope(by);
  auto e = enquiry_or_404(db, scope, id);
  // Read inside the write unit: a second member of staff promoting the same
  // enquiry waits for the first and then finds it linked.
  if (!e.patient_id.empty()) throw core::Refusal(409, "Already added as a patient.");
  if (e.status == SPAM) throw core::Refusal(409, "This enquiry is marked as spam.");

  // The register keeps ten-digit mobiles, so "+91 98765 43210" must find the
  // patient stored as 9876543210 rather than make a second one.
  const auto mobile = patients::clean_phone(e.phone);
  // When clean_phone yields nothing or an empty string, the enquiry's stored digits are used
  // unchanged for both the search and a new patient.
  const auto phone = mobile && !mobile->empty() ? *mobile : e.phone;
  Promoted out;
  // Only active patients match. A deactivated patient with the same phone is passed over, and a
  // new patient is created instead.
  if (auto same = db::select_one(db, scope, patients::patients_table(), "phone = ? AND active = ?",
                                 {phone, db::val(true)})) {
    out.patient_id = same->str("id");
  } else {
    // A patient made from an enquiry starts with marketing_opt_in false.
    auto p = new_patient(db, scope,
                         {.name = e.name,
                          .phone = phone,
                          .lang = e.lang,
                          .source = WEBSITE_SOURCE,
                          .marketing_opt_in = false,
                          .created_by = by.id});
    out.patient_id = p.id;
    out.created = true;
  }
  e.patient_id = out.patient_id;
  // The status becomes CONTACTED whatever it was before, CLOSED included; only SPAM was refused
  // above.
  e.status = CONTACTED;
  e.handled_at = now_text();
  e.handled_by = by.id;
  db::update(db, scope, enquiries_table(), "id", e.id,
             db::values_of(e, {"patient_id", "status", "handled_at", "handled_by"}));
  core::audit(db, by.actor(), "enquiry.promoted", "enquiry", e.id,
              {{"patient_created", out.created}}, ip);
  out.enquiry = std::move(e);
  return out;
}

// A missing handled_at is sent as "". wa_link is built only for exactly ten digits: 9876543210
// gives WA_HOST + "/919876543210", while a stored "919876543210" gives "".
json::object enquiry_object(const Enquiry& e) {
  return {{"id", e.id},
          {"name", e.name},
          {"phone", e.phone},
          {"lang", e.lang},
          {"treatment_slug", e.treatment_slug},
          {"preferred_band", e.preferred_band},
          {"message", e.message},
          {"page", e.page},
          {"status", e.status},
          {"created_at", e.created_at},
          {"handled_at", e.handled_at.value_or("")},
          {"handled_by", e.handled_by},
          {"staff_note", e.staff_note},
          {"patient_id", e.patient_id},
          {"wa_link", e.phone.size() == 10 ? std::string(messaging::WA_HOST) + "/91" + e.phone
                                           : std::string()}};
}

}  // namespace vc::outreach
