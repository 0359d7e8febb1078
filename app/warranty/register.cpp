/*
 * Keeps the clinic's warranty register: each warranty's term and expiry, its shown state, and the
 * ways a warranty is raised, changed, claimed, voided and listed. A warranty starts either from
 * the diary's completion step or by hand through create, and apply_term sets its key, tier, term,
 * expiry and label. Later, update can set a zirconia tier once, and claim and void_warranty each
 * change status a single time. None of these functions commits. state_of and days_left work out
 * the state from stored dates against today, which is never stored, so they feed both the
 * per-warranty JSON and the register's counts.
 */
#include "app/warranty/register.h"

#include <algorithm>
#include <map>

#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/diary/diary.h"
#include "app/patients/erasure.h"
#include "app/warranty/terms.h"

namespace vc::warranty {

namespace json = boost::json;

namespace {

// The text limits for provider, card number, notes and custom label. cut keeps at most this many
// characters after trimming.
constexpr std::size_t MAX_PROVIDER = 120;
constexpr std::size_t MAX_CARD_ID = 80;
constexpr std::size_t MAX_NOTES = 2000;
constexpr std::size_t MAX_LABEL = 120;
constexpr const char* VOIDED_REFUSAL = "This warranty has been voided.";
constexpr const char* TIER_REFUSAL = "Zirconia tier is 5 or 10 years.";

std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }
std::string cut(std::string_view s, std::size_t n) { return core::first_chars(core::trim(s), n); }
std::string now_text() { return core::iso_datetime(core::utcnow()); }

bool valid_tier(std::int64_t years) { return years == 5 || years == 10; }

// A stored date that does not parse is reported as a database error, not as a refusal to the
// caller.
core::Date date_of_text(const std::string& iso) {
  const auto d = core::parse_date(iso);
  if (!d) throw db::DbError("warranty date " + iso + " is unreadable");
  return *d;
}

// A signed day count: it goes negative once to is before from.
std::int64_t days_between(core::Date from, core::Date to) {
  return (std::chrono::sys_days(to) - std::chrono::sys_days(from)).count();
}

// "Zirconia crown / bridge (5 year)": the title before its " — ", and the tier.
std::string label_for(const WarrantyType& type, std::optional<std::int64_t> tier) {
  // When the title has no " — ", find returns npos and the whole title is kept.
  auto label = type.title_en.substr(0, type.title_en.find(" — "));
  if (tier) label += " (" + std::to_string(*tier) + " year)";
  return label;
}

// The term, expiry and label a key gives from a start date.
void apply_term(Warranty& w, const WarrantyType& type, std::optional<std::int64_t> tier) {
  w.warranty_key = type.key;
  w.tier_years = tier;
  // A key that term_days gives no term for leaves the warranty without an expiry.
  w.term_days_at_issue =
      term_days(type.key, tier ? std::optional<int>(static_cast<int>(*tier)) : std::nullopt);
  w.expires_on = w.term_days_at_issue
                     ? std::optional(core::iso_date(core::add_days(
                           date_of_text(w.starts_on), static_cast<int>(*w.term_days_at_issue))))
                     : std::nullopt;
  w.label = label_for(type, tier);
}

// An empty appointment_id means no visit is linked. An appointment that belongs to another patient
// is refused with the same 404 as a missing one.
void check_visit(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                 const std::string& appointment_id) {
  if (appointment_id.empty()) return;
  const auto a = diary::find_appointment(db, scope, appointment_id);
  if (!a || a->patient_id != patient_id) throw core::Refusal(404, "Appointment not found");
}

// Gives an empty name when the patient is not found in the scope.
std::string patient_name(db::Unit& db, const db::Scope& scope, const std::string& patient_id) {
  const auto p = patients::find_patient(db, scope, patient_id);
  return p ? p->name : "";
}

json::value date_or_null(const std::optional<std::string>& d) {
  return d ? json::value(*d) : json::value(nullptr);
}

// Gives an empty string both for a missing date and for one that does not parse.
std::string display(const std::optional<std::string>& d) {
  if (!d) return "";
  const auto parsed = core::parse_date(*d);
  return parsed ? core::fmt_date(*parsed) : "";
}

// state and days_left are worked out against today on each call, so the same stored row can show a
// different state on another day.
json::object shaped(const Warranty& w, const std::string& name, core::Date today) {
  const auto left = days_left(w, today);
  return json::object{{"id", w.id},
                      {"patient_id", w.patient_id},
                      {"patient_name", name},
                      {"appointment_id", w.appointment_id},
                      {"treatment_slug", w.treatment_slug},
                      {"warranty_key", w.warranty_key},
                      {"label", w.label},
                      {"tooth_numbers", w.tooth_numbers},
                      {"provider", w.provider},
                      {"card_id", w.card_id},
                      {"starts_on", w.starts_on},
                      {"starts_on_display", display(w.starts_on)},
                      {"expires_on", date_or_null(w.expires_on)},
                      {"expires_on_display", display(w.expires_on)},
                      {"term_days_at_issue", core::json_or_null(w.term_days_at_issue)},
                      {"tier_years", core::json_or_null(w.tier_years)},
                      {"state", state_of(w, today)},
                      {"days_left", left ? json::value(*left) : json::value(nullptr)},
                      {"auto_created", w.auto_created},
                      {"reviewed", w.reviewed_at.has_value()},
                      {"claimed_on", date_or_null(w.claimed_on)},
                      {"claim_note", w.claim_note},
                      {"void_reason", w.void_reason},
                      {"notes", w.notes}};
}

}  // namespace

// ---- states ---------------------------------------------------------------

std::string state_of(const Warranty& w, core::Date today) {
  // Claimed and void take precedence over any dates.
  if (w.status == CLAIMED || w.status == VOID) return w.status;
  // With no expiry, zirconia waits for its tier as "needs_term"; any other key without a term
  // stays active with no end.
  if (!w.expires_on) return w.warranty_key == ZIRCONIA ? "needs_term" : ACTIVE;
  // Still active on its expiry date.
  if (date_of_text(*w.expires_on) < today) return "expired";
  return ACTIVE;
}

std::optional<std::int64_t> days_left(const Warranty& w, core::Date today) {
  if (!w.expires_on || w.status == CLAIMED || w.status == VOID) return std::nullopt;
  // Example: an expiry 30 days ahead gives 30, and on the expiry day itself it gives 0.
  return days_between(today, date_of_text(*w.expires_on));
}

bool is_expiring(const Warranty& w, core::Date today) {
  const auto left = days_left(w, today);
  // Only an active warranty with 30 days or fewer left counts. An already expired one has a
  // negative count but reads "expired", so it is excluded.
  return state_of(w, today) == ACTIVE && left && *left <= EXPIRING_DAYS;
}

// ---- raised by a completed visit ------------------------------------------

std::optional<Warranty> open_for_appointment(db::Unit& db, const auth::User& by,
                                             const diary::Appointment& a,
                                             const patients::Patient& patient,
                                             core::Date completed_on) {
  // A treatment can map to several keys, but only the first key raises a warranty.
  if (a.treatment_slug.empty()) return std::nullopt;
  const auto keys = for_treatment(a.treatment_slug);
  if (keys.empty()) return std::nullopt;
  const auto scope = auth::scope(by);
  // Completing a visit again raises nothing more.
  if (db::select_one(db, scope, warranties_table(), "appointment_id = ? AND status <> ?",
                     {a.id, VOID}))
    return std::nullopt;
  Warranty w;
  w.patient_id = patient.id;
  w.appointment_id = a.id;
  w.treatment_slug = a.treatment_slug;
  w.starts_on = core::iso_date(completed_on);
  // A zirconia unit's tier comes from the laboratory's product: it is
  // chosen later, never assumed, so the warranty reads "needs_term" until then.
  apply_term(w, *get(keys.front()), std::nullopt);
  // auto_created stays set and reviewed_at stays empty, so the register counts this warranty as
  // unreviewed until someone updates or claims it.
  w.auto_created = true;
  w.created_by = by.id;
  w.created_at = now_text();
  db::insert(db, scope, warranties_table(), w);
  log::get("vellumcrest.clinic.warranty")
      ->info("warranty {} auto-raised for {} ({}), expires {}", w.id, a.id, w.warranty_key,
             w.expires_on.value_or("no term yet"));
  return w;
}

void register_completion_step() {
  // The result is dropped, so a visit that raises nothing passes through silently.
  diary::set_completion_step([](db::Unit& db, const auth::User& by, const diary::Appointment& a,
                                const patients::Patient& patient, core::Date completed_on) {
    open_for_appointment(db, by, a, patient, completed_on);
  });
}

void register_erasure_steps() {
  // The count covers warranties in every status. Clearing touches only rows whose card_id or notes
  // are not already empty, so rows that are already blank are left alone.
  patients::set_erasure_hooks(
      {.count_warranties =
           [](db::Unit& db, const db::Scope& scope, const std::string& patient_id) {
             return db
                 .query_one(
                     "SELECT count(*) AS n FROM warranties WHERE clinic_id = ? AND "
                     "patient_id = ?",
                     {scope.clinic_id(), patient_id})
                 ->i64("n");
           },
       .clear_warranty_details =
           [](db::Unit& db, const db::Scope& scope, const std::string& patient_id) {
             return db.exec(
                 "UPDATE warranties SET card_id = ?, notes = ? WHERE clinic_id = ? AND "
                 "patient_id = ? AND (card_id <> ? OR notes <> ?)",
                 {"", "", scope.clinic_id(), patient_id, "", ""});
           }});
}

// ---- by hand --------------------------------------------------------------

Warranty create(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                const WarrantyIn& in) {
  const auto scope = auth::scope(by);
  const auto key = trimmed(in.warranty_key);
  // A warranty needs either a known type or a custom term. Because of this check, the custom
  // branch below always has custom_days set.
  if (key.empty() && !in.custom_days)
    throw core::Refusal(422, "Choose a warranty type, or give a term in days for a custom one.");
  std::optional<WarrantyType> type;
  if (!key.empty()) {
    type = get(key);
    if (!type) throw core::Refusal(422, "Unknown warranty type '" + key + "'.");
    // A zirconia warranty without a tier is accepted and then reads "needs_term". A tier given for
    // it must be 5 or 10.
    if (key == ZIRCONIA && in.tier_years && !valid_tier(*in.tier_years))
      throw core::Refusal(422, TIER_REFUSAL);
  }
  const auto today = core::today_ist();
  auto starts = today;
  if (!trimmed(in.starts_on).empty()) {
    const auto d = core::parse_date(trimmed(in.starts_on));
    if (!d) throw core::Refusal(422, "starts_on must be YYYY-MM-DD.");
    // A start of today is allowed; any later date is refused.
    if (*d > today)
      throw core::Refusal(422,
                          "A warranty cannot start in the future — it covers work already done.");
    starts = *d;
  }
  // This runs after the input checks, so a bad type or date is reported before a wrong
  // appointment.
  check_visit(db, scope, patient.id, in.appointment_id);

  Warranty w;
  w.patient_id = patient.id;
  w.appointment_id = in.appointment_id;
  w.treatment_slug = trimmed(in.treatment_slug);
  w.starts_on = core::iso_date(starts);
  if (type) {
    // Only zirconia has tiers; a tier sent with another type means nothing.
    apply_term(w, *type, key == ZIRCONIA ? in.tier_years : std::nullopt);
  } else {
    // Example: 365 custom days from the start date gives an expiry 365 days later, and no
    // warranty_key or tier is set.
    if (*in.custom_days < 1) throw core::Refusal(422, "A custom term needs at least a day.");
    const auto label = cut(in.custom_label, MAX_LABEL);
    w.label = label.empty() ? "Warranty" : label;
    w.term_days_at_issue = *in.custom_days;
    w.expires_on = core::iso_date(core::add_days(starts, static_cast<int>(*in.custom_days)));
  }
  w.tooth_numbers = in.tooth_numbers;
  w.provider = cut(in.provider, MAX_PROVIDER);
  w.card_id = cut(in.card_id, MAX_CARD_ID);
  w.notes = cut(in.notes, MAX_NOTES);
  // A warranty entered by hand counts as reviewed as soon as it is made.
  w.reviewed_at = now_text();
  w.reviewed_by = by.id;
  w.created_by = by.id;
  w.created_at = now_text();
  db::insert(db, scope, warranties_table(), w);
  return w;
}

// w arrives by value, and the changed copy is both written and returned. Only void is refused, so
// a claimed warranty can still take paperwork changes.
Warranty update(db::Unit& db, const auth::User& by, Warranty w, const WarrantyPatch& patch) {
  if (w.status == VOID) throw core::Refusal(409, VOIDED_REFUSAL);
  // A tier is set at most once: it needs zirconia, no expiry yet, and a value of 5 or 10.
  // apply_term then sets the term, expiry and label from the stored starts_on.
  if (patch.tier_years) {
    if (w.warranty_key != ZIRCONIA)
      throw core::Refusal(422, "A tier applies only to a zirconia warranty.");
    if (w.expires_on)
      throw core::Refusal(409, "This warranty already has a term. Void and reissue to change it.");
    if (!valid_tier(*patch.tier_years)) throw core::Refusal(422, TIER_REFUSAL);
    apply_term(w, *get(ZIRCONIA), patch.tier_years);
  }
  if (patch.provider) w.provider = cut(*patch.provider, MAX_PROVIDER);
  if (patch.card_id) w.card_id = cut(*patch.card_id, MAX_CARD_ID);
  if (patch.notes) w.notes = cut(*patch.notes, MAX_NOTES);
  w.reviewed_at = now_text();
  w.reviewed_by = by.id;
  // Only the listed columns are written, so status and the claim and void fields are never touched
  // here.
  db::update(db, auth::scope(by), warranties_table(), "id", w.id,
             db::values_of(w, {"tier_years", "term_days_at_issue", "expires_on", "label",
                               "provider", "card_id", "notes", "reviewed_at", "reviewed_by"}));
  return w;
}

std::string claim(db::Unit& db, const auth::User& by, Warranty& w, const std::string& note,
                  const std::string& appointment_id) {
  if (w.status == VOID) throw core::Refusal(409, VOIDED_REFUSAL);
  if (w.status == CLAIMED) throw core::Refusal(409, "This warranty is already claimed.");
  const auto scope = auth::scope(by);
  check_visit(db, scope, w.patient_id, appointment_id);
  // The state is taken before the status changes, so callers get "active", "expired" or
  // "needs_term", never "claimed".
  const auto before = state_of(w, core::today_ist());
  w.status = CLAIMED;
  w.claimed_on = core::iso_date(core::today_ist());
  w.claim_note = trimmed(note);
  w.claim_appointment_id = appointment_id;
  // An earlier review is kept. The claimant is recorded as reviewer only when nobody has reviewed
  // the warranty yet.
  if (!w.reviewed_at) {
    w.reviewed_at = now_text();
    w.reviewed_by = by.id;
  }
  db::update(db, scope, warranties_table(), "id", w.id,
             db::values_of(w, {"status", "claimed_on", "claim_note", "claim_appointment_id",
                               "reviewed_at", "reviewed_by"}));
  return before;
}

void void_warranty(db::Unit& db, const auth::User& by, Warranty& w, const std::string& reason) {
  // A claimed warranty can still be voided; only a second void is refused.
  if (w.status == VOID) throw core::Refusal(409, "Already voided.");
  w.status = VOID;
  w.voided_at = now_text();
  w.voided_by = by.id;
  w.void_reason = trimmed(reason);
  db::update(db, auth::scope(by), warranties_table(), "id", w.id,
             db::values_of(w, {"status", "voided_at", "voided_by", "void_reason"}));
}

// ---- reading --------------------------------------------------------------

boost::json::object register_json(db::Unit& db, const db::Scope& scope, const RegisterQuery& q) {
  const auto today = core::today_ist();
  // Every warranty of the clinic, with its patient's name, in expiry order
  // (those without one last): the counts are over all of them.
  const auto rows = db.query(
      "SELECT w.*, p.name AS patient_name FROM warranties w "
      "LEFT JOIN patients p ON p.id = w.patient_id AND p.clinic_id = w.clinic_id "
      "WHERE w.clinic_id = ? "
      "ORDER BY CASE WHEN w.expires_on IS NULL THEN 1 ELSE 0 END, w.expires_on, w.created_at, w.id",
      {scope.clinic_id()});
  // Pre-seeded so that all seven counts appear even at zero. state_of returns only the five state
  // keys, and "expiring" and "unreviewed" overlap them.
  std::map<std::string, std::int64_t> counts = {
      {"active", 0},     {"expired", 0},  {"claimed", 0},   {"void", 0},
      {"needs_term", 0}, {"expiring", 0}, {"unreviewed", 0}};
  json::array items;
  for (const auto& row : rows) {
    const auto w = db::from_row<Warranty>(row);
    const auto state = state_of(w, today);
    const bool expiring = is_expiring(w, today);
    // Counting happens before any filter and before the limit, so the counts always cover the
    // whole clinic.
    ++counts[state];
    if (expiring) ++counts["expiring"];
    if (!w.reviewed_at) ++counts["unreviewed"];

    if (!q.patient_id.empty() && w.patient_id != q.patient_id) continue;
    if (q.unreviewed && w.reviewed_at) continue;
    // "expiring" filters on is_expiring; any other value must equal the state exactly, so an
    // unknown state gives no items.
    if (!q.state.empty() && (q.state == "expiring" ? !expiring : state != q.state)) continue;
    // The loop carries on past the limit so that the counts stay complete.
    if (static_cast<std::int64_t>(items.size()) >= q.limit) continue;
    items.push_back(shaped(w, row.opt_str("patient_name").value_or(""), today));
  }
  json::object count_json;
  for (const char* key :
       {"active", "expired", "claimed", "void", "needs_term", "expiring", "unreviewed"})
    count_json[key] = counts[key];
  return json::object{{"items", std::move(items)},
                      {"counts", std::move(count_json)},
                      {"expiring_days", EXPIRING_DAYS}};
}

// Looks up the patient's name on its own, unlike the register, which gets it from the join.
boost::json::object warranty_json(db::Unit& db, const db::Scope& scope, const Warranty& w) {
  return shaped(w, patient_name(db, scope, w.patient_id), core::today_ist());
}

}  // namespace vc::warranty
