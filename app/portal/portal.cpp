/*
 * Runs the patient portal: staff issue and revoke tokened links, and a patient holding a live
 * token sees visits, bills, consents, prescriptions and requests, asks for a booking or withdraws
 * a pending one. A link is a portal_tokens row; issuing revokes the patient's unrevoked links
 * first, so issuing leaves one unrevoked link. resolve turns a token into its row, and into the
 * patient as well only when the row is unrevoked and unexpired and the patient is active and not
 * anonymised. count_view records each view, and view assembles the page from per-section readers.
 * Writes are staged on the unit, and the caller commits.
 */
#include "app/portal/portal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "app/clinical/tables.h"
#include "app/consent/tables.h"
#include "app/core/audit.h"
#include "app/core/errors.h"
#include "app/core/ids.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/diary/tables.h"
#include "app/messaging/outbox.h"
#include "app/messaging/wa_link.h"
#include "app/money/money.h"
#include "app/money/tables.h"
#include "app/patients/ages.h"

namespace vc::portal {

namespace json = boost::json;

namespace {

// Current UTC time as ISO text for issue, revoke, view and request stamps.
std::string now_text() { return core::iso_datetime(core::utcnow()); }

// The first word of the trimmed name: "  Asha Rao " gives "Asha"; a one-word name comes back
// whole, since find returns npos and substr takes the rest.
std::string first_name(std::string_view name) {
  const auto trimmed = core::trim(name);
  return std::string(trimmed.substr(0, trimmed.find(' ')));
}

// Rejects empty tokens, tokens over 64 characters and tokens with any non-alphanumeric byte before
// any query, so malformed input resolves as unknown without touching the store.
bool well_formed(std::string_view token) {
  return !token.empty() && token.size() <= 64 &&
         std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c); });
}

// The date portion of a stored timestamp, or empty when it does not parse.
std::string date_part(const std::string& stamp) {
  const auto t = core::parse_datetime(stamp);
  return t ? core::iso_date(core::date_of(*t)) : "";
}

// Empty for an absent or unparsable stamp.
std::string written_date(const std::optional<std::string>& stamp) {
  if (!stamp) return "";
  const auto t = core::parse_datetime(*stamp);
  return t ? core::fmt_date(*t) : "";
}

// Turns a slug into words: "root-canal" becomes "root canal".
std::string treatment_words(std::string slug) {
  std::replace(slug.begin(), slug.end(), '-', ' ');
  return slug;
}

// "09:30" gives 9 * 60 + 30 = 570; a value with no colon counts as minute 0, and non-numeric parts
// make std::stoi throw.
int minute_of(std::string_view hhmm) {
  const auto colon = hhmm.find(':');
  if (colon == std::string_view::npos) return 0;
  return std::stoi(std::string(hhmm.substr(0, colon))) * 60 +
         std::stoi(std::string(hhmm.substr(colon + 1)));
}

// Empty unless the patient may be contacted and the phone has exactly ten digits; the text is in
// Hindi when lang_pref is "hi" and in English otherwise, and the digits are prefixed with 91.
std::string portal_wa_link(const core::Settings& settings, const patients::Patient& patient,
                           const std::string& url) {
  if (!messaging::may_contact(patient)) return "";
  const auto digits = core::digits_of(patient.phone);
  if (digits.size() != 10) return "";
  const auto text =
      patient.lang_pref == "hi"
          ? fmt::format("नमस्ते {}, {} में आपके अपॉइंटमेंट, बिल और पर्चे यहाँ देखें: {}",
                        first_name(patient.name), settings.clinic_name, url)
          : fmt::format("Hello {}, your visits, bills and prescriptions at {} are here: {}",
                        first_name(patient.name), settings.clinic_name, url);
  return messaging::wa_link("91" + digits, text);
}

// Returns the number of rows changed; only rows with no revoked_at are touched, so earlier
// revocations keep their stamps, and the reason is cut to 200 characters.
std::int64_t revoke_unrevoked(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                              const std::string& by, std::string_view reason) {
  return db.exec(
      "UPDATE portal_tokens SET revoked_at = ?, revoked_by = ?, revoke_reason = ? "
      "WHERE clinic_id = ? AND patient_id = ? AND revoked_at IS NULL",
      {now_text(), by, core::first_chars(reason, 200), scope.clinic_id(), patient_id});
}

// Reads the 40 latest non-voided appointments, newest first; future ones with an open status go to
// the returned upcoming list, which therefore runs latest first, and the rest fill past up to 20
// entries. A start that does not parse is skipped.
json::array upcoming_and_past(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                              json::array& past) {
  const auto visits = db::from_rows<diary::Appointment>(db::select(
      db, scope, diary::appointments_table(), "patient_id = ? AND status <> ?",
      {patient_id, db::val(diary::VOIDED)}, "ORDER BY starts_at DESC, id DESC LIMIT 40"));
  const auto now = core::now_ist();
  json::array upcoming;
  for (const auto& a : visits) {
    const auto start = core::parse_datetime(a.starts_at);
    if (!start) continue;
    if (*start >= now && diary::is_open_status(a.status)) {
      // The token is null when none exists, an empty string once used, and otherwise the token
      // itself, giving three distinct values.
      json::value token = nullptr;
      if (a.reschedule_token_used_at)
        token = "";
      else if (a.reschedule_token)
        token = json::value(*a.reschedule_token);
      upcoming.push_back(json::object{{"id", a.id},
                                      {"starts_at", core::iso_datetime(*start)},
                                      {"when", when_text(*start)},
                                      {"treatment", treatment_words(a.treatment_slug)},
                                      {"status", a.status},
                                      {"reschedule_token", token}});
    } else if (past.size() < 20) {
      past.push_back(json::object{{"when", core::fmt_date(*start)},
                                  {"treatment", treatment_words(a.treatment_slug)},
                                  {"status", a.status}});
    }
  }
  return upcoming;
}

// The latest 30 bills, with amounts formatted by money::inr beside the raw balance.
json::array bills_of(db::Unit& db, const db::Scope& scope, const std::string& patient_id) {
  json::array out;
  for (const auto& b : db::from_rows<money::Bill>(
           db::select(db, scope, money::bills_table(), "patient_id = ?", {patient_id},
                      "ORDER BY issued_at DESC, id DESC LIMIT 30")))
    out.push_back(json::object{{"id", b.id},
                               {"issued_on", written_date(b.issued_at)},
                               {"total", money::inr(b.total)},
                               {"paid", money::inr(b.amount_paid)},
                               {"balance", money::inr(b.balance)},
                               {"balance_raw", b.balance},
                               {"status", b.status}});
  return out;
}

// Only agreed consents, newest 30, each carrying the title and body snapshots.
json::array consents_of(db::Unit& db, const db::Scope& scope, const std::string& patient_id) {
  json::array out;
  for (const auto& c : db::from_rows<consent::ConsentRecord>(
           db::select(db, scope, consent::consent_records_table(), "patient_id = ? AND agreed = ?",
                      {patient_id, db::val(true)}, "ORDER BY agreed_at DESC, id DESC LIMIT 30")))
    out.push_back(json::object{{"id", c.id},
                               {"title", c.title_snapshot},
                               {"agreed_on", written_date(c.agreed_at)},
                               {"body", c.body_snapshot}});
  return out;
}

// The latest 20 issued prescriptions, each with its items read by a further query in position
// order.
json::array prescriptions_of(db::Unit& db, const db::Scope& scope, const std::string& patient_id) {
  json::array out;
  for (const auto& rx : db::from_rows<clinical::Prescription>(
           db::select(db, scope, clinical::prescriptions_table(), "patient_id = ? AND status = ?",
                      {patient_id, db::val(clinical::RX_ISSUED)},
                      "ORDER BY issued_at DESC, id DESC LIMIT 20"))) {
    json::array items, annexes;
    for (const auto& i : db::from_rows<clinical::PrescriptionItem>(
             db::select(db, scope, clinical::prescription_items_table(), "prescription_id = ?",
                        {rx.id}, "ORDER BY position, id")))
      items.push_back(json::object{{"drug", i.drug_name},
                                   {"strength", i.strength},
                                   {"dose", i.dose},
                                   {"frequency", i.frequency},
                                   {"duration", i.duration},
                                   {"timing", i.timing},
                                   {"instructions", i.instructions}});
    // Only annexes that are objects with a string kind of "aftercare" or "warranty" are passed on.
    for (const auto& annex : rx.annexes) {
      const auto* o = annex.if_object();
      const auto* kind = o ? o->if_contains("kind") : nullptr;
      if (kind && kind->is_string() &&
          (kind->as_string() == "aftercare" || kind->as_string() == "warranty"))
        annexes.push_back(annex);
    }
    // An issued_at that does not parse gives a null issued_at and an empty issued_on.
    const auto issued = core::parse_datetime(rx.issued_at);
    out.push_back(json::object{
        {"id", rx.id},
        {"issued_at", issued ? json::value(core::iso_datetime(*issued)) : json::value(nullptr)},
        {"issued_on", issued ? core::fmt_date(*issued) : ""},
        {"prescriber", rx.prescriber_name},
        {"advice", rx.advice},
        {"follow_up_on", rx.follow_up_on ? json::value(*rx.follow_up_on) : json::value(nullptr)},
        {"items", std::move(items)},
        {"annexes", std::move(annexes)}});
  }
  return out;
}

// The five newest requests that are pending or declined; a requested_for that does not parse is
// passed through as stored, with an empty when.
json::array requests_of(db::Unit& db, const db::Scope& scope, const std::string& patient_id) {
  json::array out;
  for (const auto& r : db::from_rows<BookingRequest>(
           db::select(db, scope, booking_requests_table(), "patient_id = ? AND status IN (?, ?)",
                      {patient_id, db::val(REQ_PENDING), db::val(REQ_DECLINED)},
                      "ORDER BY created_at DESC, id DESC LIMIT 5"))) {
    const auto at = core::parse_datetime(r.requested_for);
    out.push_back(json::object{{"id", r.id},
                               {"requested_for", at ? core::iso_datetime(*at) : r.requested_for},
                               {"when", at ? when_text(*at) : ""},
                               {"status", r.status},
                               {"decline_reason", r.decline_reason}});
  }
  return out;
}

}  // namespace

// Date and time joined by a comma, as fmt_date and fmt_time render them.
std::string when_text(core::DateTime t) { return core::fmt_date(t) + ", " + core::fmt_time(t); }

// The token travels in the t query parameter under /portal/.
std::string portal_url(const core::Settings& settings, std::string_view token) {
  return settings.patient_url() + "/portal/?t=" + std::string(token);
}

std::string link_dead(const core::Settings& settings) {
  return "This link is no longer valid. Please call the clinic on " + settings.clinic_phone +
         " and we will send a new one.";
}

// The newest unrevoked link whose expires_at is later than the current UTC stamp, or empty when
// none is.
std::optional<PortalToken> live_link(db::Unit& db, const db::Scope& scope,
                                     const std::string& patient_id) {
  const auto rows = db::select(
      db, scope, portal_tokens_table(), "patient_id = ? AND revoked_at IS NULL AND expires_at > ?",
      {patient_id, now_text()}, "ORDER BY issued_at DESC, id DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return db::from_row<PortalToken>(rows.front());
}

IssuedLink issue_link(db::Unit& db, const auth::User& by, const core::Settings& settings,
                      const patients::Patient& patient, std::int64_t days, const std::string& ip) {
  const auto scope = auth::scope(by);
  // An anonymised record gets no link (409), and nothing is revoked.
  if (patient.anonymised_at) throw core::Refusal(409, "This record has been anonymised.");
  // Revoking comes before the insert, so the new link is not caught by it; superseded counts the
  // replaced links for the audit.
  const auto superseded = revoke_unrevoked(db, scope, patient.id, by.id, REPLACED);
  PortalToken link;
  link.patient_id = patient.id;
  link.token = core::new_token(TOKEN_LEN);
  link.issued_at = now_text();
  link.issued_by = by.id;
  // Expires the given number of days after now, in UTC.
  link.expires_at = core::iso_datetime(core::utcnow() + std::chrono::days(days));
  db::insert(db, scope, portal_tokens_table(), link);
  core::audit(db, by.actor(), "portal.link_issued", "patient", patient.id,
              {{"days", days}, {"superseded", superseded}}, ip);
  const auto url = portal_url(settings, link.token);
  // The row, its URL and a WhatsApp link, which is empty when portal_wa_link declines.
  return {link, url, portal_wa_link(settings, patient, url)};
}

std::int64_t revoke_links(db::Unit& db, const auth::User& by, const std::string& patient_id,
                          std::string_view reason, const std::string& ip) {
  const auto scope = auth::scope(by);
  // A count of zero means no unrevoked link existed, which is reported as 404 with nothing
  // audited; expired but unrevoked links are counted too.
  const auto count = revoke_unrevoked(db, scope, patient_id, by.id, core::trim(reason));
  if (count == 0) throw core::Refusal(404, "No active link for this patient");
  core::audit(db, by.actor(), "portal.link_revoked", "patient", patient_id, {{"count", count}}, ip);
  return count;
}

// Three outcomes: unknown when the token is malformed or matches no row; a link with no patient
// when it is revoked or expired, or its patient is missing, inactive or anonymised; and live, with
// the patient, otherwise.
Resolved resolve(db::Unit& db, const db::Scope& scope, std::string_view token) {
  Resolved out;
  const auto row = well_formed(token) ? db::select_one(db, scope, portal_tokens_table(),
                                                       "token = ?", {std::string(token)})
                                      : std::nullopt;
  if (!row) {
    out.unknown = true;
    return out;
  }
  out.link = db::from_row<PortalToken>(*row);
  if (out.link.revoked_at) return out;
  const auto expires = core::parse_datetime(out.link.expires_at);
  // An expiry that does not parse counts as expired.
  if (!expires || *expires <= core::utcnow()) return out;
  const auto patient = patients::find_patient(db, scope, out.link.patient_id);
  if (!patient || !patient->active || patient->anonymised_at) return out;
  out.patient = *patient;
  out.live = true;
  return out;
}

// The in-memory link is updated to match, while the stored view_count is incremented in SQL rather
// than written from the in-memory count; COALESCE keeps the first view time once set.
void count_view(db::Unit& db, const db::Scope& scope, PortalToken& link, const std::string& ip) {
  const auto now = now_text();
  link.view_count += 1;
  if (!link.first_seen_at) link.first_seen_at = now;
  link.last_seen_at = now;
  link.last_seen_ip = ip;
  db.exec(
      "UPDATE portal_tokens SET view_count = view_count + 1, first_seen_at = COALESCE("
      "first_seen_at, ?), last_seen_at = ?, last_seen_ip = ? WHERE clinic_id = ? AND id = ?",
      {now, now, ip, scope.clinic_id(), link.id});
}

json::object view(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                  const PortalToken& link, const patients::Patient& patient) {
  json::array past;
  // past is filled by upcoming_and_past as an out parameter, so it is declared first and moved
  // into the object afterwards.
  auto upcoming = upcoming_and_past(db, scope, patient.id, past);
  // lang falls back to "en" when unset; needs_age is true when effective_age_years finds no age
  // for today.
  return json::object{{"clinic", json::object{{"name", settings.clinic_name},
                                              {"phone", settings.clinic_phone},
                                              {"whatsapp", settings.clinic_whatsapp},
                                              {"address", settings.clinic_address},
                                              {"open_time", settings.clinic_open_time},
                                              {"close_time", settings.clinic_close_time}}},
                      {"greeting_name", first_name(patient.name)},
                      {"lang", patient.lang_pref.empty() ? "en" : patient.lang_pref},
                      {"link_expires_on", date_part(link.expires_at)},
                      {"needs_age", !patients::effective_age_years(patient, core::today_ist())},
                      {"upcoming", std::move(upcoming)},
                      {"past", std::move(past)},
                      {"bills", bills_of(db, scope, patient.id)},
                      {"consents", consents_of(db, scope, patient.id)},
                      {"prescriptions", prescriptions_of(db, scope, patient.id)},
                      {"requests", requests_of(db, scope, patient.id)}};
}

// Checks run in order, each refusing before any write: permission to contact, a time in the future
// and within MAX_AHEAD_DAYS, inside opening hours, and fewer than MAX_OPEN_REQUESTS pending. Only
// after all pass is a self-reported age saved and the request inserted.
BookingRequest ask(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                   const patients::Patient& patient, const RequestIn& in) {
  if (!messaging::may_contact(patient))
    throw core::Refusal(409,
                        "We do not have your permission to contact you, so we cannot confirm a "
                        "booking. Please call " +
                            settings.clinic_phone + ".");
  const auto now = core::now_ist();
  if (in.requested_for <= now) throw core::Refusal(422, "Please choose a time in the future.");
  if (in.requested_for > now + std::chrono::days(MAX_AHEAD_DAYS))
    throw core::Refusal(
        422, fmt::format("Please choose a time within the next {} days.", MAX_AHEAD_DAYS));
  // Minute of day, for example 10:45 gives 645; with hours "09:00" to "18:00" (540 to 1080), 645
  // passes, while 18:00 itself is refused because the closing minute is excluded.
  const auto day_start = core::at_midnight(core::date_of(in.requested_for));
  const auto minute =
      std::chrono::duration_cast<std::chrono::minutes>(in.requested_for - day_start).count();
  if (minute < minute_of(settings.clinic_open_time) ||
      minute >= minute_of(settings.clinic_close_time))
    throw core::Refusal(422, "We are open " + settings.clinic_open_time + " to " +
                                 settings.clinic_close_time + ", seven days a week.");
  const auto open = db.query_one(
      "SELECT count(*) AS n FROM booking_requests WHERE clinic_id = ? AND patient_id = ? AND "
      "status = ?",
      {scope.clinic_id(), patient.id, db::val(REQ_PENDING)});
  if (open && open->i64("n") >= MAX_OPEN_REQUESTS)
    throw core::Refusal(409, "You already have requests waiting for us to confirm. Please call " +
                                 settings.clinic_phone + " if something has changed.");
  const auto today = core::today_ist();
  // The age is written only when one is given and the patient has no effective age today; it is
  // stamped with today's date and audited under an actor that carries only the clinic id.
  if (in.age_years && !patients::effective_age_years(patient, today)) {
    db::update(db, scope, patients::patients_table(), "id", patient.id,
               {{"age_years", *in.age_years}, {"age_recorded_on", core::iso_date(today)}});
    core::audit(db, core::Actor{scope.clinic_id(), "", ""}, "patient.age_self_reported", "patient",
                patient.id, {{"via", "portal"}});
  }
  BookingRequest r;
  r.patient_id = patient.id;
  r.requested_for = core::iso_datetime(in.requested_for);
  if (in.alternate_for) r.alternate_for = core::iso_datetime(*in.alternate_for);
  // Treatment and note are cut to MAX_TREATMENT and MAX_NOTE characters, and the note is trimmed
  // first.
  r.treatment_slug = core::first_chars(in.treatment_slug, MAX_TREATMENT);
  r.note = core::first_chars(core::trim(in.note), MAX_NOTE);
  r.status = REQ_PENDING;
  r.created_at = now_text();
  r.created_via = "portal";
  db::insert(db, scope, booking_requests_table(), r);
  return r;
}

void withdraw(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
              const std::string& request_id) {
  // One conditional UPDATE: only a pending request of this patient in this clinic changes, so a
  // missing, other patient's or already handled request changes no rows and gives 404.
  const auto changed = db.exec(
      "UPDATE booking_requests SET status = ?, handled_at = ? WHERE clinic_id = ? AND id = ? AND "
      "patient_id = ? AND status = ?",
      {db::val(REQ_WITHDRAWN), now_text(), scope.clinic_id(), request_id, patient_id,
       db::val(REQ_PENDING)});
  if (changed == 0) throw core::Refusal(404, "No such request");
}

}  // namespace vc::portal
