// The formulary: the built-in drug list written at first boot and topped up on
// every boot (insert only, keyed on the code: a row a clinic corrected is
// never put back), and the rows served to the prescription composer. Every
// default is an adult dose; a child's comes from the paediatric calculator,
// keyed by the same codes.
#pragma once

#include <boost/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::clinical {

struct FormularyEntry {
  std::string code;
  int sort_order = 100;
  std::string category;
  std::string drug_name;
  std::string strength;
  std::string form;
  std::string default_dose;
  std::string default_frequency;
  std::string default_duration;
  std::string default_timing;
  std::string default_route = "oral";
  std::vector<std::string> is_default_for;
  std::string default_instructions;
  std::string caution;
};

// The built-in list, in insertion order.
extern const std::vector<FormularyEntry> FORMULARY;

using DrugSets = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Adult sets as lists of codes; checked against the list, never served (the
// composer offers the rows' own tags).
extern const DrugSets DEFAULT_SETS;
// Served as `child_sets`: every code has a paediatric dose.
extern const DrugSets DEFAULT_SETS_CHILD;

struct FormularyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws FormularyError naming the first default set that lists a code the
// built-in list lacks.
void check_default_sets();

// Inserts, for the installation's clinic, every built-in entry whose code it
// lacks; never changes a row. Does not commit. Returns the number inserted.
int seed_formulary(db::Unit& db);

// The start-up top-up: seed_formulary in its own unit of work, committed.
int top_up_formulary(db::Store& store);

// The clinic's active rows, by sort_order then drug_name, as the composer
// reads them (with each code's paediatric status).
boost::json::array active_formulary(db::Unit& db, const db::Scope& scope);

// The child preparation as one phrase: the fixed dose text, or the liquid
// strengths ("125 mg or 250 mg / 5 ml syrup"); "" when the calculator has none.
std::string paediatric_presentation(const std::string& code);

boost::json::object child_sets_json();

}  // namespace vc::clinical
