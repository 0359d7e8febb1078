// The aftercare sheets handed over with a prescription, in English and
// Hindi. Each leads with the instruction that most changes the outcome and
// puts the reasons to call the clinic near the top of the patient's mind.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

namespace vc::clinical::aftercare {

struct Sheet {
  std::string slug;
  std::string title_en, title_hi;
  std::vector<std::string> do_en, dont_en, call_en;
  std::vector<std::string> do_hi, dont_hi, call_hi;  // same count and order as English
};

extern const std::vector<Sheet> AFTERCARE;
// A treatment without a sheet of its own -> the treatment whose sheet it uses.
extern const std::map<std::string, std::string> ALIASES;

// The sheet for the slug, else its alias's, else null (also for "").
const Sheet* for_treatment(const std::string& slug);

// Every sheet as {slug, title_en, title_hi}, sorted by slug.
boost::json::array available();

}  // namespace vc::clinical::aftercare
