/*
 * Brings people from outside the desk into the patient register. parse_contacts splits pasted text
 * into lines and pieces, takes the first piece that reads as a mobile number as the phone and
 * joins the other pieces as the name. import_contacts requires the attestation, looks up the
 * register's patients for those numbers in chunks, opts matching live patients in, creates new
 * opted-in patients through new_patient, and stages one batch record with its counts, a capped
 * reject list and an audit row. written_date and batch_object shape the batch for display.
 */
#include "app/outreach/contacts.h"

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <set>

#include "app/core/audit.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/patients/register.h"

namespace vc::outreach {

namespace json = boost::json;

namespace {

// Newline is not a blank here, because the text is already split into lines before pieces are cut.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A line's pieces: split at ',', ';' and tab, and at runs of two or more
// blanks; each trimmed, empty ones dropped.
std::vector<std::string> pieces_of(std::string_view line) {
  std::vector<std::string> out;
  std::string piece;
  const auto flush = [&] {
    const auto t = core::trim(piece);
    if (!t.empty()) out.emplace_back(t);
    piece.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Commas, semicolons and tabs always split, but blanks split only in runs of two or more, so
    // "Asha Rao" stays one piece while "Asha  9876543210" becomes two.
    if (c == ',' || c == ';' || c == '\t') {
      flush();
    } else if (is_blank(c) && i + 1 < line.size() && is_blank(line[i + 1])) {
      while (i + 1 < line.size() && is_blank(line[i + 1])) ++i;
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return out;
}

// A number of four digits or fewer is returned whole.
std::string last_four(const std::string& phone) {
  return phone.size() > 4 ? phone.substr(phone.size() - 4) : phone;
}

}  // namespace

// Every stamp shares one UTC instant, while anniversary_date is today's date on the IST calendar.
patients::Patient new_patient(db::Unit& db, const db::Scope& scope, const Newcomer& who) {
  const auto now = core::iso_datetime(core::utcnow());
  patients::Patient p;
  p.name = who.name;
  p.phone = who.phone;
  // Any preference other than "hi" is stored as "en".
  p.lang_pref = who.lang == "hi" ? "hi" : "en";
  p.source = who.source;
  p.consent_to_contact = true;
  p.marketing_opt_in = who.marketing_opt_in;
  // The opt-in stamp is set only when the newcomer opted in.
  if (who.marketing_opt_in) p.marketing_opt_in_at = now;
  p.first_seen_at = now;
  p.created_at = now;
  p.anniversary_date = core::iso_date(core::today_ist());
  p.created_by = who.created_by;
  patients::insert_patient(db, scope, p);
  return p;
}

}  // namespace vc::outreach

namespace vc::outreach {

std::optional<std::string> mobile_of(std::string_view text) {
  auto found = patients::clean_phone(text);
  // An absent result and an empty one both count as no number.
  if (!found || found->empty()) return std::nullopt;
  return found;
}

Paste parse_contacts(std::string_view text) {
  Paste paste;
  int number = 0;
  std::size_t at = 0;
  // Using <= lets a final line without a newline be read; text that ends in a newline yields one
  // more empty line, which is skipped.
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto line = core::trim(text.substr(at, end - at));
    at = end + 1;
    ++number;
    if (line.empty()) continue;
    ++paste.lines;
    const auto refuse = [&](const char* reason) {
      paste.refusals.push_back({number, core::first_chars(line, 60), reason});
    };
    const auto pieces = pieces_of(line);
    // A line with one piece must be the number itself; a lone name is refused.
    if (pieces.size() == 1) {
      if (auto phone = mobile_of(pieces[0]))
        paste.contacts.push_back({number, *phone, ""});
      else
        refuse(NO_MOBILE_ALONE);
      continue;
    }
    Contact c{number, "", ""};
    std::vector<std::string_view> name;
    for (const auto& piece : pieces) {
      // Only the first piece that reads as a number becomes the phone; a later number-looking
      // piece is joined into the name.
      if (c.phone.empty())
        if (auto phone = mobile_of(piece)) {
          c.phone = *phone;
          continue;
        }
      name.push_back(piece);
    }
    if (c.phone.empty()) {
      refuse(NO_MOBILE_AMONG);
      continue;
    }
    std::string joined;
    for (auto part : name) joined += (joined.empty() ? "" : " ") + std::string(part);
    c.name = core::first_chars(joined, MAX_CONTACT_NAME);
    paste.contacts.push_back(std::move(c));
  }
  return paste;
}

ContactImport import_contacts(db::Unit& db, const auth::User& by, const ImportRequest& in,
                              const std::string& ip) {
  // The attestation is checked before anything is parsed, and the size limit counts parsed
  // contacts with duplicates included.
  if (!in.attested) throw core::Refusal(422, NOT_ATTESTED);
  auto paste = parse_contacts(in.text);
  if (paste.contacts.empty()) throw core::Refusal(422, NO_CONTACTS);
  if (paste.contacts.size() > MAX_IMPORT_ROWS)
    throw core::Refusal(413, fmt::format("{} contacts in one paste. The limit is {} — split it "
                                         "into batches.",
                                         paste.contacts.size(), MAX_IMPORT_ROWS));
  const auto scope = auth::scope(by);
  const auto now = core::iso_datetime(core::utcnow());

  // The register's patients with these numbers, a live record before an
  // erased one when a number is shared.
  std::map<std::string, patients::Patient> known;
  std::vector<std::string> numbers;
  for (const auto& c : paste.contacts) numbers.push_back(c.phone);
  // Numbers are looked up 200 placeholders at a time: 450 numbers give queries of 200, 200 and 50.
  constexpr std::size_t CHUNK = 200;
  for (std::size_t i = 0; i < numbers.size(); i += CHUNK) {
    const auto n = std::min(CHUNK, numbers.size() - i);
    std::string marks;
    db::Params params;
    for (std::size_t k = 0; k < n; ++k) {
      marks += k ? ", ?" : "?";
      params.emplace_back(numbers[i + k]);
    }
    for (auto& p : db::from_rows<patients::Patient>(
             db::select(db, scope, patients::patients_table(), "phone IN (" + marks + ")", params,
                        "ORDER BY created_at, id"))) {
      auto it = known.find(p.phone);
      // Rows come oldest first, so the first record for a number is kept unless a later live one
      // replaces an erased one.
      if (it == known.end() || (it->second.anonymised_at && !p.anonymised_at))
        known[p.phone] = std::move(p);
    }
  }

  ContactImport batch;
  batch.basis = ATTESTATION;
  batch.source_note = core::first_chars(core::trim(in.source_note), MAX_SOURCE_NOTE);
  batch.attested_by = by.id;
  batch.attested_at = now;
  batch.created_at = now;
  auto refusals = std::move(paste.refusals);
  std::vector<std::string> created, matched;
  std::set<std::string> seen;
  const auto lang = patients::normalise_lang(in.lang_pref);
  for (const auto& c : paste.contacts) {
    // The first occurrence of a number wins; a repeat is refused with the number itself as its
    // text.
    if (!seen.insert(c.phone).second) {
      refusals.push_back({c.line, c.phone, SAME_NUMBER_TWICE});
      continue;
    }
    if (auto it = known.find(c.phone); it != known.end()) {
      auto& p = it->second;
      // A number whose record was erased is refused rather than made into a new patient.
      if (p.anonymised_at) {
        refusals.push_back({c.line, c.phone, ERASED_RECORD});
        continue;
      }
      // A patient already opted in keeps the original stamp.
      if (!p.marketing_opt_in)
        db::update(db, scope, patients::patients_table(), "id", p.id,
                   {{"marketing_opt_in", db::val(true)}, {"marketing_opt_in_at", now}});
      matched.push_back(p.id);
      continue;
    }
    const auto p = new_patient(db, scope,
                               {.name = c.name.empty() ? "Contact " + last_four(c.phone) : c.name,
                                .phone = c.phone,
                                .lang = lang,
                                .source = IMPORTED_SOURCE,
                                .marketing_opt_in = true,
                                .created_by = by.id});
    created.push_back(p.id);
  }
  // Parse refusals and import refusals are merged in line order; refusals on the same line keep
  // their order.
  std::stable_sort(refusals.begin(), refusals.end(),
                   [](const auto& a, const auto& b) { return a.line < b.line; });

  batch.submitted = paste.lines;
  batch.created = static_cast<std::int64_t>(created.size());
  batch.matched_existing = static_cast<std::int64_t>(matched.size());
  // rejected counts every refusal, while rejects keeps only the first MAX_KEPT_REJECTS of them.
  batch.rejected = static_cast<std::int64_t>(refusals.size());
  for (std::size_t i = 0; i < refusals.size() && i < MAX_KEPT_REJECTS; ++i)
    batch.rejects.push_back(json::object{
        {"line", refusals[i].line}, {"text", refusals[i].text}, {"reason", refusals[i].reason}});
  // Created ids come first, then matched ones.
  batch.patient_ids = std::move(created);
  batch.patient_ids.insert(batch.patient_ids.end(), matched.begin(), matched.end());
  db::insert(db, scope, contact_imports_table(), batch);
  core::audit(db, by.actor(), "contacts.import", "contact_import", batch.id,
              {{"created", batch.created},
               {"matched", batch.matched_existing},
               {"rejected", batch.rejected}},
              ip);
  return batch;
}

// An unparseable stamp gives an empty string. The IST offset is added before formatting, so a
// stamp at 20:00 UTC falls on the next IST day.
std::string written_date(const std::optional<std::string>& utc_timestamp) {
  if (!utc_timestamp) return {};
  const auto at = core::parse_datetime(*utc_timestamp);
  return at ? core::fmt_date(*at + core::IST_OFFSET) : std::string();
}

json::object batch_object(const ContactImport& b) {
  return {{"id", b.id},
          {"basis", b.basis},
          {"source_note", b.source_note},
          {"attested_by", b.attested_by},
          {"attested_at", b.attested_at},
          {"attested_on_display", written_date(b.attested_at)},
          {"submitted", b.submitted},
          {"created", b.created},
          {"matched_existing", b.matched_existing},
          {"rejected", b.rejected},
          {"rejects", b.rejects},
          {"patients", static_cast<std::int64_t>(b.patient_ids.size())}};
}

}  // namespace vc::outreach
