/*
 * Manages consent forms and the consent records made from them. It seeds the shipped catalogue
 * into the installation's clinic, finds the newest active version of a form, and freezes that
 * wording into a new record with a fresh token. It then accepts the patient's signature through
 * that token, and handles withdrawal. A record moves through request_consent, then
 * awaiting_signature and sign while its token is set, then optionally revoke. Signing clears the
 * token in a conditional update, so awaiting_signature stops finding the record after that.
 * Queries are filtered by a db::Scope, or by its clinic_id in sign's raw update, so a record is
 * looked up only within one clinic's data.
 */
#include "app/consent/consents.h"

#include <algorithm>
#include <cctype>

#include "app/consent/form_catalogue.h"
#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/core/record.h"
#include "app/core/settings.h"
#include "app/core/text.h"

namespace vc::consent {

namespace {

// Tokens are letters and digits only; anything else cannot be one.
bool well_formed(std::string_view token) {
  // Empty input and anything over 64 characters is rejected before the database is touched. Each
  // byte is cast to unsigned char so that bytes above 127 reach std::isalnum as valid non-negative
  // values.
  return !token.empty() && token.size() <= 64 &&
         std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c); });
}

bool awaiting(const ConsentRecord& r) {
  // A record is awaiting when its token is present and non-empty, it is not yet agreed, and it is
  // not withdrawn. Since sign clears the token, a signed record fails the token test as well as
  // the agreed test.
  return r.token && !r.token->empty() && !r.agreed && !r.revoked_at;
}

}  // namespace

// Runs in the installation scope and skips any catalogue entry whose slug and version are already
// stored. Calling it again inserts nothing new and never overwrites stored wording, so changed
// text lands only under a new version.
void seed_forms(db::Unit& db) {
  const auto scope = db::Scope::installation();
  // The clinic phone from settings is baked into the data-processing text at seeding time. A later
  // phone change does not alter a version already stored.
  for (const auto& f : form_catalogue(core::settings()->clinic_phone)) {
    if (db::select_one(db, scope, consent_forms_table(), "slug = ? AND version = ?",
                       {f.slug, f.version}))
      continue;
    // Only slug, version, titles and bodies are set here; active, published_at and the other
    // columns are left to the insert and the table's defaults.
    ConsentForm row;
    row.slug = f.slug;
    row.version = f.version;
    row.title_en = f.title_en;
    row.title_hi = f.title_hi;
    row.body_en = f.body_en;
    row.body_hi = f.body_hi;
    db::insert(db, scope, consent_forms_table(), row);
  }
}

// Ordered by slug, then version, so several active versions of one form sit together, oldest
// first.
std::vector<ConsentForm> active_forms(db::Unit& db, const db::Scope& scope) {
  return db::from_rows<ConsentForm>(db::select(db, scope, consent_forms_table(), "active = ?",
                                               {db::val(true)}, "ORDER BY slug, version"));
}

// With versions 1 and 2 both active, the descending order and LIMIT 1 return version 2. If only
// inactive rows exist for the slug, the result is empty.
std::optional<ConsentForm> latest_form(db::Unit& db, const db::Scope& scope,
                                       const std::string& slug) {
  const auto rows = db::select(db, scope, consent_forms_table(), "slug = ? AND active = ?",
                               {slug, db::val(true)}, "ORDER BY version DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return db::from_row<ConsentForm>(rows.front());
}

// The token must consist only of letters and digits, since awaiting_signature rejects anything
// else when the link comes back.
std::string sign_url(const std::string& patient_url, const std::string& token) {
  return patient_url + "/consent/?t=" + token;
}

// The scope comes from the requesting user, so the form lookup and the new record both belong to
// that user's clinic.
ConsentRecord request_consent(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                              const std::string& form_slug, const std::string& appointment_id,
                              const std::string& quotation_id) {
  const auto scope = auth::scope(by);
  const auto form = latest_form(db, scope, form_slug);
  if (!form) throw core::Refusal(404, "No active consent form '" + form_slug + "'");
  // Hindi is chosen only when the preference is "hi" in any letter case and the form has a Hindi
  // body. A patient preferring "HI" on a form with an empty body_hi still gets English.
  const bool hindi = core::ascii_lower(patient.lang_pref) == "hi" && !form->body_hi.empty();
  ConsentRecord r;
  r.patient_id = patient.id;
  r.form_slug = form->slug;
  r.form_version = form->version;
  // Title, body and language are copied into the record, so later edits or new versions of the
  // form never change what this record shows.
  r.title_snapshot = hindi ? form->title_hi : form->title_en;
  r.body_snapshot = hindi ? form->body_hi : form->body_en;
  r.lang = hindi ? "hi" : "en";
  // Each request gets its own token, which is the only key the public link carries.
  r.token = core::new_token();
  r.appointment_id = appointment_id;
  r.quotation_id = quotation_id;
  // The requesting staff user is stored as the witness.
  r.witness_user_id = by.id;
  db::insert(db, scope, consent_records_table(), r);
  // The record is returned with its token still set, so the caller can build the signing URL from
  // it.
  return r;
}

std::optional<ConsentRecord> awaiting_signature(db::Unit& db, const db::Scope& scope,
                                                std::string_view token) {
  // A malformed token returns nothing without running a query.
  if (!well_formed(token)) return std::nullopt;
  const auto row =
      db::select_one(db, scope, consent_records_table(), "token = ?", {std::string(token)});
  if (!row) return std::nullopt;
  auto r = db::from_row<ConsentRecord>(*row);
  // A record found by its token but already signed or withdrawn is treated the same as no record.
  if (!awaiting(r)) return std::nullopt;
  return r;
}

ConsentRecord sign(db::Unit& db, const db::Scope& scope, std::string_view token,
                   const Signature& s) {
  // This lookup only screens early and gives the record's id; the conditional update below is what
  // actually decides the outcome.
  auto r = awaiting_signature(db, scope, token);
  if (!r) throw core::Refusal(404, LINK_DEAD);
  // Checks run in a fixed order. A dead link gives 404 first, then missing agreement gives 422,
  // then a trimmed name under two characters gives 422.
  if (!s.agreed) throw core::Refusal(422, "Consent was not given");
  const auto name = std::string(core::trim(s.typed_name));
  // Length is counted in UTF-8 characters, so a single three-byte Devanagari letter counts as one
  // character and is refused.
  if (core::utf8_length(name) < 2)
    throw core::Refusal(422, "Please type your full name to confirm");
  r->agreed = true;
  r->typed_name = core::first_chars(name, MAX_TYPED_NAME);
  r->agreed_at = core::iso_datetime(core::utcnow());
  // Header values are whatever the client sent: kept as text both databases
  // store and JSON can carry.
  r->ip = core::clean_text(s.ip);
  // The user agent is cut to 200 characters after cleaning.
  r->user_agent = core::first_chars(core::clean_text(s.user_agent), MAX_USER_AGENT);
  // The token is cleared on the returned copy to match the NULL that the update writes.
  r->token.reset();
  // The token in the condition makes the link single-use even if two
  // signatures ever reached this point together.
  const auto changed = db.exec(
      "UPDATE consent_records SET agreed = ?, typed_name = ?, agreed_at = ?, ip = ?, "
      "user_agent = ?, token = NULL WHERE clinic_id = ? AND id = ? AND token = ? AND agreed = ? "
      "AND revoked_at IS NULL",
      {db::val(true), r->typed_name, *r->agreed_at, r->ip, r->user_agent, scope.clinic_id(), r->id,
       std::string(token), db::val(false)});
  // Zero rows changed means another signature or a withdrawal got in after the lookup. That case
  // is reported with the same dead-link message.
  if (changed != 1) throw core::Refusal(404, LINK_DEAD);
  return *r;
}

// Takes the record by value and returns the updated copy. Both signed and unsigned records can be
// withdrawn, and the agreement fields are left as they were.
ConsentRecord revoke(db::Unit& db, const db::Scope& scope, ConsentRecord r,
                     const std::string& reason) {
  // A second withdrawal is refused with 409 instead of overwriting the first time and reason.
  if (r.revoked_at) throw core::Refusal(409, "Already withdrawn");
  r.revoked_at = core::iso_datetime(core::utcnow());
  r.revoked_reason = core::first_chars(reason, MAX_REVOKED_REASON);
  // Only the two revocation columns are written and the token is left as is. awaiting_signature
  // still rejects the record because revoked_at is now set.
  db::update(db, scope, consent_records_table(), "id", r.id,
             db::values_of(r, {"revoked_at", "revoked_reason"}));
  return r;
}

}  // namespace vc::consent
