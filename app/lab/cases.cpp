/*
 * Keeps the clinic's lab-work register. Cases are raised from billed lines, either automatically
 * through hooks installed in the bills module or in bulk by sync, or they are made by hand. They
 * are then edited, split into parts and moved through their stages, and each change stamps who
 * last reviewed the case and writes an audit entry. Rows live in the lab_cases table, and every
 * read and write goes through the caller's clinic scope. Reading turns cases into JSON with
 * patient name and phone, the other parts of the same bill line, lateness and waiting time, plus
 * cost fields for the owner only; register_bill_hooks must run before bills can raise, cancel or
 * delete cases.
 */
#include "app/lab/cases.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/core/audit.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/lab/labwork.h"
#include "app/money/bills.h"

namespace vc::lab {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.labwork"); }

std::string now_text() { return core::iso_datetime(core::utcnow()); }

// Trims the text, then keeps at most n characters.
std::string cut(std::string_view text, std::size_t n) {
  return core::first_chars(core::trim(text), n);
}

// Missing, empty or unparsable text all give no date.
std::optional<core::Date> date_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return core::parse_date(*text);
}

// The result is signed: negative when to is before from.
std::int64_t days_between(core::Date from, core::Date to) {
  return (std::chrono::sys_days{to} - std::chrono::sys_days{from}).count();
}

std::string lower(std::string_view s) { return core::ascii_lower(s); }

// Entries that are not integers are dropped without error.
std::vector<std::int64_t> teeth_of(const json::array& a) {
  std::vector<std::int64_t> out;
  for (const auto& v : a)
    if (v.is_int64()) out.push_back(v.as_int64());
  return out;
}

json::array teeth_array(const std::vector<std::int64_t>& teeth) {
  json::array out;
  for (auto t : teeth) out.push_back(t);
  return out;
}

// E.g. {14, 15, 16} gives "14, 15, 16".
std::string joined_teeth(const std::vector<std::int64_t>& teeth) {
  std::string out;
  for (auto t : teeth) out += (out.empty() ? "" : ", ") + std::to_string(t);
  return out;
}

// Every staff write to a case goes through this, and it is what takes a case off the "unreviewed"
// view.
void mark_reviewed(LabCase& c, const auth::User& by) {
  c.reviewed_at = now_text();
  c.reviewed_by = by.id;
}

// Updates the row matched by id within the scope, writing every remaining column of c.
void save(db::Unit& db, const db::Scope& scope, const LabCase& c) {
  auto values = db::values_of(c);
  // Who raised the case and when never change.
  std::erase_if(values, [](const auto& v) {
    return v.first == "id" || v.first == "clinic_id" || v.first == "created_at" ||
           v.first == "created_by";
  });
  db::update(db, scope, lab_cases_table(), "id", c.id, values);
}

// Uses created order, so the oldest case of a bill comes first.
std::vector<LabCase> bill_cases(db::Unit& db, const db::Scope& scope, const std::string& bill_id) {
  return db::from_rows<LabCase>(db::select(db, scope, lab_cases_table(), "bill_id = ?", {bill_id},
                                           "ORDER BY created_at, id"));
}

std::string display(const std::optional<std::string>& day) {
  const auto d = date_of(day);
  return d ? core::fmt_date(*d) : std::string();
}

// Returns the stored text as it is, without reparsing it, unlike display().
json::value date_or_null(const std::optional<std::string>& day) {
  if (!day || day->empty()) return nullptr;
  return json::value(*day);
}

}  // namespace

// ---- the bills' side ---------------------------------------------------------

std::vector<LabCase> raise_for_bill(db::Unit& db, const db::Scope& scope,
                                    const std::string& created_by, const money::Bill& bill,
                                    const std::optional<std::vector<money::BillItem>>& given) {
  // Makes one pending case for each lab-work line of a bill that has none yet. Running it again on
  // the same bill raises nothing new, which is what lets sync rescan bills.
  std::vector<LabCase> made;
  // A voided bill raises nothing.
  if (bill.status == money::VOIDED) return made;
  std::vector<money::BillItem> lines;
  // Lines handed in by the bills hook are used as given. Otherwise they are read in line order,
  // joined to bills so that only this clinic's bill matches.
  if (given) {
    lines = *given;
  } else {
    lines = db::from_rows<money::BillItem>(
        db.query("SELECT i.* FROM bill_items i JOIN bills b ON b.id = i.bill_id "
                 "WHERE b.clinic_id = ? AND i.bill_id = ? ORDER BY i.line_no",
                 {scope.clinic_id(), bill.id}));
  }
  if (lines.empty()) return made;
  // Lines that already have a case on this bill, including lines split into parts, are skipped
  // below.
  std::set<std::string> raised;
  for (const auto& r :
       db.query("SELECT bill_item_id FROM lab_cases WHERE clinic_id = ? AND bill_id = ? AND "
                "bill_item_id <> ''",
                {scope.clinic_id(), bill.id}))
    raised.insert(r.str("bill_item_id"));
  const auto issued = core::parse_datetime(bill.issued_at);
  // Every case from one bill shares the bill's issue date; an unparsable issued_at falls back to
  // today in IST.
  const auto billed_on = core::iso_date(issued ? core::date_of(*issued) : core::today_ist());
  for (const auto& line : lines) {
    if (raised.count(line.id)) continue;
    // Lines that classify() does not recognise as lab work get no case.
    const auto kind = classify(line.rate_code, line.treatment_slug);
    if (!kind) continue;
    LabCase c;
    c.patient_id = bill.patient_id;
    c.bill_id = bill.id;
    c.bill_item_id = line.id;
    c.appointment_id = bill.appointment_id;
    c.rate_code = normal_code(line.rate_code);
    c.treatment_slug = line.treatment_slug;
    c.kind = kind->kind;
    // The label falls back from the catalogue label to the line's own label, then to "Lab work".
    const std::string label = !kind->label.empty()              ? kind->label
                              : !core::trim(line.label).empty() ? std::string(line.label)
                                                                : "Lab work";
    c.label = cut(label, MAX_LABEL);
    c.tooth_numbers = line.tooth_numbers;
    // A quantity of zero or less still makes a one-unit case.
    c.units = std::max<std::int64_t>(line.qty, 1);
    c.billed_on = billed_on;
    c.billed_amount = line.line_total;
    c.stage = "pending";
    // Auto-created cases start unreviewed, unlike hand-made ones.
    c.auto_created = true;
    c.created_by = created_by;
    db::insert(db, scope, lab_cases_table(), c);
    made.push_back(std::move(c));
  }
  if (!made.empty())
    logger()->info("lab register: raised {} case(s) from {}", made.size(), bill.id);
  return made;
}

std::int64_t cancel_for_bill(db::Unit& db, const db::Scope& scope, const money::Bill& bill,
                             const std::string& reason, const std::string& actor_id) {
  // Cancels only the bill's open cases, leaving others as they are, and returns how many changed.
  std::int64_t n = 0;
  for (auto& c : bill_cases(db, scope, bill.id)) {
    if (!is_open(c.stage)) continue;
    c.stage = "cancelled";
    c.cancelled_at = now_text();
    c.cancelled_by = actor_id;
    c.cancel_reason = core::first_chars(reason, MAX_CANCEL_REASON);
    // Only the four cancellation columns are written, so other fields stay as stored.
    db::update(db, scope, lab_cases_table(), "id", c.id,
               db::values_of(c, {"stage", "cancelled_at", "cancelled_by", "cancel_reason"}));
    ++n;
  }
  return n;
}

bool has_lab_work_sent(db::Unit& db, const db::Scope& scope, const money::Bill& bill) {
  // True once any case on the bill is in a stage other than pending or cancelled.
  return db::select_one(db, scope, lab_cases_table(), "bill_id = ? AND stage NOT IN (?, ?)",
                        {bill.id, db::val("pending"), db::val("cancelled")})
      .has_value();
}

void delete_for_bill(db::Unit& db, const db::Scope& scope, const money::Bill& bill) {
  // Removes every case of the bill, whatever its stage.
  db.exec("DELETE FROM lab_cases WHERE clinic_id = ? AND bill_id = ?",
          {scope.clinic_id(), bill.id});
}

void register_bill_hooks() {
  // raise_for_bill is wrapped so it takes the acting user, derives the scope from them and reports
  // a count; the other three match their hook signatures directly.
  money::set_lab_hooks({.raise_for_bill =
                            [](db::Unit& db, const auth::User& by, const money::Bill& bill,
                               const std::vector<money::BillItem>& lines) {
                              return static_cast<std::int64_t>(
                                  raise_for_bill(db, auth::scope(by), by.id, bill, lines).size());
                            },
                        .cancel_for_bill = cancel_for_bill,
                        .has_lab_work_sent = has_lab_work_sent,
                        .delete_lab_cases = delete_for_bill});
}

// ---- the register ----------------------------------------------------------------

SyncResult sync(db::Unit& db, const auth::User& by, std::int64_t days, const std::string& ip) {
  // Rescans non-voided bills, oldest first, and raises cases for lab-work lines that lack one.
  const auto scope = auth::scope(by);
  std::string where = "status <> ?";
  db::Params params{db::val(money::VOIDED)};
  // days <= 0 scans every bill. days = 7 keeps bills issued from 00:00 seven days before today
  // (IST).
  if (days > 0) {
    // issued_at is IST wall clock; a day's first instant bounds it.
    where += " AND issued_at >= ?";
    params.push_back(core::iso_date(core::add_days(core::today_ist(), -static_cast<int>(days))) +
                     "T00:00:00");
  }
  SyncResult out;
  for (const auto& bill : db::from_rows<money::Bill>(
           db::select(db, scope, money::bills_table(), where, params, "ORDER BY issued_at, id"))) {
    ++out.bills_scanned;
    out.raised += static_cast<std::int64_t>(raise_for_bill(db, scope, by.id, bill).size());
  }
  // An audit entry is written only when at least one case was raised.
  if (out.raised > 0)
    core::audit(db, by.actor(), "labcase.sync", "clinic", scope.clinic_id(),
                {{"bills_scanned", out.bills_scanned}, {"raised", out.raised}}, ip);
  return out;
}

LabCase create_case(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                    const CaseIn& in, const std::string& ip) {
  // Anonymised patients get no new cases.
  if (patient.anonymised_at) throw core::Refusal(409, "This record has been anonymised.");
  const auto kind = classify(in.rate_code, in.treatment_slug);
  std::string label(core::trim(in.label));
  // An empty label takes the catalogue label of the classified kind; with neither, the request is
  // refused.
  if (label.empty() && kind) label = kind->label;
  if (label.empty())
    throw core::Refusal(422, "Say what the work is — a crown, a denture, an appliance.");
  const auto today = core::today_ist();
  auto billed_on = today;
  // billed_on defaults to today and may be any past date, but never a future one.
  if (!core::trim(in.billed_on).empty()) {
    const auto d = core::parse_date(core::trim(in.billed_on));
    if (!d) throw core::Refusal(422, "billed_on must be YYYY-MM-DD.");
    if (*d > today)
      throw core::Refusal(
          422, "A case cannot be billed in the future — it tracks work already charged for.");
    billed_on = *d;
  }
  const auto scope = auth::scope(by);
  LabCase c;
  c.patient_id = patient.id;
  // bill_id is cut to 32 characters but not looked up against any bill.
  c.bill_id = cut(in.bill_id, 32);
  c.rate_code = normal_code(in.rate_code);
  c.treatment_slug = cut(in.treatment_slug, 60);
  c.kind = kind ? kind->kind : "";
  c.label = cut(label, MAX_LABEL);
  c.tooth_numbers = in.tooth_numbers;
  c.units = in.units;
  c.billed_on = core::iso_date(billed_on);
  c.billed_amount = in.billed_amount;
  c.lab_name = cut(in.lab_name, 120);
  c.shade = cut(in.shade, 40);
  c.docket_no = cut(in.docket_no, 60);
  c.notes = cut(in.notes, 2000);
  c.stage = "pending";
  c.auto_created = false;
  // Hand-made cases are marked reviewed at creation, so they never appear as unreviewed.
  mark_reviewed(c, by);
  c.created_by = by.id;
  db::insert(db, scope, lab_cases_table(), c);
  core::audit(
      db, by.actor(), "labcase.create", "lab_case", c.id,
      {{"patient_id", c.patient_id}, {"rate_code", c.rate_code}, {"billed_on", c.billed_on}}, ip);
  return c;
}

LabCase patch_case(db::Unit& db, const auth::User& by, LabCase c, const json::object& sent,
                   const std::string& ip) {
  // Cancelled cases take no further edits.
  if (c.stage == "cancelled") throw core::Refusal(409, "This case has been cancelled.");
  // The owner check tests whether the key is present, so even a null lab_cost from another role is
  // refused.
  if ((sent.contains("lab_cost") || sent.contains("lab_invoice_no")) && by.role != auth::OWNER)
    throw core::Refusal(403, COST_OWNER_ONLY);
  // Treats null the same as an absent key, so a null text field leaves the stored value unchanged.
  const auto value = [&](const char* name) -> const json::value* {
    const auto* v = sent.if_contains(name);
    return v && !v->is_null() ? v : nullptr;
  };
  // Unlike the fields below, an expected_on that is present but null or blank clears the date.
  if (sent.contains("expected_on")) {
    const auto* v = value("expected_on");
    const std::string text = v ? std::string(core::trim(v->as_string())) : "";
    if (text.empty()) {
      c.expected_on.reset();
    } else {
      const auto d = core::parse_date(text);
      if (!d) throw core::Refusal(422, "expected_on must be YYYY-MM-DD.");
      // A due date earlier than sent_on is refused; with no sent_on, any valid date is accepted.
      if (const auto sent_on = date_of(c.sent_on); sent_on && *d < *sent_on)
        throw core::Refusal(
            422, "Due back before it was sent (" + core::fmt_date(*sent_on) + "). Check the date.");
      c.expected_on = core::iso_date(*d);
    }
  }
  const std::vector<std::pair<const char*, std::size_t>> texts = {
      {"lab_name", 120}, {"shade", 40},   {"docket_no", 60},
      {"label", 120},    {"notes", 2000}, {"lab_invoice_no", 60}};
  // Each name in texts sets exactly one field, trimmed and cut to its limit.
  for (const auto& [name, limit] : texts) {
    const auto* v = value(name);
    if (!v) continue;
    const auto text = cut(v->as_string(), limit);
    const std::string_view n(name);
    if (n == "lab_name") c.lab_name = text;
    if (n == "shade") c.shade = text;
    if (n == "docket_no") c.docket_no = text;
    if (n == "label") c.label = text;
    if (n == "notes") c.notes = text;
    if (n == "lab_invoice_no") c.lab_invoice_no = text;
  }
  // lab_cost and tooth_numbers are taken as sent, without the length limits the text fields get.
  if (const auto* v = value("lab_cost")) c.lab_cost = v->as_int64();
  if (const auto* v = value("tooth_numbers")) c.tooth_numbers = v->as_array();
  mark_reviewed(c, by);
  save(db, auth::scope(by), c);
  json::array fields;
  std::vector<std::string> names;
  // The audit records only the names of the sent keys, sorted, not their values.
  for (const auto& kv : sent) names.emplace_back(kv.key());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) fields.push_back(json::string(n));
  core::audit(db, by.actor(), "labcase.update", "lab_case", c.id, {{"fields", std::move(fields)}},
              ip);
  return c;
}

namespace {

// Validates a split and makes the new part (staged, not committed).
SplitResult do_split(db::Unit& db, const auth::User& by, LabCase c,
                     std::optional<std::int64_t> units, const json::array& given_teeth) {
  // Only open cases can be split, and only when they have more than one unit.
  if (!is_open(c.stage))
    throw core::Refusal(409, "This case is " + lower(stage_label(c.stage)) +
                                 ". There is nothing left to send in phases.");
  if (c.units <= 1)
    throw core::Refusal(409, "This case is a single unit — there is nothing to split off.");
  // Duplicate teeth in the request are dropped, keeping first-seen order.
  auto case_teeth = teeth_of(c.tooth_numbers);
  std::vector<std::int64_t> moved_teeth;
  for (auto t : teeth_of(given_teeth))
    if (std::find(moved_teeth.begin(), moved_teeth.end(), t) == moved_teeth.end())
      moved_teeth.push_back(t);
  std::int64_t n = 0;
  if (!moved_teeth.empty()) {
    // When the case lists teeth, each moved tooth must be one of them; a case without teeth
    // accepts any tooth.
    if (!case_teeth.empty())
      for (auto t : moved_teeth)
        if (std::find(case_teeth.begin(), case_teeth.end(), t) == case_teeth.end())
          throw core::Refusal(422, "Tooth " + std::to_string(t) +
                                       " is not on this case. It covers " +
                                       joined_teeth(case_teeth) + ".");
    // Naming teeth decides the count; units is used only when no teeth are given.
    n = static_cast<std::int64_t>(moved_teeth.size());
  } else {
    n = units.value_or(0);
  }
  if (n < 1) throw core::Refusal(422, "Say how many units are going, or which teeth.");
  // The part must leave at least one unit behind; e.g. on a 3-unit case, n may be 1 or 2.
  if (n >= c.units)
    throw core::Refusal(422, "That is all " + std::to_string(c.units) +
                                 " units. Splitting is for sending part of a case — move the "
                                 "whole thing instead.");
  // When only a count was given, the first n of the case's teeth go with the part; e.g. units 2 on
  // teeth 14, 15, 16 moves 14 and 15.
  if (moved_teeth.empty() && !case_teeth.empty())
    moved_teeth.assign(
        case_teeth.begin(),
        case_teeth.begin() + std::min<std::size_t>(static_cast<std::size_t>(n), case_teeth.size()));
  LabCase part;
  part.patient_id = c.patient_id;
  part.bill_id = c.bill_id;
  part.bill_item_id = c.bill_item_id;
  part.appointment_id = c.appointment_id;
  part.rate_code = c.rate_code;
  part.treatment_slug = c.treatment_slug;
  part.kind = c.kind;
  part.label = c.label;
  part.billed_on = c.billed_on;
  // The part copies the stage, dates, lab and docket, so it stands where the whole case stood
  // until it is moved.
  part.stage = c.stage;
  part.lab_name = c.lab_name;
  part.shade = c.shade;
  part.docket_no = c.docket_no;
  part.lab_invoice_no = c.lab_invoice_no;
  part.sent_on = c.sent_on;
  part.expected_on = c.expected_on;
  part.trial_on = c.trial_on;
  part.received_on = c.received_on;
  part.fitted_on = c.fitted_on;
  part.notes = c.notes;
  part.tooth_numbers = teeth_array(moved_teeth);
  part.units = n;
  // Rounded down for the part, the rest stays: the parts still add up.
  part.billed_amount = c.billed_amount * n / c.units;
  // E.g. 1000 over 3 units with n = 2: the part gets 666 and the case keeps 334.
  c.billed_amount -= part.billed_amount;
  if (c.lab_cost) {
    // A known lab cost divides the same way; an unknown cost stays unknown on both.
    part.lab_cost = *c.lab_cost * n / c.units;
    *c.lab_cost -= *part.lab_cost;
  }
  // The part counts as hand-made and starts with no remakes, while the remainder keeps its
  // history.
  part.auto_created = false;
  part.remakes = 0;
  part.created_by = by.id;
  mark_reviewed(part, by);
  // Units and teeth are taken off the remainder so it matches what the part did not take.
  c.units -= n;
  std::erase_if(case_teeth, [&](std::int64_t t) {
    return std::find(moved_teeth.begin(), moved_teeth.end(), t) != moved_teeth.end();
  });
  c.tooth_numbers = teeth_array(case_teeth);
  mark_reviewed(c, by);
  const auto scope = auth::scope(by);
  // Both writes go through the caller's unit; nothing is committed here.
  db::insert(db, scope, lab_cases_table(), part);
  save(db, scope, c);
  return {std::move(part), std::move(c)};
}

}  // namespace

SplitResult split_case(db::Unit& db, const auth::User& by, LabCase c,
                       std::optional<std::int64_t> units, const json::array& teeth,
                       const std::string& ip) {
  auto out = do_split(db, by, std::move(c), units, teeth);
  // The audit entry is filed against the remainder, with the part's id and both unit counts.
  core::audit(db, by.actor(), "labcase.split", "lab_case", out.remainder.id,
              {{"part", out.part.id},
               {"units", out.part.units},
               {"left", out.remainder.units},
               {"patient_id", out.remainder.patient_id}},
              ip);
  return out;
}

LabCase move_stage(db::Unit& db, const auth::User& by, LabCase c, const StageIn& in,
                   const std::string& ip) {
  const auto& target = in.stage;
  bool split = false;
  // A partial send: the units going split off first, and the move applies to
  // them alone. A refusal below rolls the split back with everything else.
  if (target == "at_lab" && (in.units || !in.tooth_numbers.empty()) && c.units > 1) {
    // From here on c is the new part, so the checks and the move below apply to it, and the
    // remainder stays at its old stage.
    c = do_split(db, by, std::move(c), in.units, in.tooth_numbers).part;
    split = true;
  }
  const auto* to = find_stage(target);
  // Only stage names known to find_stage are accepted; anything else is refused.
  if (!to)
    throw core::Refusal(
        422, "Unknown stage. Use one of: pending, at_lab, trial, ready, fitted, cancelled");
  if (c.stage == target) throw core::Refusal(409, "This case is already " + lower(to->label) + ".");
  // next_stages decides which moves are allowed from the current stage. The message lists them, or
  // says "nothing" for a stage with no moves.
  const auto allowed = next_stages(c.stage);
  if (std::find(allowed.begin(), allowed.end(), target) == allowed.end()) {
    std::string offer;
    for (auto s : allowed) offer += (offer.empty() ? "" : ", ") + std::string(stage_label(s));
    throw core::Refusal(409, "A case that is " + lower(stage_label(c.stage)) + " cannot move to " +
                                 lower(to->label) +
                                 ". From here: " + (offer.empty() ? "nothing" : offer) + ".");
  }
  const auto today = core::today_ist();
  auto on = today;
  // The date of the move defaults to today and may be in the past but never in the future.
  if (!core::trim(in.on).empty()) {
    const auto d = core::parse_date(core::trim(in.on));
    if (!d) throw core::Refusal(422, "on must be YYYY-MM-DD.");
    if (*d > today) throw core::Refusal(422, "That date is in the future.");
    on = *d;
  }
  const auto on_text = core::iso_date(on);
  bool remake = false;
  if (target == "at_lab") {
    std::string lab(core::trim(in.lab_name));
    // A blank lab_name keeps the case's existing lab; with neither, the move is refused.
    if (lab.empty()) lab = c.lab_name;
    if (core::trim(lab).empty())
      throw core::Refusal(422,
                          "Which lab is it going to? A case at an unnamed lab cannot be chased.");
    c.lab_name = cut(lab, 120);
    if (!core::trim(in.docket_no).empty()) c.docket_no = cut(in.docket_no, 60);
    // The due date defaults to the send date plus the rate code's turnaround: 7 days of turnaround
    // from a send on day D gives D + 7. A date that is given may not fall before the send.
    core::Date expected = core::add_days(on, turnaround(c.rate_code));
    if (in.expected_on && !core::trim(*in.expected_on).empty()) {
      const auto d = core::parse_date(core::trim(*in.expected_on));
      if (!d) throw core::Refusal(422, "expected_on must be YYYY-MM-DD.");
      if (*d < on) throw core::Refusal(422, "Due back before it was sent. Check the date.");
      expected = *d;
    }
    // Going back to the lab from trial or ready counts as a remake. The count rises, the reason is
    // kept if given, and received_on is cleared so that fitting needs a new arrival.
    if (c.stage == "trial" || c.stage == "ready") {
      remake = true;
      ++c.remakes;
      if (!core::trim(in.reason).empty()) c.remake_reason = cut(in.reason, 300);
      c.received_on.reset();
    }
    c.sent_on = on_text;
    c.expected_on = core::iso_date(expected);
  } else if (target == "trial") {
    // A trial also means the work came back, so received_on is set too.
    c.trial_on = on_text;
    c.received_on = on_text;
  } else if (target == "ready") {
    c.received_on = on_text;
  } else if (target == "fitted") {
    // Fitting needs a received date, and the fitting date may not come before it.
    const auto received = date_of(c.received_on);
    if (!received)
      throw core::Refusal(
          409, "Mark it back from the lab first — a case cannot be fitted before it arrives.");
    if (on < *received)
      throw core::Refusal(
          422, "Fitted before it came back (" + core::fmt_date(*received) + "). Check the date.");
    c.fitted_on = on_text;
  } else if (target == "cancelled") {
    const std::string why(core::trim(in.reason));
    // A cancellation must carry a reason.
    if (why.empty()) throw core::Refusal(422, "Say why. A cancelled case keeps its reason.");
    c.cancelled_at = now_text();
    c.cancelled_by = by.id;
    c.cancel_reason = core::first_chars(why, MAX_CANCEL_REASON);
  }
  // The stage changes only after every check above has passed.
  c.stage = target;
  mark_reviewed(c, by);
  save(db, auth::scope(by), c);
  core::audit(db, by.actor(), "labcase.stage", "lab_case", c.id,
              {{"to", target},
               {"on", on_text},
               {"remake", remake},
               {"split", split},
               {"units", c.units},
               {"patient_id", c.patient_id}},
              ip);
  return c;
}

// ---- reading ---------------------------------------------------------------------

Overdue overdue_of(const LabCase& c, core::Date today) {
  // Only cases at the lab or at trial can be overdue, and only when they have an expected date.
  if (c.stage != "at_lab" && c.stage != "trial") return {};
  const auto expected = date_of(c.expected_on);
  if (!expected) return {};
  const auto late = days_between(*expected, today);
  // Lateness up to CHASE_GRACE_DAYS is tolerated. Past it, the case is overdue by the full count
  // of days since the due date, not by the days beyond the grace.
  if (late <= CHASE_GRACE_DAYS) return {};
  return {true, late};
}

// Counts days from billing until today, or until the fitted date for a fitted case. The result is
// never negative, and it is 0 when billed_on cannot be read.
std::int64_t waiting_days(const LabCase& c, core::Date today) {
  const auto billed = core::parse_date(c.billed_on);
  if (!billed) return 0;
  auto until = today;
  if (c.stage == "fitted")
    if (const auto fitted = date_of(c.fitted_on)) until = *fitted;
  return std::max<std::int64_t>(0, days_between(*billed, until));
}

std::vector<LabCase> list_cases(db::Unit& db, const db::Scope& scope, const ListFilter& f,
                                core::Date today) {
  // The LEFT JOIN to patients serves only the name search; cases whose patient row is missing
  // still appear.
  std::string sql =
      "SELECT c.* FROM lab_cases c LEFT JOIN patients p ON p.id = c.patient_id AND "
      "p.clinic_id = c.clinic_id WHERE c.clinic_id = ?";
  db::Params params{scope.clinic_id()};
  const auto& s = f.stage;
  // A real stage name filters exactly, and the named views below each pick a set of stages. Any
  // other value leaves the stage unfiltered.
  if (find_stage(s)) {
    sql += " AND c.stage = ?";
    params.push_back(s);
  } else if (s.empty() || s == "open") {
    sql += " AND c.stage IN (?, ?, ?, ?)";
    params.insert(params.end(),
                  {db::val("pending"), db::val("at_lab"), db::val("trial"), db::val("ready")});
  } else if (s == "overdue") {
    // expected_on < today − grace matches overdue_of's late > grace, so this view and counts()
    // agree.
    sql += " AND c.stage IN (?, ?) AND c.expected_on IS NOT NULL AND c.expected_on < ?";
    params.insert(params.end(), {db::val("at_lab"), db::val("trial"),
                                 core::iso_date(core::add_days(today, -CHASE_GRACE_DAYS))});
  } else if (s == "unreviewed") {
    sql += " AND c.stage IN (?, ?, ?, ?) AND c.auto_created = ? AND c.reviewed_at IS NULL";
    params.insert(params.end(), {db::val("pending"), db::val("at_lab"), db::val("trial"),
                                 db::val("ready"), db::val(true)});
  } else if (s == "needs_cost") {
    sql += " AND c.stage <> ? AND c.lab_cost IS NULL";
    params.push_back(db::val("cancelled"));
  }
  if (!f.patient_id.empty()) {
    sql += " AND c.patient_id = ?";
    params.push_back(f.patient_id);
  }
  if (!f.lab.empty()) {
    sql += " AND c.lab_name = ?";
    params.push_back(f.lab);
  }
  if (const std::string q(core::trim(f.q)); !q.empty()) {
    sql +=
        " AND (lower(c.label) LIKE lower(?) OR lower(p.name) LIKE lower(?) OR "
        "lower(c.docket_no) LIKE lower(?))";
    // The term is matched anywhere in the label, patient name or docket, ignoring case; a % or _
    // in it acts as a LIKE wildcard.
    const auto like = "%" + q + "%";
    params.insert(params.end(), {like, like, like});
  }
  // Cases with a due date come first, soonest due first, then by billing date and id.
  sql +=
      " ORDER BY CASE WHEN c.expected_on IS NULL THEN 1 ELSE 0 END, c.expected_on, c.billed_on, "
      "c.id LIMIT ?";
  // The limit is held between 1 and 1000.
  params.push_back(std::clamp<std::int64_t>(f.limit, 1, 1000));
  return db::from_rows<LabCase>(db.query(sql, params));
}

std::vector<std::string> lab_names(db::Unit& db, const db::Scope& scope) {
  std::vector<std::string> out;
  for (const auto& r :
       db.query("SELECT DISTINCT lab_name FROM lab_cases WHERE clinic_id = ? AND lab_name <> '' "
                "ORDER BY lab_name",
                {scope.clinic_id()}))
    out.push_back(r.str("lab_name"));
  return out;
}

json::object counts(db::Unit& db, const db::Scope& scope, core::Date today) {
  std::map<std::string, std::int64_t> by_stage;
  std::int64_t open = 0, overdue = 0, unreviewed = 0, needs_cost = 0, rated = 0, needs_teeth = 0;
  // Reads every case of the clinic and counts in memory, so the figures use the same overdue_of
  // and cost rules as the case output.
  for (const auto& c : db::from_rows<LabCase>(db::select(db, scope, lab_cases_table()))) {
    ++by_stage[c.stage];
    const bool is_o = is_open(c.stage);
    open += is_o;
    overdue += overdue_of(c, today).overdue;
    unreviewed += is_o && c.auto_created && !c.reviewed_at;
    // A case still lacking a lab cost goes to has_standard_rate when standard_cost can price it,
    // and to rate_needs_teeth when its code has a rate but gets no price. Otherwise it goes to
    // neither.
    if (!c.lab_cost && c.stage != "cancelled") {
      ++needs_cost;
      const auto teeth = static_cast<std::int64_t>(c.tooth_numbers.size());
      if (standard_cost(c.rate_code, c.units, teeth))
        ++rated;
      else if (has_rate(c.rate_code))
        ++needs_teeth;
    }
  }
  json::object out;
  // Every listed stage appears in the output, with 0 when no case is in it.
  for (const auto& s : STAGES) out[s.stage] = by_stage[std::string(s.stage)];
  out["open"] = open;
  out["overdue"] = overdue;
  out["unreviewed"] = unreviewed;
  out["needs_cost"] = needs_cost;
  out["has_standard_rate"] = rated;
  out["rate_needs_teeth"] = needs_teeth;
  return out;
}

namespace {

// Parts of one bill line, keyed by the line, in created order.
std::map<std::string, std::vector<LabCase>> lineages(db::Unit& db, const db::Scope& scope,
                                                     const std::vector<LabCase>& cases) {
  // Looks up every case on the same bill lines as the given cases, not just the cases given, so
  // parts outside a filtered list are still found.
  std::set<std::string> lines;
  for (const auto& c : cases)
    if (!c.bill_item_id.empty()) lines.insert(c.bill_item_id);
  std::map<std::string, std::vector<LabCase>> out;
  if (lines.empty()) return out;
  std::string in;
  db::Params params;
  for (const auto& l : lines) {
    in += in.empty() ? "?" : ", ?";
    params.push_back(l);
  }
  for (auto& c : db::from_rows<LabCase>(db::select(db, scope, lab_cases_table(),
                                                   "bill_item_id IN (" + in + ")", params,
                                                   "ORDER BY created_at, id")))
    out[c.bill_item_id].push_back(std::move(c));
  // Lines with a single case were never split, so they get no lineage.
  std::erase_if(out, [](const auto& kv) { return kv.second.size() < 2; });
  return out;
}

json::value lineage_of(const LabCase& c,
                       const std::map<std::string, std::vector<LabCase>>& groups) {
  // E.g. a line split into parts of 2 and 1 units, read for the second part, gives parts 2,
  // part_index 2, line_units 3 and one sibling.
  if (c.bill_item_id.empty()) return nullptr;
  const auto it = groups.find(c.bill_item_id);
  if (it == groups.end()) return nullptr;
  const auto& parts = it->second;
  std::int64_t total = 0, index = 0;
  json::array siblings;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    total += parts[i].units;
    if (parts[i].id == c.id) {
      // The index is 1-based and follows created order.
      index = static_cast<std::int64_t>(i) + 1;
      continue;
    }
    siblings.push_back(json::object{{"id", parts[i].id},
                                    {"units", parts[i].units},
                                    {"stage", parts[i].stage},
                                    {"stage_label", stage_label(parts[i].stage)},
                                    {"teeth", parts[i].tooth_numbers},
                                    {"lab_name", parts[i].lab_name}});
  }
  return json::object{{"parts", static_cast<std::int64_t>(parts.size())},
                      {"part_index", index},
                      {"line_units", total},
                      {"siblings", std::move(siblings)}};
}

json::object one_out(const LabCase& c, const std::pair<std::string, std::string>& who,
                     json::value lineage, bool owner, core::Date today) {
  json::array next;
  for (auto s : next_stages(c.stage))
    next.push_back(json::object{{"stage", s}, {"label", stage_label(s)}});
  const auto late = overdue_of(c, today);
  // Shown units never drop below 1; splittable and the standard cost use this floored value.
  const auto units = std::max<std::int64_t>(c.units, 1);
  json::object o;
  o.reserve(56);
  o["id"] = c.id;
  o["patient_id"] = c.patient_id;
  o["patient_name"] = who.first;
  o["patient_phone"] = who.second;
  o["bill_id"] = c.bill_id;
  o["bill_item_id"] = c.bill_item_id;
  o["appointment_id"] = c.appointment_id;
  o["rate_code"] = c.rate_code;
  o["treatment_slug"] = c.treatment_slug;
  o["kind"] = c.kind;
  o["label"] = c.label;
  o["tooth_numbers"] = c.tooth_numbers;
  o["units"] = units;
  o["billed_on"] = date_or_null(c.billed_on);
  o["billed_on_display"] = display(c.billed_on);
  o["billed_amount"] = c.billed_amount;
  o["lab_name"] = c.lab_name;
  o["shade"] = c.shade;
  o["docket_no"] = c.docket_no;
  o["stage"] = c.stage;
  o["stage_label"] = stage_label(c.stage);
  o["next_stages"] = std::move(next);
  o["sent_on"] = date_or_null(c.sent_on);
  o["sent_on_display"] = display(c.sent_on);
  o["expected_on"] = date_or_null(c.expected_on);
  o["expected_on_display"] = display(c.expected_on);
  o["received_on"] = date_or_null(c.received_on);
  o["received_on_display"] = display(c.received_on);
  o["fitted_on"] = date_or_null(c.fitted_on);
  o["fitted_on_display"] = display(c.fitted_on);
  o["trial_on"] = date_or_null(c.trial_on);
  o["overdue"] = late.overdue;
  o["overdue_days"] = late.days ? json::value(*late.days) : json::value(nullptr);
  o["waiting_days"] = waiting_days(c, today);
  o["remakes"] = c.remakes;
  o["remake_reason"] = c.remake_reason;
  o["auto_created"] = c.auto_created;
  o["reviewed"] = c.reviewed_at.has_value();
  o["cancel_reason"] = c.cancel_reason;
  o["notes"] = c.notes;
  o["open"] = is_open(c.stage);
  o["lineage"] = std::move(lineage);
  o["splittable"] = units > 1 && c.stage != "fitted" && c.stage != "cancelled";
  // Cost fields are added only for the owner, so other roles never see lab_cost, the invoice
  // number or the standard cost.
  if (owner) {
    const auto teeth = static_cast<std::int64_t>(c.tooth_numbers.size());
    const auto standard = standard_cost(c.rate_code, units, teeth);
    o["lab_cost"] = c.lab_cost ? json::value(*c.lab_cost) : json::value(nullptr);
    o["lab_invoice_no"] = c.lab_invoice_no;
    o["standard_cost"] = standard ? json::value(*standard) : json::value(nullptr);
    o["cost_note"] = cost_note(c.rate_code);
    o["has_rate"] = has_rate(c.rate_code);
    o["needs_cost"] = !c.lab_cost && c.stage != "cancelled";
  }
  return o;
}

std::map<std::string, std::pair<std::string, std::string>> people(
    db::Unit& db, const db::Scope& scope, const std::vector<LabCase>& cases) {
  // Loads name and phone for every patient of the given cases in one query, keyed by patient id.
  std::set<std::string> ids;
  for (const auto& c : cases) ids.insert(c.patient_id);
  std::map<std::string, std::pair<std::string, std::string>> out;
  if (ids.empty()) return out;
  std::string in;
  db::Params params{scope.clinic_id()};
  for (const auto& id : ids) {
    in += in.empty() ? "?" : ", ?";
    params.push_back(id);
  }
  for (const auto& r :
       db.query("SELECT id, name, phone FROM patients WHERE clinic_id = ? AND id IN (" + in + ")",
                params))
    out[r.str("id")] = {r.str("name"), r.str("phone")};
  return out;
}

}  // namespace

json::array cases_out(db::Unit& db, const db::Scope& scope, const std::vector<LabCase>& cases,
                      bool owner, core::Date today) {
  // Lineage and patient details are fetched once for the whole list, then one_out shapes each
  // case.
  const auto groups = lineages(db, scope, cases);
  const auto who = people(db, scope, cases);
  json::array out;
  out.reserve(cases.size());
  for (const auto& c : cases) {
    const auto it = who.find(c.patient_id);
    // A patient who is not found gives an empty name and phone.
    out.push_back(one_out(c, it == who.end() ? std::pair<std::string, std::string>{} : it->second,
                          lineage_of(c, groups), owner, today));
  }
  return out;
}

json::object case_out(db::Unit& db, const db::Scope& scope, const LabCase& c, bool owner,
                      core::Date today) {
  // Reuses the list path for a single case.
  return cases_out(db, scope, {c}, owner, today).at(0).as_object();
}

json::object catalogue_out(bool owner) {
  // Lists the catalogue items, the stages and the codes that have a rate. Costs and cost notes are
  // included for the owner only, and only where an item has them.
  json::array items, stages, rated;
  for (const auto& item : LAB_ITEMS()) {
    json::object o{{"code", item.code},
                   {"label", item.label},
                   {"kind", item.kind},
                   {"turnaround", item.turnaround}};
    if (owner) {
      if (item.unit_cost) o["unit_cost"] = *item.unit_cost;
      if (item.base_cost) o["base_cost"] = *item.base_cost;
      if (item.per_tooth) o["per_tooth"] = *item.per_tooth;
      if (!item.cost_note.empty()) o["cost_note"] = item.cost_note;
    }
    items.push_back(std::move(o));
  }
  for (const auto& s : STAGES)
    stages.push_back(json::object{{"stage", s.stage}, {"label", s.label}});
  for (const auto& c : rated_codes()) rated.push_back(json::string(c));
  return {{"items", std::move(items)},
          {"stages", std::move(stages)},
          {"rated_codes", std::move(rated)}};
}

}  // namespace vc::lab
