// Cleaning of the procedure forms that have purpose-built screens (endo,
// perio, surg, ortho) and of the complication record. Generic forms are
// cleaned by clean_generic.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "app/clinical/exam_catalogue.h"

namespace vc::clinical {

inline constexpr const char* COMPLICATION_FORM = "surg_complication";

// Complication -> its steps, as the clinic has them in force.
using Protocols = std::map<std::string, std::vector<std::string>>;

bool is_bespoke(const std::string& form_key);

// Throws ExamError with the message for the first bad value.
CleanedForm clean_bespoke(const std::string& form_key, const boost::json::object& data,
                          const Protocols& protocols);

}  // namespace vc::clinical
