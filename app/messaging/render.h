// Turning a template and a patient into the text of one message.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "app/messaging/tables.h"
#include "app/patients/tables.h"

namespace vc::messaging {

// The words a message uses for a treatment slug of the rate list.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 16> TREATMENT_LABELS = {{
    {"root-canal-treatment", "root canal treatment"},
    {"dental-implants", "dental implant"},
    {"braces-and-aligners", "braces / aligners"},
    {"crowns-and-bridges", "crown"},
    {"wisdom-tooth-removal", "wisdom tooth removal"},
    {"teeth-cleaning-scaling", "cleaning"},
    {"dental-fillings", "filling"},
    {"tooth-extraction", "extraction"},
    {"teeth-whitening", "whitening"},
    {"veneers-and-smile-design", "veneers"},
    {"dentures", "denture"},
    {"gum-treatment", "gum treatment"},
    {"dental-x-ray-opg", "X-ray"},
    {"kids-dentistry", "check-up"},
    {"consultation", "consultation"},
    {"emergency-dental-care", "urgent care"},
}};

// The label of a treatment slug; empty for a slug without one.
std::string treatment_label(std::string_view slug);

// " for {label}" (or the Hindi form when lang is "hi"); empty for an empty label.
std::string treatment_clause(std::string_view treatment_label, std::string_view lang);

// How a message addresses the patient: the first word of the full name, or an
// honorific and the word after it ("Dr. Asha Rao" gives "Dr. Asha").
std::string first_name(std::string_view full_name);

using Vars = std::map<std::string, std::string, std::less<>>;

// The clinic's details as ready-made clauses, from the current settings. The
// reschedule clauses carry the link only where public links are switched on.
Vars clinic_vars(std::string_view reschedule_link = {});

struct Rendered {
  std::string text;
  std::string lang_used;  // "en" or "hi"
};

// The template's body in the patient's language with every placeholder
// filled. `ctx` values win over the built-in variables; null renders empty.
// Never fails: an unknown placeholder renders as an empty string.
Rendered render(const MessageTemplate& tpl, const patients::Patient& patient,
                const boost::json::object& ctx = {});

}  // namespace vc::messaging
