/*
 * Builds and edits a patient's treatment plan. Stored rows in exam_plan_items hold only the
 * dentist's overrides of a finding's phase, treatment, order and note. plan_json lays those
 * overrides over the catalogue's suggestion for each active finding, works out each item's state
 * from the procedure records passed in and the patient's upcoming appointments, prices it through
 * Prices, and groups the result by phase. keep_in_plan and set_plan_item start a missing row from
 * suggested_row, so a stored row begins from the same defaults the read shows.
 */
#include "app/clinical/treatment_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "app/clinical/exam_catalogue.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/diary/tables.h"
#include "app/money/rate_list.h"

namespace vc::clinical {

namespace json = boost::json;

namespace {

// Upper bound for a dentist-set sort value; set_plan_item clamps into 0..MAX_SORT.
constexpr std::int64_t MAX_SORT = 999;
// Longest kept note, in the units core::first_chars counts.
constexpr std::size_t MAX_NOTE = 200;

std::string stamp() { return core::iso_datetime(core::utcnow()); }

std::optional<PlanItem> row_of(db::Unit& db, const db::Scope& scope,
                               const std::string& finding_id) {
  const auto row =
      db::select_one(db, scope, exam_plan_items_table(), "finding_id = ?", {finding_id});
  if (!row) return std::nullopt;
  return db::from_row<PlanItem>(*row);
}

// The row is keyed by its finding, so the record insert (which draws an id)
// does not fit it.
void insert_row(db::Unit& db, const db::Scope& scope, const PlanItem& row) {
  auto values = db::values_of(row);
  // Every caller passes a row from suggested_row, which never sets clinic_id, so that column is
  // left out of the insert values.
  std::erase_if(values, [](const auto& v) { return v.first == "clinic_id"; });
  db::insert(db, scope, exam_plan_items_table(), std::move(values));
}

// Default row for a finding: the catalogue's suggested treatment and phase, with sort 0 and an
// empty note.
PlanItem suggested_row(const Finding& f) {
  const auto [slug, phase] = suggest(f.kind, f.condition, f.text);
  PlanItem row;
  row.finding_id = f.id;
  row.patient_id = f.patient_id;
  row.phase = phase;
  row.treatment_slug = slug;
  return row;
}

// Falls back to the slug itself with hyphens as spaces, so a slug such as "a-b" missing from
// TREATMENT_LABEL shows as "a b".
std::string treatment_label(const std::string& slug) {
  if (const auto it = TREATMENT_LABEL.find(slug); it != TREATMENT_LABEL.end()) return it->second;
  auto out = slug;
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

// Only integer entries count as teeth, and a tooth listed twice counts once, so [14, 14, "x"]
// gives {14}.
std::set<std::int64_t> teeth_of(const json::array& teeth) {
  std::set<std::int64_t> out;
  for (const auto& t : teeth)
    if (t.is_int64()) out.insert(t.get_int64());
  return out;
}

// The lowest published price of each treatment in the current rate list;
// 0 when it has none or the list cannot be read.
class Prices {
 public:
  // A failure to find the current version is logged and makes every later lookup return 0 instead
  // of failing the plan.
  Prices(db::Unit& db, const db::Scope& scope) {
    try {
      version_ = money::current_version(db, scope);
    } catch (const std::exception& e) {
      log::get("vellumcrest.clinic.plan")->warn("rate list unreadable for the plan: {}", e.what());
      unreadable_ = true;
    }
  }
  std::int64_t lowest(const std::string& slug) {
    if (unreadable_) return 0;
    // Each slug is priced once per Prices object; the cached value, 0 included, is reused for
    // every later finding with that treatment.
    if (const auto it = cache_.find(slug); it != cache_.end()) return it->second;
    std::optional<std::int64_t> low;
    try {
      // Entries without an integer "price" are ignored, so prices 1500, 1200 and a text price give
      // 1200. If reading throws midway, the lowest price seen before the failure is kept and
      // cached.
      for (const auto& item : money::for_treatment(slug, version_)) {
        const auto* p = item.as_object().if_contains("price");
        if (p && p->is_int64() && (!low || p->get_int64() < *low)) low = p->get_int64();
      }
    } catch (const std::exception& e) {
      log::get("vellumcrest.clinic.plan")->warn("rate list unreadable for the plan: {}", e.what());
    }
    return cache_[slug] = low.value_or(0);
  }

 private:
  std::string version_;
  bool unreadable_ = false;
  std::map<std::string, std::int64_t> cache_;
};

// One plan line inside plan_json; finding points into the findings vector passed in, so items must
// not outlive that call. suggested is true when no stored row exists; state is planned,
// in_progress, booked or done.
struct Item {
  const Finding* finding;
  std::int64_t phase;
  std::string slug;
  std::int64_t sort;
  std::string note;
  bool suggested;
  std::string state;
  std::optional<std::string> booked_for;
  std::int64_t estimate;
};

}  // namespace

// An existing row is left untouched, so the dentist's phase, treatment, sort and note survive
// marking the finding done.
void keep_in_plan(db::Unit& db, const auth::User& by, const Finding& f) {
  const auto scope = auth::scope(by);
  if (row_of(db, scope, f.id)) return;
  auto row = suggested_row(f);
  row.updated_by = by.id;
  row.updated_at = stamp();
  insert_row(db, scope, row);
}

PlanItem set_plan_item(db::Unit& db, const auth::User& by, const Finding& f, const PlanItemIn& in) {
  // Checked before any read or write, so a refused call changes nothing; a done finding may still
  // be reordered or re-noted.
  if (f.status != ACTIVE || (f.plan != "treat" && f.plan != "done"))
    throw core::Refusal(409, "Only findings marked Treat are in the plan.");
  const auto scope = auth::scope(by);
  const auto existing = row_of(db, scope, f.id);
  auto row = existing ? *existing : suggested_row(f);
  if (in.phase) {
    // Clamping before the narrowing cast keeps a huge value from wrapping onto a small int:
    // 4294967298 is checked as 99, not as 2.
    if (!PHASE_NUMBERS.contains(static_cast<int>(std::clamp<std::int64_t>(*in.phase, -1, 99))))
      throw core::Refusal(422, "Unknown phase");
    row.phase = *in.phase;
  }
  if (in.treatment_slug) {
    if (!TREATMENT_SLUGS.contains(*in.treatment_slug))
      throw core::Refusal(422, "Unknown treatment");
    row.treatment_slug = *in.treatment_slug;
  }
  // Out-of-range sorts are pulled in rather than refused: -5 becomes 0 and 5000 becomes 999.
  if (in.sort) row.sort = std::clamp<std::int64_t>(*in.sort, 0, MAX_SORT);
  if (in.note) row.note = core::first_chars(core::trim(*in.note), MAX_NOTE);
  row.updated_by = by.id;
  row.updated_at = stamp();
  // The update names only the editable columns, so a stored row's finding_id, clinic_id and
  // patient_id never change here.
  if (existing)
    db::update(db, scope, exam_plan_items_table(), "finding_id", f.id,
               db::values_of(
                   row, {"phase", "treatment_slug", "sort", "note", "updated_by", "updated_at"}));
  else
    insert_row(db, scope, row);
  return row;
}

json::object plan_json(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                       const std::vector<Finding>& findings,
                       const std::vector<ProcedureRecord>& procedures) {
  // Stored rows keyed by finding, so each finding's override is found in one lookup.
  std::map<std::string, PlanItem> rows;
  for (auto& r : db::from_rows<PlanItem>(
           db::select(db, scope, exam_plan_items_table(), "patient_id = ?", {patient_id})))
    rows.emplace(r.finding_id, std::move(r));
  // Starts from midnight IST today, so appointments earlier today still count as booked; the
  // ordering makes find_if below pick the earliest match.
  const auto upcoming = db::from_rows<diary::Appointment>(db::select(
      db, scope, diary::appointments_table(),
      "patient_id = ? AND starts_at >= ? AND status IN (?, ?)",
      {patient_id, core::iso_date(core::today_ist()) + "T00:00:00", "scheduled", "confirmed"},
      "ORDER BY starts_at, id"));
  Prices prices(db, scope);

  std::vector<Item> items;
  for (const auto& f : findings) {
    if (f.status != ACTIVE) continue;
    const auto row = rows.find(f.id);
    const bool has_row = row != rows.end();
    // A done finding stays only if it has a row, which keep_in_plan writes; a done finding without
    // one is left out.
    if (!(f.plan == "treat" || (f.plan == "done" && has_row))) continue;
    auto [slug, phase] = suggest(f.kind, f.condition, f.text);
    Item item{&f, phase, slug, 0, "", !has_row, "planned", std::nullopt, 0};
    if (has_row) {
      // A stored phase of 0 or an empty slug falls back to the suggestion, while sort and note
      // always come from the row.
      if (row->second.phase != 0) item.phase = row->second.phase;
      if (!row->second.treatment_slug.empty()) item.slug = row->second.treatment_slug;
      item.sort = row->second.sort;
      item.note = row->second.note;
    }
    const auto teeth = teeth_of(f.teeth);
    if (f.plan == "done") {
      item.state = "done";
    } else {
      const auto forms = FORMS_FOR_TREATMENT.find(item.slug);
      // Under way needs an active procedure recorded on or after the finding's day, whose form is
      // one of the treatment's forms, and which shares a tooth with the finding, or, when both
      // list no teeth, any such procedure. Dates compare as ISO strings.
      const bool under_way =
          forms != FORMS_FOR_TREATMENT.end() &&
          std::any_of(procedures.begin(), procedures.end(), [&](const ProcedureRecord& p) {
            if (p.status != ACTIVE || p.visit_date < f.visit_date) return false;
            if (std::find(forms->second.begin(), forms->second.end(), p.form) ==
                forms->second.end())
              return false;
            const auto done_teeth = teeth_of(p.teeth);
            if (teeth.empty() && done_teeth.empty()) return true;
            return std::any_of(teeth.begin(), teeth.end(),
                               [&](std::int64_t t) { return done_teeth.contains(t); });
          });
      // Booking matches by treatment only, not by tooth, so one appointment marks every planned
      // item of that treatment booked; under_way takes precedence.
      const auto booked = std::find_if(upcoming.begin(), upcoming.end(), [&](const auto& a) {
        return a.treatment_slug == item.slug;
      });
      if (under_way) {
        item.state = "in_progress";
      } else if (booked != upcoming.end()) {
        item.state = "booked";
        item.booked_for = booked->starts_at;
      }
    }
    // Lowest price times the number of distinct teeth, at least one: a price of 2000 on teeth [14,
    // 15, 15] gives 4000, and no teeth gives 2000.
    item.estimate = prices.lowest(item.slug) *
                    std::max<std::int64_t>(1, static_cast<std::int64_t>(teeth.size()));
    items.push_back(std::move(item));
  }
  // Stable, so items tied on phase, sort, visit date and site keep the order of findings.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.phase, a.sort, a.finding->visit_date, a.finding->site) <
           std::tie(b.phase, b.sort, b.finding->visit_date, b.finding->site);
  });

  json::array phases;
  std::int64_t done = 0, remaining = 0;
  // Only phases listed in PHASES are output, and phases with no items are dropped; done items add
  // to the done count but not to the estimate.
  for (const auto& phase : PHASES) {
    json::array phase_items;
    std::int64_t estimate = 0, phase_done = 0;
    for (const auto& i : items) {
      if (i.phase != phase.n) continue;
      const auto& f = *i.finding;
      if (i.state == "done")
        ++phase_done;
      else
        estimate += i.estimate;
      phase_items.push_back(json::object{
          {"finding_id", f.id},
          {"kind", f.kind},
          {"site", f.site},
          {"teeth", f.teeth},
          {"text", f.text},
          {"condition", f.condition},
          {"visit_date", f.visit_date},
          {"phase", i.phase},
          {"treatment_slug", i.slug},
          {"treatment", treatment_label(i.slug)},
          {"estimate", i.estimate},
          {"state", i.state},
          {"booked_for", i.booked_for ? json::value(*i.booked_for) : json::value(nullptr)},
          {"note", i.note},
          {"sort", i.sort},
          {"suggested", i.suggested}});
    }
    if (phase_items.empty()) continue;
    done += phase_done;
    remaining += estimate;
    phases.push_back(json::object{{"n", phase.n},
                                  {"name", phase.name},
                                  {"hint", phase.hint},
                                  {"items", std::move(phase_items)},
                                  {"estimate", estimate},
                                  {"done", phase_done}});
  }
  // total counts every item gathered above, done ones included.
  return json::object{{"phases", std::move(phases)},
                      {"total", static_cast<std::int64_t>(items.size())},
                      {"done", done},
                      {"remaining_estimate", remaining}};
}

}  // namespace vc::clinical
