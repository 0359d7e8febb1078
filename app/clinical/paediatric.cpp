/*
 * Turns a child's weight or age into a measured liquid dose for drugs with a paediatric spec, and
 * keeps the switch that allows it at all. The sign-off pair lives in one mutex-guarded variable,
 * and calculate refuses everything until it holds both a reviewer and a date. A request then
 * passes through the REFUSED list, the DRUGS spec, age limits, a recorded or age-estimated weight,
 * weight bounds, per-dose and daily caps tested in fixed point, and a choice of liquid, ending in
 * a DoseResult with a plain-language working that result_json renders.
 */
#include "app/clinical/paediatric.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/core/decimal.h"
#include "app/core/text.h"

namespace vc::clinical::paediatric {

namespace json = boost::json;

// Keyed by whole years from 1 to 12; any other age has no estimate, so calculate refuses when no
// weight is recorded. estimate_weight_kg reduces these figures before use.
const std::map<int, double> WEIGHT_FOR_AGE_KG = {
    {1, 10.0}, {2, 12.0}, {3, 14.0}, {4, 16.0},  {5, 18.0},  {6, 18.5},
    {7, 22.0}, {8, 25.5}, {9, 29.0}, {10, 32.5}, {11, 36.0}, {12, 39.5},
};

// ---- sign-off -------------------------------------------------------------

namespace {

// Guards current, which set_sign_off can replace while calculate reads it on another thread.
std::mutex sign_off_mutex;
// Starts as the shipped pair; if SHIPPED_ON does not parse, reviewed_on is empty and dosing starts
// off.
SignOff current = {SHIPPED_BY, core::parse_date(SHIPPED_ON)};

}  // namespace

SignOff shipped_sign_off() { return {SHIPPED_BY, core::parse_date(SHIPPED_ON)}; }

// Returns a copy taken under the lock, so callers never see a half-written pair.
SignOff sign_off() {
  std::lock_guard lock(sign_off_mutex);
  return current;
}

void set_sign_off(SignOff pair) {
  std::lock_guard lock(sign_off_mutex);
  current = std::move(pair);
}

// Both parts are required: a name with no date, or a date with an empty name, counts as not
// reviewed.
bool is_reviewed() {
  const auto pair = sign_off();
  return !pair.reviewed_by.empty() && pair.reviewed_on.has_value();
}

// A non-object or empty object gives the shipped pair; off set to true gives an empty pair, which
// switches dosing off; a missing or non-string reviewed_by or reviewed_on, or a date that does not
// parse, falls back to the shipped pair. An off that is false or not a bool is ignored.
SignOff sign_off_from_entry(const json::value& entry) {
  if (!entry.is_object() || entry.get_object().empty()) return shipped_sign_off();
  const auto& e = entry.get_object();
  if (const auto* off = e.if_contains("off"); off && off->is_bool() && off->get_bool())
    return {"", std::nullopt};
  const auto* by = e.if_contains("reviewed_by");
  const auto* on = e.if_contains("reviewed_on");
  if (!by || !by->is_string() || !on || !on->is_string()) return shipped_sign_off();
  const auto date = core::parse_date(std::string_view(on->get_string()));
  if (!date) return shipped_sign_off();
  return {std::string(by->get_string()), date};
}

// Applies the is_reviewed test to its own snapshot and pairs the result with a one-line status
// text.
std::pair<bool, std::string> state_line() {
  const auto pair = sign_off();
  if (!pair.reviewed_by.empty() && pair.reviewed_on)
    return {true, fmt::format("paediatric dosing: ON (table signed off by reg. {} on {})",
                              pair.reviewed_by, core::iso_date(*pair.reviewed_on))};
  return {false,
          "paediatric dosing: OFF — the mg/kg table in paediatric has not been signed off. Doses "
          "will not be filled in automatically. Set REVIEWED_BY and REVIEWED_ON to switch it on."};
}

// ---- the dose table -------------------------------------------------------

namespace {

// Positional builder for weight-based rows, e.g. 500, 1500, false means a 500 mg single-dose cap
// and a fixed 1500 mg daily cap, while true makes the daily figure mg per kg. Route keeps its
// default.
DoseSpec weighed(std::string basis, double mg_per_kg, int doses, std::string frequency,
                 double max_dose, double max_day, bool per_kg, int min_age, std::string duration,
                 std::string timing, std::string form, std::vector<Liquid> liquids,
                 std::string instructions, std::string source) {
  DoseSpec d;
  d.basis = std::move(basis);
  d.mg_per_kg_per_dose = mg_per_kg;
  d.doses_per_day = doses;
  d.frequency = std::move(frequency);
  d.max_mg_per_dose = max_dose;
  d.max_mg_per_day = max_day;
  d.max_mg_per_day_is_per_kg = per_kg;
  d.min_age_months = min_age;
  d.duration = std::move(duration);
  d.timing = std::move(timing);
  d.form = std::move(form);
  d.liquids = std::move(liquids);
  d.instructions = std::move(instructions);
  d.source = std::move(source);
  return d;
}

// Clears weight_based, so calculate returns this text without weight checks or caps; timing and
// liquids keep their defaults.
DoseSpec fixed(std::string basis, std::string dose, std::string frequency, std::string duration,
               int min_age, std::string route, std::string instructions, std::string source) {
  DoseSpec d;
  d.basis = std::move(basis);
  d.weight_based = false;
  d.fixed_dose = std::move(dose);
  d.frequency = std::move(frequency);
  d.duration = std::move(duration);
  d.min_age_months = min_age;
  d.route = std::move(route);
  d.instructions = std::move(instructions);
  d.source = std::move(source);
  return d;
}

}  // namespace

// Keyed by formulary code. Liquids are label, mg, ml; the first whose volume fits 10 ml is the
// automatic choice, so weaker preparations are listed first. Text containing {doses_per_day} is
// filled in by calculate.
const std::map<std::string, DoseSpec> DRUGS = {
    {"FRM-AMOX500",
     weighed("amoxicillin", 15.0, 3, "1-1-1", 500, 1500, false, 6, "5 days", "after food", "syrup",
             {{"125 mg / 5 ml", 125, 5}, {"250 mg / 5 ml", 250, 5}}, "",
             "BNFc: 1-5y 250 mg TDS, 5-18y 500 mg TDS, which is ~15 mg/kg/dose across that range. "
             "45 mg/kg/day total.")},
    {"FRM-AMOXCLAV625",
     weighed("amoxicillin component", 22.5, 2, "1-0-1", 400, 800, false, 6, "5 days", "after food",
             "suspension", {{"200 mg / 5 ml", 200, 5}, {"400 mg / 5 ml", 400, 5}}, "",
             "45 mg/kg/day of the amoxicillin component divided twice daily, the standard "
             "paediatric co-amoxiclav regimen.")},
    {"FRM-METRO400", weighed("metronidazole", 7.5, 3, "1-1-1", 400, 1200, false, 6, "5 days",
                             "after food", "suspension", {{"200 mg / 5 ml", 200, 5}}, "",
                             "7.5 mg/kg three times daily, the usual anaerobic cover dose.")},
    {"FRM-AZITHRO500",
     weighed("azithromycin", 10.0, 1, "1-0-0", 500, 500, false, 6, "3 days", "before food",
             "suspension", {{"200 mg / 5 ml", 200, 5}}, "", "10 mg/kg once daily for 3 days.")},
    {"FRM-CLINDA300",
     weighed("clindamycin", 5.0, 3, "1-1-1", 300, 900, false, 12, "5 days", "after food",
             "suspension", {{"75 mg / 5 ml", 75, 5}}, "",
             "15 mg/kg/day divided three times daily. Reserved for penicillin allergy with "
             "spreading infection; the suspension is not always stocked locally.")},
    {"FRM-PARA650",
     weighed("paracetamol", 15.0, 4, "SOS", 1000, 60, true, 3, "3 days", "after food", "syrup",
             {{"120 mg / 5 ml", 120, 5}, {"250 mg / 5 ml", 250, 5}},
             "For pain or fever. Not more than {doses_per_day} doses in 24 hours, and at least 4 "
             "hours apart.",
             "15 mg/kg per dose, four to six hourly, maximum 60 mg/kg in 24 hours. The daily "
             "ceiling is per-kilogram because paracetamol overdose is cumulative and the fixed "
             "figure would be wrong at both ends of the weight range.")},
    {"FRM-IBU",
     weighed("ibuprofen", 10.0, 3, "1-1-1", 400, 30, true, 6, "3 days", "after food", "syrup",
             {{"100 mg / 5 ml", 100, 5}},
             "After food, with a drink. Stop and ring the clinic if the child stops drinking or "
             "passes much less urine.",
             "10 mg/kg three times daily, maximum 30 mg/kg in 24 hours. Avoid in dehydration, "
             "chickenpox and known NSAID-sensitive asthma.")},
    {"FRM-CHX02",
     fixed("chlorhexidine", "5 ml, diluted with an equal amount of water", "0-1-1", "5 days", 72,
           "rinse",
           "Swill and spit out. Do not swallow. Only for a child old enough to spit reliably.",
           "Not used below about six years, because it depends on the child spitting rather than "
           "swallowing.")},
    {"FRM-SALINE",
     fixed("sodium chloride", "half a glass", "0-1-1", "5 days", 60, "rinse",
           "Quarter of a teaspoon of salt in half a glass of warm water. Swill gently and spit "
           "out. Start the day after treatment, not the same day.",
           "No dose to calculate. Age limit is the ability to spit.")},
};

// Checked before DRUGS, so a code listed here is refused with this text even if it also has a
// spec.
const std::map<std::string, std::string> REFUSED = {
    {"FRM-IBUPARA",
     "Fixed-dose combination. Ibuprofen and paracetamol have different mg/kg figures, so no "
     "single volume is correct for both. Prescribe paracetamol syrup and, if an "
     "anti-inflammatory is needed, ibuprofen syrup separately."},
    {"FRM-ACECLOPARA",
     "Aceclofenac is not used in children, and this is a fixed-dose combination besides. Use "
     "paracetamol, or ibuprofen where an NSAID is appropriate."},
    {"FRM-KETORO10",
     "Ketorolac is not an outpatient analgesic for a child. Paracetamol first, ibuprofen if that "
     "is not enough."},
    {"FRM-LIGNOGEL",
     "Contains choline salicylate. Salicylates are avoided under 16 because of the association "
     "with Reye's syndrome."},
    {"FRM-PANTO40",
     "Paediatric pantoprazole is weight-banded and rarely needed for a short dental course. Type "
     "the line if it is genuinely indicated."},
    {"FRM-SERRATIO", "No established paediatric dose. Not auto-filled for a child."},
    {"FRM-TRANEX500",
     "Paediatric tranexamic acid for dental bleeding is usually the mouthwash rather than a "
     "weight-based tablet. Type the line."},
};

// ---- numbers --------------------------------------------------------------

std::string general(double x) {
  // %.6g prints at most six significant digits and drops trailing zeros: 24.6 prints as 24.6 and
  // 12.0 as 12.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", x);
  return buf;
}

namespace {

using core::round_half_even;
using core::round_one_decimal;

}  // namespace

// Rounds halves to even before printing: 112.5 prints 112 and 113.5 prints 114.
std::string whole(double x) {
  return fmt::format("{}", static_cast<long long>(round_half_even(x)));
}

// Worked: 6 gives 6 months, 12 gives 1 year, 30 gives 2 years 6 months, 72 gives 6 years.
std::string age_phrase(int months) {
  if (months < 12) return fmt::format("{} months", months);
  const int y = months / 12, m = months % 12;
  if (m != 0) return fmt::format("{} years {} months", y, m);
  if (y == 1) return "1 year";
  return fmt::format("{} years", y);
}

// ---- estimates and staleness ----------------------------------------------

namespace {

std::string no_estimate(int age_years) {
  return fmt::format(
      "No weight recorded, and there is no weight estimate for age {}. Weigh the child, or write "
      "the line by hand.",
      age_years);
}

}  // namespace

// Works in integers: the weight in tenths of a kg times the factor in whole percent gives kg times
// 1000. With the 0.85 of the comment below, age 9 gives 290 x 85 = 24650; q is 246, r is 50 and q
// is even, so the result stays 24.6 kg. An age outside the table returns no weight and the refusal
// text.
Estimate estimate_weight_kg(int age_years) {
  const auto it = WEIGHT_FOR_AGE_KG.find(age_years);
  if (it == WEIGHT_FOR_AGE_KG.end()) return {std::nullopt, no_estimate(age_years)};
  // In decimal, not binary: 29.0 x 0.85 is exactly 24.65 and must round to
  // 24.6 as the table shows, halves going to the even neighbour.
  const long long tenths = std::llround(it->second * 10);
  const long long percent = std::llround(ESTIMATE_SAFETY_FACTOR * 100);
  const long long thousandths = tenths * percent;  // kg x 1000
  long long q = thousandths / 100;
  const long long r = thousandths % 100;
  // Half-even on the last two digits: above 50 rounds up, exactly 50 only when q is odd.
  if (r > 50 || (r == 50 && q % 2 != 0)) ++q;
  return {static_cast<double>(q) / 10, ""};
}

// No date counts as stale. Only more than STALE_WEIGHT_DAYS whole days is stale, so exactly that
// many is still fresh and a future date never is.
bool weight_is_stale(const std::optional<core::Date>& recorded_on, core::Date today) {
  if (!recorded_on) return true;
  const auto days = (std::chrono::sys_days(today) - std::chrono::sys_days(*recorded_on)).count();
  return days > STALE_WEIGHT_DAYS;
}

// Sorted by code because DRUGS is a std::map; codes only in REFUSED are not included.
std::vector<std::string> available_codes() {
  std::vector<std::string> codes;
  for (const auto& [code, spec] : DRUGS) codes.push_back(code);
  return codes;
}

// ---- calculation ----------------------------------------------------------

namespace {

// Fixed point for the cap tests: inputs carry at most six decimals, so
// products of two scaled values are exact and a cap never applies because of
// binary rounding in a product.
using Exact = __int128;
// A value v becomes round(v x 10^6), so the product of two scaled values is v x 10^12; a plain cap
// is scaled and multiplied by SCALE again to compare on that scale.
constexpr double SCALE = 1e6;
Exact scaled(double x) { return static_cast<Exact>(std::llround(x * SCALE)); }

Calculation refuse(std::string reason) { return {std::nullopt, std::move(reason)}; }

std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }

std::string with_form(const Liquid& l, const DoseSpec& spec) { return l.label + " " + spec.form; }

// The volume for a dose, rounded down to the measurable step: rounding up is
// how a capped dose would cross its cap. The tiny allowance only absorbs
// binary error in the division (2.9999999 must read as 3).
double volume_for(double mg, const Liquid& l) {
  // Example: 150 mg of 125 mg / 5 ml is exactly 6 ml. With a 0.5 ml step, 7.3 ml floors to 7.0 ml,
  // so the dose delivered never exceeds the dose calculated.
  const double exact = mg * l.ml / l.mg;
  return std::floor(exact / ML_STEP + 1e-10) * ML_STEP;
}

// Replaces every occurrence, restarting the search from the front; this ends because the digits
// put in never contain the mark. For paracetamol, 4 gives Not more than 4 doses in 24 hours.
std::string fill_doses(std::string text, int doses) {
  const std::string mark = "{doses_per_day}";
  for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark))
    text.replace(pos, mark.size(), std::to_string(doses));
  return text;
}

// Copies the spec's text; a weight is kept only for display, rounded to one decimal, and the
// working is the source note after Not weight-based., trimmed when the note is empty.
DoseResult fixed_result(const std::string& code, const DoseSpec& spec,
                        const std::optional<double>& weight) {
  DoseResult r;
  r.code = code;
  r.fixed = true;
  if (weight) r.weight_kg = round_one_decimal(*weight);
  r.dose = spec.fixed_dose;
  r.frequency = spec.frequency;
  r.duration = spec.duration;
  r.route = spec.route;
  r.instructions = spec.instructions;
  r.working = trimmed("Not weight-based. " + spec.source);
  return r;
}

}  // namespace

// Refusals come back as an empty result with a reason, in this order: not signed off, refused
// code, no spec, below the drug's minimum age, below MIN_AGE_MONTHS, then for weight-based drugs
// the weight checks, no liquid, and an unmeasurable volume.
Calculation calculate(const DoseRequest& request) {
  if (!is_reviewed()) return refuse(NOT_REVIEWED_MESSAGE);
  if (auto it = REFUSED.find(request.code); it != REFUSED.end()) return refuse(it->second);
  const auto found = DRUGS.find(request.code);
  if (found == DRUGS.end())
    return refuse("No paediatric dose is recorded for this drug. Write the line by hand.");
  const auto& spec = found->second;

  // age_months wins over age_years; with neither, both age checks are skipped. For FRM-CHX02 a
  // 60-month child is refused with Not given below 6 years.
  std::optional<int> months = request.age_months;
  if (!months && request.age_years) months = *request.age_years * 12;
  if (months && *months < spec.min_age_months)
    return refuse(
        trimmed("Not given below " + age_phrase(spec.min_age_months) + ". " + spec.source));
  if (months && *months < MIN_AGE_MONTHS)
    return refuse(
        "Not auto-dosed below 6 months of age. An infant needing this belongs with a "
        "paediatrician.");

  if (!spec.weight_based) return {fixed_result(request.code, spec, request.weight_kg), ""};

  double weight = 0;
  bool estimated = false;
  double table_weight = 0;
  // A recorded weight is used as given; only when it is missing is age_years used, and age_months
  // alone cannot give an estimate.
  if (request.weight_kg) {
    weight = *request.weight_kg;
  } else {
    if (!request.age_years)
      return refuse(
          "Neither a weight nor an age is recorded, so there is nothing to calculate from.");
    const auto estimate = estimate_weight_kg(*request.age_years);
    if (!estimate.kg) return refuse(estimate.refusal);
    weight = *estimate.kg;
    estimated = true;
    table_weight = WEIGHT_FOR_AGE_KG.at(*request.age_years);
  }
  if (weight < MIN_WEIGHT_KG)
    return refuse(
        "Not auto-dosed below 5 kg. Check the weight, and write the line by hand if it is right.");
  if (weight >= ADULT_WEIGHT_KG)
    return refuse("At " + general(weight) +
                  " kg this patient takes the ordinary adult dose. Pick the drug from the list as "
                  "usual — no paediatric calculation applies.");

  // The doubles feed the text and the daily-cap division; the Exact values alone decide whether a
  // cap applies.
  const double target = weight * spec.mg_per_kg_per_dose;
  const double daily_cap =
      spec.max_mg_per_day_is_per_kg ? spec.max_mg_per_day * weight : spec.max_mg_per_day;
  const Exact w = scaled(weight);
  const Exact target_exact = w * scaled(spec.mg_per_kg_per_dose);
  const Exact max_dose_exact = scaled(spec.max_mg_per_dose) * static_cast<Exact>(SCALE);
  const Exact daily_cap_exact = spec.max_mg_per_day_is_per_kg
                                    ? scaled(spec.max_mg_per_day) * w
                                    : scaled(spec.max_mg_per_day) * static_cast<Exact>(SCALE);

  double per_dose = target;
  Exact per_dose_exact = target_exact;
  std::vector<std::string> reasons;
  // Single-dose cap first, then the daily cap is tested on the possibly capped dose, so both
  // reasons can appear. Worked: FRM-AMOXCLAV625 at 20 kg targets 450 mg, above 400, so 400 mg; 400
  // x 2 = 800 is not above 800, so only the first cap applies.
  if (target_exact > max_dose_exact) {
    per_dose = spec.max_mg_per_dose;
    per_dose_exact = max_dose_exact;
    reasons.push_back("capped at the " + general(spec.max_mg_per_dose) + " mg maximum single dose");
  }
  // Equal to the cap passes: paracetamol at 30 kg gives 450 mg x 4 = 1800, exactly 60 x 30, and is
  // not capped.
  if (per_dose_exact * spec.doses_per_day > daily_cap_exact) {
    per_dose = daily_cap / spec.doses_per_day;
    reasons.push_back("capped at the " + general(daily_cap) + " mg daily maximum");
  }

  if (spec.liquids.empty()) return refuse("No liquid strength is recorded for this drug.");
  const Liquid* liquid = nullptr;
  // A caller's index is used only when in range; otherwise the first listed liquid needing at most
  // 10 ml is chosen, and failing that the last.
  if (request.liquid_index && *request.liquid_index >= 0 &&
      *request.liquid_index < static_cast<int>(spec.liquids.size())) {
    liquid = &spec.liquids[*request.liquid_index];
  } else {
    for (const auto& l : spec.liquids)
      if (volume_for(per_dose, l) <= 10.0) {
        liquid = &l;
        break;
      }
    if (!liquid) liquid = &spec.liquids.back();
  }

  // The floored volume keeps delivered at or below per_dose, so the caps still hold after
  // rounding.
  const double volume = volume_for(per_dose, *liquid);
  if (volume < ML_STEP)
    return refuse("The calculated volume is under 0.5 ml of " + with_form(*liquid, spec) +
                  ", which cannot be measured. Use a weaker preparation, or write the line.");
  const double delivered = volume * liquid->mg / liquid->ml;
  const double per_day = delivered * spec.doses_per_day;

  // Worked: 10 kg of FRM-AMOX500 reads 10 kg x 15 mg/kg = 150 mg per dose of amoxicillin. 6 ml of
  // 125 mg / 5 ml syrup delivers 150 mg, 3 times a day (450 mg in 24 hours).
  std::string working = general(weight) + " kg";
  if (estimated)
    working += " (estimated from age — no weight recorded; " + general(table_weight) +
               " kg for this age, reduced by " + whole((1 - ESTIMATE_SAFETY_FACTOR) * 100) +
               "% because it is a guess)";
  working +=
      " x " + general(spec.mg_per_kg_per_dose) + " mg/kg = " + whole(target) + " mg per dose";
  if (!reasons.empty()) {
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : " and ") + r;
    working += ", " + joined + ", so " + whole(per_dose) + " mg";
  }
  working += " of " + spec.basis;
  working += ". " + general(volume) + " ml of " + with_form(*liquid, spec) + " delivers " +
             whole(delivered) + " mg";
  working += ", " + std::to_string(spec.doses_per_day) + " times a day";
  working += " (" + whole(per_day) + " mg in 24 hours).";

  DoseResult r;
  r.code = request.code;
  r.estimated = estimated;
  r.weight_kg = round_one_decimal(weight);
  r.dose = general(volume) + " ml (" + whole(delivered) + " mg)";
  r.frequency = spec.frequency;
  r.duration = spec.duration;
  r.route = spec.route;
  r.timing = spec.timing;
  r.instructions = fill_doses(spec.instructions, spec.doses_per_day);
  r.strength = liquid->label;
  r.form = spec.form;
  r.basis = spec.basis;
  r.liquid = with_form(*liquid, spec);
  // Lists every preparation in table order, so the composer can ask again with a chosen
  // liquid_index.
  for (const auto& l : spec.liquids) r.liquid_options.push_back(with_form(l, spec));
  r.mg_per_dose = round_one_decimal(delivered);
  r.mg_per_day = round_one_decimal(per_day);
  r.capped = !reasons.empty();
  r.working = std::move(working);
  return {std::move(r), ""};
}

namespace {

// Whole figures as integers (768, not 7.68E2).
json::value number(double x) {
  // Whole values below 10^15 become int64 so JSON shows 768 rather than 768.0; the rest stay
  // doubles.
  if (x == std::floor(x) && std::fabs(x) < 1e15) return static_cast<std::int64_t>(x);
  return x;
}

}  // namespace

// Weight-based results add strength, form, basis and the mg figures; fixed ones omit them.
// weight_kg is null when no weight was kept, and liquid is always present.
json::object result_json(const DoseResult& r) {
  json::array options;
  for (const auto& o : r.liquid_options) options.emplace_back(o);
  json::object out{{"code", r.code},
                   {"estimated", r.estimated},
                   {"weight_kg", r.weight_kg ? number(*r.weight_kg) : json::value(nullptr)},
                   {"dose", r.dose},
                   {"frequency", r.frequency},
                   {"duration", r.duration},
                   {"route", r.route},
                   {"timing", r.timing},
                   {"instructions", r.instructions}};
  if (!r.fixed) {
    out["strength"] = r.strength;
    out["form"] = r.form;
    out["basis"] = r.basis;
  }
  out["liquid"] = r.liquid;
  out["liquid_options"] = std::move(options);
  if (!r.fixed) {
    out["mg_per_dose"] = number(r.mg_per_dose);
    out["mg_per_day"] = number(r.mg_per_day);
  }
  out["capped"] = r.capped;
  out["working"] = r.working;
  return out;
}

}  // namespace vc::clinical::paediatric
