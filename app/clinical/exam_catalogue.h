// The examination vocabulary: where a finding can be, what it can be, the
// habits, the procedure forms and their fields, the plan's phases and
// treatments. The console draws all of it from here and keeps no list of its
// own. Pure data and pure functions: no store, no clock.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vc::clinical {

// A value the examination routes refuse; the message is the 422 detail.
struct ExamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- teeth (FDI two-digit numbers) ----------------------------------------

extern const std::vector<int> PERMANENT;  // chart order
extern const std::vector<int> PRIMARY;    // chart order
extern const std::set<int> ALL_TEETH;

// ---- finding kinds, plans and vocabularies --------------------------------

extern const std::vector<std::string> KINDS;
extern const std::vector<std::string> PLANS;
extern const std::vector<std::string> YN;

extern const std::vector<std::string> TOOTH_CONDITIONS;
extern const std::vector<std::string> LESIONS;
extern const std::vector<std::string> DURATIONS;
extern const std::vector<std::string> MOLAR_CLASSES;
extern const std::vector<std::string> CROWDING;
extern const std::vector<std::string> OCCLUSION_EXTRAS;
extern const std::vector<std::string> GENERAL_FINDINGS;
extern const std::vector<std::string> COMPLAINTS;

struct SiteGroup {
  std::string name;
  std::vector<std::string> sites;
};
extern const std::vector<SiteGroup> SOFT_SITE_GROUPS;
// Every group site plus "Oral mucosa", the site of a soft-tissue finding
// recorded without one.
extern const std::set<std::string> SOFT_SITES;
inline constexpr const char* DEFAULT_SOFT_SITE = "Oral mucosa";

struct Habit {
  std::string key;
  std::string label;
  std::string group;
};
extern const std::vector<Habit> HABITS;
extern const std::set<std::string> HABIT_KEYS;
extern const std::map<std::string, std::string> HABIT_LABEL;

// ---- procedure forms ------------------------------------------------------

struct ShowIf {
  std::string field;
  std::vector<std::string> in;
};

struct FieldDef {
  std::string key;
  std::string label;
  std::string type;  // "tooth", "teeth", "one", "many", "num", "text"
  std::vector<std::string> options;
  std::optional<ShowIf> show_if;
  std::optional<int> width;
  std::optional<std::string> placeholder;
};

struct FormDef {
  std::string name;
  bool bespoke = false;
  // Bespoke forms: the option lists of their purpose-built screen, in order.
  boost::json::object option_lists;
  // Generic forms: values assumed for fields the request leaves empty, and
  // the ordered fields.
  boost::json::object defaults;
  std::vector<FieldDef> fields;
  std::optional<std::string> warranty_key;
  std::vector<std::pair<std::string, int>> follow;  // [label, days]
  std::optional<std::string> follow_label;
};

extern const std::vector<std::string> FORM_ORDER;
extern const std::map<std::string, FormDef> FORMS;

extern const std::map<std::string, std::vector<std::string>> FORMS_FOR_TREATMENT;
extern const std::map<std::string, std::vector<std::string>> FORMS_FOR_FINDING;

// Complication -> the steps staff tick, in order (a clinic may replace them).
extern const std::vector<std::pair<std::string, std::vector<std::string>>> DEFAULT_PROTOCOLS;

extern const std::vector<std::string> DEFAULT_CONSULTANT_ROLES;
extern const std::map<std::string, std::string> CONSULTANT_FOR_FORM;

// ---- treatment plan -------------------------------------------------------

struct Phase {
  int n;
  std::string name;
  std::string hint;
};
extern const std::vector<Phase> PHASES;
extern const std::set<int> PHASE_NUMBERS;

extern const std::vector<std::pair<std::string, std::string>> TREATMENTS;  // (slug, label)
extern const std::set<std::string> TREATMENT_SLUGS;
extern const std::map<std::string, std::string> TREATMENT_LABEL;

// Condition -> (treatment slug, phase) proposed for a finding marked Treat.
extern const std::map<std::string, std::pair<std::string, int>> SUGGEST;

// Form key -> one line of advice for the patient.
extern const std::map<std::string, std::string> ADVICE;

// ---- operations -----------------------------------------------------------

// The answer of GET /exam/catalogue, the same for every clinic.
const boost::json::object& catalogue();

// Null, a text or a list of numbers or texts -> FDI tooth numbers in input
// order, each once. Throws ExamError for anything that is not a tooth.
std::vector<int> parse_teeth(const boost::json::value& value);

// True when the field has no show_if, or the value of its show_if field is
// one of the listed strings.
bool shown(const FieldDef& field, const boost::json::object& values);

struct CleanedForm {
  boost::json::object data;
  std::vector<int> teeth;
};

// Validates a generic form's data: defaults applied, only declared and shown
// fields kept. Throws ExamError with the message for the first bad field.
CleanedForm clean_generic(const std::string& form_key, const boost::json::object& data);

// (treatment slug, phase) for a finding marked Treat without a plan entry.
std::pair<std::string, int> suggest(const std::string& kind, const std::string& condition,
                                    const std::string& wording = "");

// The one-line summary of a procedure record; "" for an unknown form.
std::string summarise(const std::string& form_key, const boost::json::object& data);

}  // namespace vc::clinical
