#include "app/patients/register.h"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>

#include "app/core/audit.h"
#include "app/core/contains.h"
#include "app/core/decimal.h"
#include "app/core/json.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/messaging/outbox.h"
#include "app/messaging/tables.h"
#include "app/patients/ages.h"
#include "app/patients/name_pairs.h"

namespace vc::patients {

namespace json = boost::json;
using core::ascii_lower;
using core::digits_of;
using core::trim;

namespace {

std::string today_text() { return core::iso_date(core::today_ist()); }

// The register's own columns; visit, recall and erasure columns belong to
// other parts of the clinic and are never rewritten from here.
const std::vector<std::string_view> REGISTER_COLUMNS = {"name",
                                                        "phone",
                                                        "alt_phone",
                                                        "email",
                                                        "dob",
                                                        "gender",
                                                        "address",
                                                        "area",
                                                        "pincode",
                                                        "medical_flags",
                                                        "notes",
                                                        "weight_kg",
                                                        "weight_recorded_on",
                                                        "age_years",
                                                        "age_recorded_on",
                                                        "lang_pref",
                                                        "consent_to_contact",
                                                        "marketing_opt_in",
                                                        "marketing_opt_in_at",
                                                        "source",
                                                        "referred_by"};

void save_register_fields(db::Unit& db, const db::Scope& scope, const Patient& p) {
  db::update(db, scope, patients_table(), "id", p.id, db::values_of(p, REGISTER_COLUMNS));
}

// Copies every non-null value of `f` onto `p`.
void apply_fields(Patient& p, const PatientFields& f) {
  const auto set = [](auto& target, const auto& value) {
    if (value) target = *value;
  };
  set(p.name, f.name);
  set(p.phone, f.phone);
  set(p.alt_phone, f.alt_phone);
  set(p.email, f.email);
  if (f.dob) p.dob = *f.dob;
  set(p.gender, f.gender);
  set(p.address, f.address);
  set(p.area, f.area);
  set(p.pincode, f.pincode);
  set(p.lang_pref, f.lang_pref);
  set(p.medical_flags, f.medical_flags);
  set(p.notes, f.notes);
  if (f.weight_kg) p.weight_kg = *f.weight_kg;
  if (f.age_years) p.age_years = *f.age_years;
  set(p.consent_to_contact, f.consent_to_contact);
  set(p.marketing_opt_in, f.marketing_opt_in);
  set(p.source, f.source);
  set(p.referred_by, f.referred_by);
}

void drop_clinical(PatientFields& f) {
  f.medical_flags.reset();
  f.notes.reset();
  for (auto name : CLINICAL_FIELDS) f.sent.erase(std::string(name));
}

}  // namespace

std::optional<std::string> clean_phone(std::string_view raw) {
  auto digits = digits_of(raw);
  if (digits.empty()) return std::string();
  if (digits.size() == 12 && digits.starts_with("91")) digits.erase(0, 2);
  if (digits.size() != 10 || digits[0] < '6') return std::nullopt;
  return digits;
}

std::string normalise_gender(std::string_view raw) {
  auto g = ascii_lower(trim(raw));
  return (g == "f" || g == "m" || g == "other") ? g : std::string();
}

std::string normalise_lang(std::string_view raw) { return raw == "hi" ? "hi" : "en"; }

double round_weight(double kg) { return core::round_one_decimal(kg); }

Registered register_patient(db::Unit& db, const auth::User& by, const PatientFields& fields,
                            const std::string& ip) {
  const auto scope = auth::scope(by);
  const auto now = core::iso_datetime(core::utcnow());

  Registered out;
  Patient& p = out.patient;
  apply_fields(p, fields);
  p.marketing_opt_in_at = p.marketing_opt_in ? std::optional(now) : std::nullopt;
  p.first_seen_at = now;
  p.created_at = now;
  p.anniversary_date = today_text();
  p.created_by = by.id;
  if (p.weight_kg) p.weight_recorded_on = today_text();
  stamp_age(p, core::today_ist());
  if (!auth::can_see_clinical(by)) {
    p.notes.clear();
    p.medical_flags.clear();
  }

  // Registration goes ahead either way; the desk is only warned.
  auto same_phone = db::select(db, scope, patients_table(), "phone = ? AND active = ?",
                               {p.phone, db::val(true)}, "ORDER BY created_at, id LIMIT 1");
  if (!same_phone.empty())
    out.duplicate = DuplicateWarning{same_phone[0].str("id"), same_phone[0].str("name")};

  insert_patient(db, scope, p);
  core::audit(db, by.actor(), "patient.create", "patient", p.id,
              {{"source", p.source}, {"area", p.area}}, ip);
  return out;
}

Updated update_patient(db::Unit& db, const auth::User& by, Patient patient, PatientFields changes,
                       const std::string& ip) {
  if (!auth::can_see_clinical(by)) drop_clinical(changes);

  Updated out;
  const auto old_name = patient.name;
  const bool was_opted_in = patient.marketing_opt_in;
  const bool could_contact = messaging::may_contact(patient);
  apply_fields(patient, changes);
  if (changes.marketing_opt_in) {
    if (*changes.marketing_opt_in && !was_opted_in) {
      patient.marketing_opt_in_at = core::iso_datetime(core::utcnow());
    } else if (!*changes.marketing_opt_in && was_opted_in) {
      patient.marketing_opt_in_at.reset();
      out.marketing_withdrawn = messaging::pull_queued_marketing(db, auth::scope(by), patient);
    }
  }
  // Somebody who asked not to be contacted at all wants no offers either: the
  // promotional messages already waiting for them are withdrawn as on an opt-out.
  if (could_contact && !messaging::may_contact(patient))
    out.marketing_withdrawn += messaging::pull_queued_marketing(db, auth::scope(by), patient);
  if (changes.weight_kg) patient.weight_recorded_on = today_text();
  if (changes.age_years || changes.dob) stamp_age(patient, core::today_ist());
  save_register_fields(db, auth::scope(by), patient);
  if (patient.name != old_name) index_name(db, auth::scope(by), patient);

  out.fields.assign(changes.sent.begin(), changes.sent.end());  // a std::set: already sorted
  json::array names;
  for (const auto& f : out.fields) names.emplace_back(json::string(f));
  core::audit(db, by.actor(), "patient.update", "patient", patient.id, {{"fields", names}}, ip);
  out.patient = std::move(patient);
  return out;
}

namespace {

// Two or three ASCII letters: answered from the name pairs.
bool pair_searchable(std::string_view text) {
  return (text.size() == 2 || text.size() == 3) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Shown patients in order, one primary-key lookup each: measured faster than
// a single "id IN (...)" query, for which SQLite walks the clinic index instead.
void fill_page(db::Unit& db, const db::Scope& scope, const db::Rows& ids, std::size_t from,
               SearchPage& page) {
  for (auto i = from; i < ids.size(); ++i)
    if (auto p = find_patient(db, scope, ids[i].str("id"))) page.items.push_back(std::move(*p));
}

// Every name holding a fragment of two letters holds it as one of its pairs;
// one of three letters holds its first two, and the stored name is matched
// for the rest. The rows are in name order in the key, so the page is read
// straight off it and the count never touches the register.
SearchPage search_pairs(db::Unit& db, const db::Scope& scope, std::string_view text,
                        std::int64_t limit, std::int64_t offset) {
  std::string where = "clinic_id = ? AND pair = ?";
  db::Params params{scope.clinic_id(), ascii_lower(text.substr(0, 2))};
  if (text.size() > 2) {
    const auto c = db::contains(db, "name", text);
    where += " AND " + c.sql;
    params.push_back(c.param);
  }
  SearchPage page;
  page.total =
      db.query_one("SELECT count(*) AS n FROM patient_name_pairs WHERE " + where, params)->i64("n");
  if (limit <= 0 || offset >= page.total) return page;
  params.insert(params.end(), {db::val(limit), db::val(offset)});
  fill_page(db, scope,
            db.query("SELECT patient_id AS id FROM patient_name_pairs WHERE " + where +
                         " ORDER BY name, patient_id LIMIT ? OFFSET ?",
                     params),
            0, page);
  return page;
}

}  // namespace

SearchPage search_patients(db::Unit& db, const db::Scope& scope, std::string_view q,
                           std::int64_t limit, std::int64_t offset) {
  constexpr std::int64_t FAR = 1'000'000'000;  // beyond any register; keeps the sums small
  offset = std::clamp<std::int64_t>(offset, 0, FAR);
  limit = std::clamp<std::int64_t>(limit, 0, FAR);
  if (pair_searchable(trim(q))) return search_pairs(db, scope, trim(q), limit, offset);

  // A substring match cannot seek a b-tree, so the search walks
  // ix_patients_clinic_active_name, which holds every column it reads: the
  // table itself is touched only for the patients shown. The walk costs a
  // function call per patient and term, so it carries as few terms as it can.
  // `source` names the rows to walk; `where` narrows them to the clinic's
  // active patients matching the search.
  std::string source = "patients";
  std::string where = "patients.clinic_id = ? AND patients.active = ?";
  db::Params params{scope.clinic_id(), db::val(true)};
  if (!q.empty()) {
    const auto text = trim(q);
    const auto digits = digits_of(q);
    std::vector<std::pair<std::string, std::string>> any_of{{"name", std::string(text)}};
    if (!digits.empty()) any_of.emplace_back("phone", digits);
    auto match = db::text_match(db, patients_table(), any_of);
    source = std::move(match.from);
    params.insert(params.begin(), match.from_params.begin(), match.from_params.end());
    if (!match.where.empty()) {
      where += " AND " + match.where;
      params.insert(params.end(), match.where_params.begin(), match.where_params.end());
    }
  }

  // One walk in name order gives both the page and the count: rows past the
  // page are stepped over and counted, never copied out.
  const auto head = db.query_counted("SELECT patients.id AS id FROM " + source + " WHERE " + where +
                                         " ORDER BY patients.name, patients.id",
                                     params, static_cast<std::size_t>(offset + limit));
  SearchPage page;
  page.total = head.total;
  fill_page(db, scope, head.rows, static_cast<std::size_t>(offset), page);
  return page;
}

db::Rows latest_messages(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                         int limit) {
  return db::select(db, scope, messaging::messages_table(), "patient_id = ?",
                    {patient_id, db::val(limit)}, "ORDER BY created_at DESC, id DESC LIMIT ?");
}

json::object patient_object(const Patient& p, bool clinical, core::Date today,
                            json::storage_ptr storage) {
  json::object o(std::move(storage));
  o.reserve(26);  // every key below: one allocation instead of a rehash per few keys
  o["id"] = p.id;
  o["name"] = p.name;
  o["phone"] = p.phone;
  o["alt_phone"] = p.alt_phone;
  o["email"] = p.email;
  o["dob"] = core::json_or_null(p.dob);
  o["gender"] = p.gender;
  o["address"] = p.address;
  o["area"] = p.area;
  o["pincode"] = p.pincode;
  o["lang_pref"] = p.lang_pref;
  o["consent_to_contact"] = p.consent_to_contact;
  o["marketing_opt_in"] = p.marketing_opt_in;
  o["source"] = p.source;
  o["referred_by"] = p.referred_by;
  o["first_seen_at"] = p.first_seen_at;
  o["last_seen_at"] = core::json_or_null(p.last_seen_at);
  o["recall_due_on"] = core::json_or_null(p.recall_due_on);
  o["active"] = p.active;
  o["weight_kg"] = core::json_or_null(p.weight_kg);
  o["weight_recorded_on"] = core::json_or_null(p.weight_recorded_on);
  o["age_years"] = core::json_or_null(p.age_years);
  o["age_recorded_on"] = core::json_or_null(p.age_recorded_on);
  const auto age = effective_age_years(p, today);
  o["age_today"] = core::json_or_null(age);
  if (clinical) {
    o["medical_flags"] = p.medical_flags;
    o["notes"] = p.notes;
  }
  return o;
}

}  // namespace vc::patients
