// Paediatric dosing: a child's dose for one formulary line by mg/kg, with a
// sentence of working the prescriber can check on paper. One calculation path
// for measured and estimated weights; estimates are reduced before use because
// the per-kilogram ceilings cannot catch an overestimate. Nothing is filled in
// unless the dose table is signed off for the clinic.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/clock.h"

namespace vc::clinical::paediatric {

inline constexpr int MIN_AGE_MONTHS = 6;
inline constexpr double MIN_WEIGHT_KG = 5.0;
inline constexpr double ADULT_WEIGHT_KG = 40.0;
inline constexpr int STALE_WEIGHT_DAYS = 180;
inline constexpr int PAEDIATRIC_UNDER_YEARS = 14;
inline constexpr double ML_STEP = 0.5;
inline constexpr double ESTIMATE_SAFETY_FACTOR = 0.85;

// Table weight in kg by whole years of age (1 to 12), before the reduction.
extern const std::map<int, double> WEIGHT_FOR_AGE_KG;

// ---- sign-off ---------------------------------------------------------------

inline constexpr const char* SHIPPED_BY = "Vellumcrest Labs";
inline constexpr const char* SHIPPED_ON = "2026-08-09";

struct SignOff {
  std::string reviewed_by;
  std::optional<core::Date> reviewed_on;
};

// The sign-off in force (the shipped pair until the clinic profile says
// otherwise). Shared by every request; replaced as a whole.
SignOff sign_off();
void set_sign_off(SignOff pair);
SignOff shipped_sign_off();
bool is_reviewed();

// The sign-off the clinic profile's stored `paediatric` entry stands for:
// switched off, signed under a registration number, or (empty or absent, or a
// date that does not read) the shipped pair.
SignOff sign_off_from_entry(const boost::json::value& entry);

// The start-up line: (signed off, text).
std::pair<bool, std::string> state_line();

// ---- the dose table ---------------------------------------------------------

struct Liquid {
  std::string label;  // "125 mg / 5 ml"
  double mg;
  double ml;
};

struct DoseSpec {
  std::string basis;
  bool weight_based = true;
  // Weight-based.
  double mg_per_kg_per_dose = 0;
  int doses_per_day = 0;
  double max_mg_per_dose = 0;
  double max_mg_per_day = 0;
  bool max_mg_per_day_is_per_kg = false;
  std::string form;
  std::vector<Liquid> liquids;  // weakest first
  // Fixed dose.
  std::string fixed_dose;
  // Both.
  std::string frequency;
  std::string duration;
  std::string timing;
  std::string route = "oral";
  int min_age_months = MIN_AGE_MONTHS;
  std::string instructions;  // may hold "{doses_per_day}"
  std::string source;
};

extern const std::map<std::string, DoseSpec> DRUGS;
// Drugs never dosed for a child, with the reason shown to the prescriber.
extern const std::map<std::string, std::string> REFUSED;

inline constexpr const char* NOT_REVIEWED_MESSAGE =
    "Paediatric dose suggestions are switched off for this clinic, so nothing will be filled in "
    "automatically. Write the line by hand, or switch them on in Clinic settings → Paediatric "
    "dosing.";

// ---- calculation ------------------------------------------------------------

struct DoseRequest {
  std::string code;
  std::optional<double> weight_kg;
  std::optional<int> age_years;
  std::optional<int> age_months;
  std::optional<int> liquid_index;
};

struct DoseResult {
  std::string code;
  bool fixed = false;  // a fixed child dose, not weight-based
  bool estimated = false;
  std::optional<double> weight_kg;  // rounded to one decimal
  std::string dose;
  std::string frequency;
  std::string duration;
  std::string route;
  std::string timing;
  std::string instructions;
  std::string strength;
  std::string form;
  std::string basis;
  std::string liquid;
  std::vector<std::string> liquid_options;
  double mg_per_dose = 0;  // delivered, rounded to one decimal
  double mg_per_day = 0;
  bool capped = false;
  std::string working;
};

// Either a result or the one sentence saying why nothing is filled in.
struct Calculation {
  std::optional<DoseResult> result;
  std::string refusal;
  bool ok() const { return result.has_value(); }
};

Calculation calculate(const DoseRequest& request);

// The reduced weight estimate for an age in whole years, or the refusal.
struct Estimate {
  std::optional<double> kg;
  std::string refusal;
};
Estimate estimate_weight_kg(int age_years);

bool weight_is_stale(const std::optional<core::Date>& recorded_on, core::Date today);

std::vector<std::string> available_codes();

// The result's fields, in answer order.
boost::json::object result_json(const DoseResult& r);

// "3 months", "1 year", "5 years", "2 years 6 months".
std::string age_phrase(int months);

// Number texts of the working: "general" is shortest with up to six
// significant digits; "whole" rounds halves to the even neighbour.
std::string general(double x);
std::string whole(double x);

}  // namespace vc::clinical::paediatric
