/*
 * Stores and reads the examination record of a patient: the clinic's exam settings (complication
 * protocols and consultants), findings, procedure records and habits, and builds the combined exam
 * screen and a consultant message from them. Each write is checked against the catalogue
 * vocabularies (KINDS, PLANS, FORMS, HABIT_KEYS, SOFT_SITES) and turned into a 422 Refusal when it
 * fails. Each read and write goes through a db::Scope, taken from the acting user or given by the
 * caller. Settings are one JSON row per clinic that is merged with the catalogue defaults by
 * effective_settings. Its protocols feed clean_form when a bespoke form is recorded. Findings and
 * procedures are voided, not deleted, and exam_view reads the rows once, then derives lists, the
 * tooth chart, suggested forms and carry-over values from them.
 */
#include "app/clinical/exam_records.h"

#include <algorithm>
#include <map>
#include <set>

#include "app/clinical/conditions.h"
#include "app/clinical/treatment_plan.h"
#include "app/clinical/visit_notes.h"
#include "app/core/clock.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/diary/tables.h"
#include "app/messaging/wa_link.h"
#include "app/patients/ages.h"

namespace vc::clinical {

namespace json = boost::json;

namespace {

// Consultants and protocol steps past these caps are dropped without an error. Finding detail and
// form data are measured as serialized JSON text and refused when longer. The exam screen lists at
// most the newest 60 procedures.
constexpr std::size_t MAX_CONSULTANTS = 12;
constexpr std::size_t MAX_PROTOCOL_STEPS = 10;
constexpr std::size_t MAX_STEP_CHARS = 200;
constexpr std::size_t MAX_DETAIL_CHARS = 2000;
constexpr std::size_t MAX_FORM_DATA_CHARS = 20000;
constexpr std::size_t MAX_LISTED_PROCEDURES = 60;

// Visit dates are the clinic's calendar day in IST. Timestamps are UTC. The "today only" checks
// compare these date strings directly, so today() must produce the same ISO format as the stored
// visit_date.
std::string today() { return core::iso_date(core::today_ist()); }
std::string stamp() { return core::iso_datetime(core::utcnow()); }
std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }

bool listed(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

json::array teeth_array(const std::vector<int>& teeth) {
  json::array out;
  for (int t : teeth) out.emplace_back(t);
  return out;
}

// Joins serialized values with ", ", so [16, 17] gives "16, 17" and an empty array gives "". This
// text is both a finding's site and the {teeth} part of an in-progress reason.
std::string teeth_text(const json::array& teeth) {
  std::string out;
  for (const auto& t : teeth) out += (out.empty() ? "" : ", ") + json::serialize(t);
  return out;
}

// Whole days from the given date to today in IST; for example, a record from 30 days ago gives 30.
// A date that does not parse gives 0, which counts as recent. A future date gives a negative
// number.
int days_since(const std::string& iso) {
  const auto d = core::parse_date(iso);
  if (!d) return 0;
  return static_cast<int>(
      (std::chrono::sys_days(core::today_ist()) - std::chrono::sys_days(*d)).count());
}

// ---- settings -------------------------------------------------------------

json::object stored_settings(db::Unit& db, const db::Scope& scope) {
  const auto row = db::select_one(db, scope, exam_settings_table());
  if (!row) return {};
  const auto v = json::parse(row->str("data"));
  return v.is_object() ? v.get_object() : json::object{};
}

json::object default_protocols() {
  json::object out;
  for (const auto& [name, steps] : DEFAULT_PROTOCOLS) {
    json::array list;
    for (const auto& s : steps) list.emplace_back(s);
    out[name] = std::move(list);
  }
  return out;
}

json::array default_consultants() {
  json::array out;
  for (const auto& role : DEFAULT_CONSULTANT_ROLES)
    out.push_back(json::object{{"role", role}, {"name", ""}, {"phone", ""}});
  return out;
}

// The keys a clinic may set protocols for are the option list "complications" of the "surg" form.
// The .at calls throw std::out_of_range if the catalogue lacks either.
std::vector<std::string> complications() {
  std::vector<std::string> out;
  for (const auto& c : FORMS.at("surg").option_lists.at("complications").as_array())
    out.emplace_back(c.as_string());
  return out;
}

// Keeps only digits and '+', so "+91 98765-43210" becomes "+919876543210".
std::string phone_chars(std::string_view phone) {
  std::string out;
  for (char c : phone)
    if ((c >= '0' && c <= '9') || c == '+') out += c;
  return out;
}

// Each entry must be an object with string role, name and phone, otherwise the boost accessors
// throw. An empty phone is accepted. Duplicate roles are kept, and consult_message later uses the
// first match.
json::array cleaned_consultants(const json::array& given) {
  json::array out;
  for (const auto& entry : given) {
    if (out.size() == MAX_CONSULTANTS) break;
    const auto& o = entry.as_object();
    const auto role = trimmed(o.at("role").as_string());
    const auto phone = phone_chars(o.at("phone").as_string());
    // The length test counts digits only, so "+91 123" keeps 5 digits and is refused with the role
    // named in the message.
    if (!phone.empty() && core::digits_of(phone).size() < 10)
      throw core::Refusal(422, role + ": that phone number is too short.");
    out.push_back(json::object{
        {"role", role}, {"name", trimmed(o.at("name").as_string())}, {"phone", phone}});
  }
  return out;
}

// One unknown complication refuses the whole request before anything is saved. A complication
// whose steps all trim to nothing is left out of the result. Because save_settings stores this
// object in place of the old one, that complication then loses its clinic steps.
json::object cleaned_protocols(const json::object& given) {
  const auto known = complications();
  json::object out;
  for (const auto& [key, steps] : given) {
    const std::string name(key);
    if (!listed(known, name)) throw core::Refusal(422, "Unknown complication '" + name + "'.");
    json::array kept;
    for (const auto& s : steps.as_array()) {
      // The cap counts kept steps, so blank entries do not use up the 10 places.
      if (kept.size() == MAX_PROTOCOL_STEPS) break;
      auto step = core::first_chars(core::trim(s.as_string()), MAX_STEP_CHARS);
      if (!step.empty()) kept.emplace_back(step);
    }
    if (!kept.empty()) out[name] = std::move(kept);
  }
  return out;
}

// ---- findings -------------------------------------------------------------

// A tooth that is already dealt with is watched; anything else on a tooth is treated.
const std::set<std::string> SETTLED_CONDITIONS = {"Missing", "Restored", "RCT done", "Crown"};

// Only tooth findings default to Treat, and only when the trimmed condition is not an exact,
// case-sensitive match in SETTLED_CONDITIONS. For example, tooth "Crown" gives watch, while a
// soft-tissue finding of any kind gives watch.
std::string default_plan(const std::string& kind, const std::string& condition) {
  return kind == "tooth" && !SETTLED_CONDITIONS.contains(condition) ? "treat" : "watch";
}

// Only reached for non-tooth kinds with no site given. "soft", and any kind other than occ and
// gen, falls to DEFAULT_SOFT_SITE.
std::string default_site(const std::string& kind) {
  if (kind == "occ") return "Occlusion";
  if (kind == "gen") return "General";
  return DEFAULT_SOFT_SITE;
}

void check_plan(const std::string& plan) {
  if (!listed(PLANS, plan)) throw core::Refusal(422, "plan must be treat, watch or done");
}

// ---- procedures -----------------------------------------------------------

bool has_tooth_field(const FormDef& form) {
  return std::any_of(form.fields.begin(), form.fields.end(),
                     [](const FieldDef& f) { return f.type == "tooth" || f.type == "teeth"; });
}

// Bespoke forms are cleaned by clean_bespoke with the clinic's protocols. A generic form that
// declares a tooth or teeth field must still end with at least one tooth, even if clean_generic
// accepted the data. Failures are ExamError, and each caller decides whether to refuse or ignore
// it.
CleanedForm clean_form(const std::string& form, const json::object& data,
                       const Protocols& protocols) {
  if (is_bespoke(form)) return clean_bespoke(form, data, protocols);
  auto cleaned = clean_generic(form, data);
  if (has_tooth_field(FORMS.at(form)) && cleaned.teeth.empty()) throw ExamError("Which tooth?");
  return cleaned;
}

// COMPLICATION_FORM is accepted even though it has no entry in FORMS.
bool known_form(const std::string& form) {
  return form == COMPLICATION_FORM || FORMS.contains(form);
}

// A form key missing from FORMS is shown as the key itself, so procedure_json never throws on it.
std::string form_name(const std::string& form) {
  if (form == COMPLICATION_FORM) return "Complication";
  const auto f = FORMS.find(form);
  return f == FORMS.end() ? form : f->second.name;
}

// The order text is pasted into the query, not bound as a parameter, so it must come from code;
// each call here passes a literal. Rows come back in that order, which later code relies on to
// find the latest record.
template <class T>
std::vector<T> patient_rows(db::Unit& db, const db::Scope& scope, const db::Table& table,
                            const std::string& patient_id, std::string_view order) {
  return db::from_rows<T>(db::select(db, scope, table, "patient_id = ?", {patient_id},
                                     std::string("ORDER BY ") + std::string(order)));
}

// ---- habits ---------------------------------------------------------------

json::object habit_json(const PatientHabit& h) {
  const auto label = HABIT_LABEL.find(h.habit);
  return json::object{{"id", h.id},
                      {"habit", h.habit},
                      {"label", label == HABIT_LABEL.end() ? h.habit : label->second},
                      {"detail", h.detail},
                      {"recorded_on", h.recorded_on},
                      {"ended_on", h.ended_on ? json::value(*h.ended_on) : json::value(nullptr)}};
}

// Returns ended and current habits alike, oldest first.
std::vector<PatientHabit> habits_of(db::Unit& db, const db::Scope& scope,
                                    const std::string& patient_id) {
  return patient_rows<PatientHabit>(db, scope, patient_habits_table(), patient_id,
                                    "recorded_on, created_at");
}

// ---- consult message ------------------------------------------------------

std::string initials(const std::string& name) {
  std::string out;
  bool start = true;
  for (char c : name) {
    if (c == ' ' || c == '\t') {
      start = true;
    } else if (start) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += '.';
      start = false;
    }
  }
  return out.empty() ? "?." : out;
}

// Builds, for example, "Patient: A.R., 34 F." Age comes first when known. Sex is added only for a
// gender of "m" or "f" in any case. With neither, the line ends after the name.
std::string patient_line(const patients::Patient& p, bool share_name) {
  std::string line = "Patient: " + (share_name ? p.name : initials(p.name));
  std::vector<std::string> about;
  if (const auto age = patients::effective_age_years(p, core::today_ist()))
    about.push_back(std::to_string(*age));
  const auto g = core::ascii_lower(p.gender);
  if (g == "m" || g == "f") about.push_back(g == "m" ? "M" : "F");
  if (!about.empty()) {
    line += ", " + about.front();
    if (about.size() > 1) line += " " + about[1];
  }
  return line + ".";
}

std::string case_line(const std::string& form, const json::object& data,
                      const Protocols& protocols) {
  if (form.empty() || !known_form(form)) return "";
  CleanedForm cleaned;
  try {
    cleaned = clean_form(form, data, protocols);
  } catch (const ExamError&) {
    return "";
  }
  auto text = summarise(form, cleaned.data);
  if (form == COMPLICATION_FORM && !cleaned.data.at("done").as_array().empty()) {
    std::string done;
    for (const auto& s : cleaned.data.at("done").as_array())
      done += (done.empty() ? "" : "; ") + std::string(s.as_string());
    text += "\nDone so far: " + done + ".";
  }
  // Checked after the done steps are added, so a complication with an empty summary but done steps
  // still gets a line.
  if (text.empty()) return "";
  auto label =
      form == COMPLICATION_FORM ? std::string("Post-extraction complication") : FORMS.at(form).name;
  const auto* tooth = cleaned.data.if_contains("tooth");
  if (!tooth) tooth = cleaned.data.if_contains("teeth");
  // A tooth given as text is used as it is. Other values are serialized, so [36, 37] shows as
  // "[36,37]". An empty text adds nothing.
  if (tooth && !(tooth->is_string() && tooth->get_string().empty()))
    label +=
        " " + (tooth->is_string() ? std::string(tooth->get_string()) : json::serialize(*tooth));
  return label + ": " + text;
}

// Lists flags in the object's order. Each flag is kept only when mentioned_on_medical_line accepts
// its value, and is named by condition_label, not by its raw key.
std::string medical_line(const json::object& flags) {
  std::string labels;
  for (const auto& [key, value] : flags)
    if (mentioned_on_medical_line(value))
      labels += (labels.empty() ? "" : ", ") + condition_label(key);
  return labels.empty() ? "" : "Medical: " + labels + ".";
}

// Ended habits are skipped. A detail is added in brackets after the label, and with no current
// habit the line is "".
std::string habits_line(const std::vector<PatientHabit>& habits) {
  std::string items;
  for (const auto& h : habits) {
    if (h.ended_on) continue;
    const auto label = HABIT_LABEL.find(h.habit);
    items += (items.empty() ? "" : ", ") + (label == HABIT_LABEL.end() ? h.habit : label->second) +
             (h.detail.empty() ? "" : " (" + h.detail + ")");
  }
  return items.empty() ? "" : "Habits: " + items + ".";
}

// ---- the examination answer -----------------------------------------------

std::optional<diary::Appointment> visit_of(db::Unit& db, const db::Scope& scope,
                                           const std::string& patient_id,
                                           const std::string& appointment_id) {
  if (!appointment_id.empty()) {
    check_visit(db, scope, patient_id, appointment_id);
    return diary::find_appointment(db, scope, appointment_id);
  }
  const auto day = today();
  const auto rows = db::select(
      db, scope, diary::appointments_table(),
      "patient_id = ? AND starts_at >= ? AND starts_at < ? AND status IN (?, ?, ?, ?, ?)",
      {patient_id, day + "T00:00:00",
       core::iso_date(core::add_days(core::today_ist(), 1)) + "T00:00:00", "scheduled", "confirmed",
       "arrived", "in_chair", "completed"},
      "ORDER BY starts_at LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return db::from_row<diary::Appointment>(rows.front());
}

// A form counts as in progress until a finished stage is recorded or its latest record is more
// than max_days old.
struct InProgress {
  std::string form;
  int max_days;
  std::vector<std::string> finished_stages;
  std::string reason;  // "{teeth}" is replaced by the group's teeth
};

const std::vector<InProgress> IN_PROGRESS = {
    {"endo", 120, {"Obturation"}, "RCT on {teeth} is in progress."},
    {"ortho", 180, {}, "Orthodontic treatment is in progress."},
    {"implant", 365, {"Crown fitted", "Review"}, "Implant at {teeth} is in progress."},
    {"crown", 120, {"Cementation"}, "Crown on {teeth} is in progress."},
    {"denture", 180, {"Insertion", "Review / adjustment"}, "Denture is in progress."}};

// Only the first rule for the form is used. A missing or non-text stage reads as "", which is not
// finished, so it counts as in progress. For example, an endo record with stage "Access" 30 days
// ago on [36] gives "RCT on 36 is in progress.", while "Obturation" or 121 days gives nothing.
// Ortho lists no finished stage, so only the 180 days end it.
std::optional<std::string> in_progress_reason(const ProcedureRecord& latest) {
  for (const auto& rule : IN_PROGRESS) {
    if (rule.form != latest.form) continue;
    const auto* stage = latest.data.if_contains("stage");
    const std::string s = stage && stage->is_string() ? std::string(stage->get_string()) : "";
    if (listed(rule.finished_stages, s) || days_since(latest.visit_date) > rule.max_days)
      return std::nullopt;
    auto reason = rule.reason;
    // 7 is the length of "{teeth}", and only its first occurrence is replaced.
    if (const auto at = reason.find("{teeth}"); at != std::string::npos)
      reason.replace(at, 7, teeth_text(latest.teeth));
    return reason;
  }
  return std::nullopt;
}

// Reasons come from the booked treatment, then active Treat findings, then work in progress.
// emplace keeps the first reason a form gets, so a booking reason outranks a finding, which
// outranks progress. Output follows FORM_ORDER, and forms not in it are dropped.
json::array forms_for_visit(const std::optional<diary::Appointment>& visit,
                            const std::vector<Finding>& findings,
                            const std::vector<ProcedureRecord>& procedures) {
  std::map<std::string, std::string> reasons;
  if (visit)
    if (const auto f = FORMS_FOR_TREATMENT.find(visit->treatment_slug);
        f != FORMS_FOR_TREATMENT.end()) {
      auto treatment = visit->treatment_slug;
      // Turns a slug such as "a-b" into "a b" for the reason text.
      std::replace(treatment.begin(), treatment.end(), '-', ' ');
      for (const auto& form : f->second) reasons.emplace(form, "Booked for " + treatment + ".");
    }
  for (const auto& f : findings) {
    if (f.status != ACTIVE || f.plan != "treat") continue;
    // The lookup uses the condition when there is one and the free text only when it is blank.
    const auto& what = f.condition.empty() ? f.text : f.condition;
    if (const auto forms = FORMS_FOR_FINDING.find(what); forms != FORMS_FOR_FINDING.end())
      for (const auto& form : forms->second)
        reasons.emplace(form, f.site + ": " + what + " is marked Treat.");
  }
  // Latest record of each (form, teeth) group, groups in order first seen.
  std::vector<std::string> order;
  std::map<std::string, const ProcedureRecord*> latest;
  for (const auto& p : procedures) {
    if (p.status != ACTIVE) continue;
    // The same form on other teeth is its own group. [16,17] and [17,16] also count as different
    // groups. Procedures arrive ordered by date and creation, so the last assignment is the latest
    // record.
    const auto key = p.form + "|" + json::serialize(p.teeth);
    if (!latest.contains(key)) order.push_back(key);
    latest[key] = &p;
  }
  for (const auto& key : order)
    if (const auto reason = in_progress_reason(*latest[key]))
      reasons.emplace(latest[key]->form, *reason);
  json::array out;
  for (const auto& form : FORM_ORDER)
    if (const auto r = reasons.find(form); r != reasons.end())
      out.push_back(json::object{{"key", form}, {"reason", r->second}});
  return out;
}

// Keys are tooth numbers as text. Findings arrive oldest first, so a later active tooth finding
// overwrites an earlier one for the same tooth, whatever its plan. A finding on several teeth
// writes each of them.
json::object tooth_chart(const std::vector<Finding>& findings) {
  json::object chart;
  for (const auto& f : findings) {
    if (f.status != ACTIVE || f.kind != "tooth") continue;
    for (const auto& t : f.teeth)
      chart[json::serialize(t)] =
          json::object{{"condition", f.condition.empty() ? f.text : f.condition},
                       {"plan", f.plan},
                       {"missing", f.condition == "Missing"},
                       {"date", f.visit_date}};
  }
  return chart;
}

// Endo keeps the latest record per tooth and skips records without a "tooth" value. For ortho,
// visit_no is the number of active ortho records plus one. breakages adds up the teeth that
// parse_teeth reads from every brackets_broken text. history holds the newest three, newest first.
// Generic records keep the latest per non-bespoke form.
json::object carry_over(const std::vector<ProcedureRecord>& procedures) {
  json::object endo, generic;
  std::vector<const ProcedureRecord*> ortho;
  std::int64_t breakages = 0;
  for (const auto& p : procedures) {
    if (p.status != ACTIVE) continue;
    if (p.form == "endo") {
      if (const auto* tooth = p.data.if_contains("tooth"))
        endo[json::serialize(*tooth)] = json::object{{"date", p.visit_date}, {"data", p.data}};
    } else if (p.form == "ortho") {
      ortho.push_back(&p);
      if (const auto* broken = p.data.if_contains("brackets_broken"); broken && broken->is_string())
        breakages += static_cast<std::int64_t>(parse_teeth(*broken).size());
    } else if (!is_bespoke(p.form)) {
      generic[p.form] =
          json::object{{"date", p.visit_date}, {"data", p.data}, {"summary", p.summary}};
    }
  }
  json::array history;
  for (auto it = ortho.rbegin(); it != ortho.rend() && history.size() < 3; ++it)
    history.push_back(json::object{{"date", (*it)->visit_date}, {"summary", (*it)->summary}});
  return json::object{
      {"endo", std::move(endo)},
      {"ortho", json::object{{"visit_no", static_cast<std::int64_t>(ortho.size()) + 1},
                             {"breakages", breakages},
                             {"last", ortho.empty() ? json::value(nullptr) : ortho.back()->data},
                             {"history", std::move(history)}}},
      {"generic", std::move(generic)}};
}

// note_today is null when no note exists for today's IST date.
void add_plan_sections(json::object& view, db::Unit& db, const db::Scope& scope,
                       const std::string& patient_id, const std::vector<Finding>& findings,
                       const std::vector<ProcedureRecord>& procedures) {
  view["plan"] = plan_json(db, scope, patient_id, findings, procedures);
  const auto today_note = note_on(db, scope, patient_id, today());
  view["note_today"] = today_note ? json::value(note_json(db, scope, *today_note)) : nullptr;
  json::array notes;
  for (const auto& n : earlier_notes(db, scope, patient_id))
    notes.push_back(note_json(db, scope, n));
  view["notes"] = std::move(notes);
}

}  // namespace

// ---- settings -------------------------------------------------------------

ExamSettings effective_settings(db::Unit& db, const db::Scope& scope) {
  const auto stored = stored_settings(db, scope);
  ExamSettings out;
  const auto* protocols = stored.if_contains("protocols");
  if (protocols && protocols->is_object() && !protocols->get_object().empty()) {
    out.protocols = protocols->get_object();
    out.is_default_protocols = false;
  } else {
    out.protocols = default_protocols();
  }
  const auto* consultants = stored.if_contains("consultants");
  out.consultants = consultants && consultants->is_array() && !consultants->get_array().empty()
                        ? consultants->get_array()
                        : default_consultants();
  return out;
}

// A protocol whose steps are not an array becomes an empty list. Non-string steps are skipped.
Protocols protocols_of(const ExamSettings& settings) {
  Protocols out;
  for (const auto& [name, steps] : settings.protocols) {
    auto& list = out[std::string(name)];
    if (steps.is_array())
      for (const auto& s : steps.get_array())
        if (s.is_string()) list.emplace_back(s.get_string());
  }
  return out;
}

json::object settings_json(const ExamSettings& s) {
  return json::object{{"protocols", s.protocols},
                      {"consultants", s.consultants},
                      {"is_default_protocols", s.is_default_protocols}};
}

// Only the parts given are replaced, and other stored keys are kept. Both parts are cleaned before
// any write, so a refusal leaves the row unchanged. The answer is re-read through
// effective_settings, so emptied protocols come back as the defaults.
ExamSettings save_settings(db::Unit& db, const db::Scope& scope,
                           const std::optional<json::array>& consultants,
                           const std::optional<json::object>& protocols) {
  auto data = stored_settings(db, scope);
  if (consultants) data["consultants"] = cleaned_consultants(*consultants);
  if (protocols) data["protocols"] = cleaned_protocols(*protocols);
  const auto text = json::serialize(data);
  if (db::select_one(db, scope, exam_settings_table()))
    db::update(db, scope, exam_settings_table(), "clinic_id", scope.clinic_id(),
               {{"data", text}, {"updated_at", stamp()}});
  else
    db::insert(db, scope, exam_settings_table(), {{"data", text}, {"updated_at", stamp()}});
  return effective_settings(db, scope);
}

// ---- findings -------------------------------------------------------------

void check_visit(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                 const std::string& appointment_id) {
  // Uses the same 404 for a missing appointment and for another patient's appointment.
  const auto a = diary::find_appointment(db, scope, appointment_id);
  if (!a || a->patient_id != patient_id) throw core::Refusal(404, "Appointment not found");
}

// Every check runs before the insert, so a refused finding writes nothing. Parse errors in the
// teeth become 422s with parse_teeth's message.
Finding record_finding(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                       const FindingIn& in) {
  if (!listed(KINDS, in.kind))
    throw core::Refusal(422, "kind must be one of tooth, soft, occ, gen");
  std::vector<int> teeth;
  try {
    teeth = parse_teeth(in.teeth);
  } catch (const ExamError& e) {
    throw core::Refusal(422, e.what());
  }
  if (in.kind == "tooth" && teeth.empty())
    throw core::Refusal(422, "A tooth finding needs at least one tooth.");
  // Teeth given with a non-tooth kind are dropped without an error.
  if (in.kind != "tooth") teeth.clear();
  const auto site = trimmed(in.site);
  // A blank soft-tissue site is allowed and becomes DEFAULT_SOFT_SITE below. A named site must be
  // in SOFT_SITES exactly after trimming.
  if (in.kind == "soft" && !site.empty() && !SOFT_SITES.contains(site))
    throw core::Refusal(422, "'" + site + "' is not a soft-tissue site.");
  const auto condition = trimmed(in.condition);
  // The free text wins when it is not blank. Otherwise the condition is the wording, and both
  // blank is refused.
  const auto wording = trimmed(in.text).empty() ? condition : trimmed(in.text);
  if (wording.empty()) throw core::Refusal(422, "Say what was found.");
  if (!in.appointment_id.empty()) check_visit(db, auth::scope(by), patient.id, in.appointment_id);
  // Measures the detail as serialized JSON, so quotes and brackets count towards the 2000
  // characters.
  if (json::serialize(in.detail).size() > MAX_DETAIL_CHARS)
    throw core::Refusal(422, "Too much detail on one finding.");
  const auto plan = in.plan.empty() ? default_plan(in.kind, condition) : in.plan;
  check_plan(plan);

  Finding f;
  f.patient_id = patient.id;
  f.appointment_id = in.appointment_id;
  f.visit_date = today();
  f.kind = in.kind;
  f.teeth = teeth_array(teeth);
  // A tooth finding on [16, 17] gets the site "16, 17".
  f.site = in.kind == "tooth" ? teeth_text(f.teeth) : (site.empty() ? default_site(in.kind) : site);
  f.condition = condition;
  f.text = wording;
  f.detail = in.detail;
  f.plan = plan;
  f.created_by = by.id;
  f.created_at = f.updated_at = stamp();
  db::insert(db, auth::scope(by), exam_findings_table(), f);
  return f;
}

// A plan change is allowed on any active finding. A re-wording is allowed only on the day the
// finding was recorded, and the new text must not be blank. Only plan, text and updated_at are
// written.
Finding update_finding(db::Unit& db, const auth::User& by, Finding f,
                       const std::optional<std::string>& plan,
                       const std::optional<std::string>& text) {
  if (f.status != ACTIVE) throw core::Refusal(409, "This finding was voided.");
  const auto was = f.plan;
  if (plan) {
    check_plan(*plan);
    f.plan = *plan;
  }
  if (text) {
    if (f.visit_date != today())
      throw core::Refusal(409,
                          "Only today's findings can be re-worded. Void it and add a new one.");
    if (trimmed(*text).empty()) throw core::Refusal(422, "A finding needs words.");
    f.text = trimmed(*text);
  }
  // A Treat finding treated to completion stays in the plan, shown done.
  if (was == "treat" && f.plan == "done") keep_in_plan(db, by, f);
  f.updated_at = stamp();
  db::update(db, auth::scope(by), exam_findings_table(), "id", f.id,
             db::values_of(f, {"plan", "text", "updated_at"}));
  return f;
}

// A same-day void needs no reason. A finding from an earlier visit needs at least 3 characters,
// counted by utf8_length after trimming. The status is not checked first, so voiding again just
// replaces the reason.
Finding void_finding(db::Unit& db, const db::Scope& scope, Finding f, const std::string& reason) {
  const auto why = trimmed(reason);
  if (f.visit_date != today() && core::utf8_length(why) < 3)
    throw core::Refusal(422, "Say why an earlier visit's finding is being voided.");
  f.status = VOIDED;
  f.void_reason = why;
  f.updated_at = stamp();
  db::update(db, scope, exam_findings_table(), "id", f.id,
             db::values_of(f, {"status", "void_reason", "updated_at"}));
  return f;
}

// ---- procedures -----------------------------------------------------------

ProcedureRecord record_procedure(db::Unit& db, const auth::User& by,
                                 const patients::Patient& patient,
                                 const std::string& appointment_id, const std::string& form,
                                 const json::object& data) {
  const auto scope = auth::scope(by);
  if (!known_form(form)) throw core::Refusal(422, "Unknown form '" + form + "'.");
  if (json::serialize(data).size() > MAX_FORM_DATA_CHARS)
    throw core::Refusal(422, "This record is too large.");
  if (!appointment_id.empty()) check_visit(db, scope, patient.id, appointment_id);
  CleanedForm cleaned;
  try {
    cleaned = clean_form(form, data, protocols_of(effective_settings(db, scope)));
  } catch (const ExamError& e) {
    throw core::Refusal(422, e.what());
  }
  ProcedureRecord p;
  p.patient_id = patient.id;
  p.appointment_id = appointment_id;
  p.visit_date = today();
  p.form = form;
  p.teeth = teeth_array(cleaned.teeth);
  p.data = std::move(cleaned.data);
  p.summary = summarise(form, p.data);
  p.created_by = by.id;
  p.created_at = stamp();
  db::insert(db, scope, exam_procedures_table(), p);
  return p;
}

ProcedureRecord void_procedure(db::Unit& db, const db::Scope& scope, ProcedureRecord p,
                               const std::string& reason) {
  const auto why = trimmed(reason);
  if (p.visit_date != today() && core::utf8_length(why) < 3)
    throw core::Refusal(422, "Say why an earlier visit's record is being voided.");
  p.status = VOIDED;
  p.void_reason = why;
  db::update(db, scope, exam_procedures_table(), "id", p.id,
             db::values_of(p, {"status", "void_reason"}));
  return p;
}

// ---- habits ---------------------------------------------------------------

std::size_t set_habits(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                       const std::vector<HabitIn>& listed_habits) {
  const auto scope = auth::scope(by);
  std::map<std::string, std::string> wanted;  // the later entry of a repeat counts
  for (const auto& h : listed_habits) {
    if (!HABIT_KEYS.contains(h.habit)) throw core::Refusal(422, "Unknown habit '" + h.habit + "'.");
    wanted[h.habit] = trimmed(h.detail);
  }
  std::set<std::string> current;
  for (auto& row : habits_of(db, scope, patient.id)) {
    if (row.ended_on) continue;
    const auto w = wanted.find(row.habit);
    if (w == wanted.end()) {
      db::update(db, scope, patient_habits_table(), "id", row.id, {{"ended_on", today()}});
    } else {
      current.insert(row.habit);
      if (row.detail != w->second)
        db::update(db, scope, patient_habits_table(), "id", row.id, {{"detail", w->second}});
    }
  }
  for (const auto& [habit, detail] : wanted) {
    if (current.contains(habit)) continue;
    PatientHabit h;
    h.patient_id = patient.id;
    h.habit = habit;
    h.detail = detail;
    h.recorded_on = today();
    h.recorded_by = by.id;
    db::insert(db, scope, patient_habits_table(), h);
  }
  return wanted.size();
}

// Splits every habit row by whether ended_on is set, keeping the oldest-first order in both lists.
json::object habits_json(db::Unit& db, const db::Scope& scope, const std::string& patient_id) {
  json::array current, stopped;
  for (const auto& h : habits_of(db, scope, patient_id))
    (h.ended_on ? stopped : current).push_back(habit_json(h));
  return json::object{{"habits", std::move(current)}, {"habits_stopped", std::move(stopped)}};
}

// ---- answers --------------------------------------------------------------

json::object finding_json(const Finding& f) {
  return json::object{{"id", f.id},
                      {"appointment_id", f.appointment_id},
                      {"visit_date", f.visit_date},
                      {"kind", f.kind},
                      {"site", f.site},
                      {"teeth", f.teeth},
                      {"condition", f.condition},
                      {"text", f.text},
                      {"detail", f.detail},
                      {"plan", f.plan},
                      {"status", f.status},
                      {"void_reason", f.void_reason}};
}

// form_name is derived on each read, not stored with the record.
json::object procedure_json(const ProcedureRecord& p) {
  return json::object{{"id", p.id},
                      {"appointment_id", p.appointment_id},
                      {"visit_date", p.visit_date},
                      {"form", p.form},
                      {"form_name", form_name(p.form)},
                      {"teeth", p.teeth},
                      {"data", p.data},
                      {"summary", p.summary},
                      {"status", p.status},
                      {"void_reason", p.void_reason}};
}

// Joins the patient line, the case, medical and habits lines that are not empty, and a closing
// question, with newlines. The consultant is the first whose role matches exactly. With none it is
// null, and an empty phone goes to wa_number.
json::object consult_message(db::Unit& db, const db::Scope& scope, const patients::Patient& patient,
                             const std::string& role, const std::string& form,
                             const json::object& data, bool share_name) {
  const auto settings = effective_settings(db, scope);
  std::vector<std::string> lines = {patient_line(patient, share_name)};
  for (const auto& line :
       {case_line(form, data, protocols_of(settings)), medical_line(patient.medical_flags),
        habits_line(habits_of(db, scope, patient.id))})
    if (!line.empty()) lines.push_back(line);
  lines.emplace_back("Could you advise, or see the patient at your next visit?");
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;

  json::value consultant = nullptr;
  for (const auto& c : settings.consultants)
    if (c.as_object().at("role").as_string() == role) {
      consultant = c;
      break;
    }
  const std::string phone =
      consultant.is_null() ? "" : std::string(consultant.as_object().at("phone").as_string());
  return json::object{{"text", text},
                      {"consultant", consultant},
                      {"wa_url", messaging::wa_link(messaging::wa_number(phone), text)}};
}

// Reads the visit, findings and procedures once and derives every section from those lists.
// Settings are read again here, for the screen.
json::object exam_view(db::Unit& db, const db::Scope& scope, const patients::Patient& patient,
                       const std::string& appointment_id) {
  const auto visit = visit_of(db, scope, patient.id, appointment_id);
  const auto findings =
      patient_rows<Finding>(db, scope, exam_findings_table(), patient.id, "visit_date, created_at");
  const auto procedures = patient_rows<ProcedureRecord>(db, scope, exam_procedures_table(),
                                                        patient.id, "visit_date, created_at");
  const auto day = today();
  json::array today_list, carried, recent;
  for (const auto& f : findings) {
    // Today's list includes voided findings, so they can show with their reason. Earlier findings
    // appear only when active and marked Treat or Watch.
    if (f.visit_date == day)
      today_list.push_back(finding_json(f));
    else if (f.status == ACTIVE && (f.plan == "treat" || f.plan == "watch"))
      carried.push_back(finding_json(f));
  }
  // The newest 60 procedures, newest first, voided ones included.
  for (auto it = procedures.rbegin();
       it != procedures.rend() && recent.size() < MAX_LISTED_PROCEDURES; ++it)
    recent.push_back(procedure_json(*it));

  auto habits = habits_json(db, scope, patient.id);
  json::object view{
      {"patient_id", patient.id},
      {"today", day},
      {"visit", visit ? json::value(json::object{{"id", visit->id},
                                                 {"starts_at", visit->starts_at},
                                                 {"treatment_slug", visit->treatment_slug},
                                                 {"status", visit->status}})
                      : json::value(nullptr)},
      {"forms", forms_for_visit(visit, findings, procedures)},
      {"findings_today", std::move(today_list)},
      {"findings_carried", std::move(carried)},
      {"chart", tooth_chart(findings)},
      {"procedures", std::move(recent)},
      {"habits", habits.at("habits")},
      {"habits_stopped", habits.at("habits_stopped")},
      {"carry", carry_over(procedures)},
      {"settings", settings_json(effective_settings(db, scope))}};
  add_plan_sections(view, db, scope, patient.id, findings, procedures);
  return view;
}

}  // namespace vc::clinical
