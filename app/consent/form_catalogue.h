// The consent forms the program ships, in English and Hindi. Seeding copies
// a (slug, version) a clinic lacks; a version already stored is never rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vc::consent {

struct FormText {
  std::string slug;
  std::int64_t version;
  std::string title_en;
  std::string title_hi;
  std::string body_en;
  std::string body_hi;
};

// The data-processing form names the clinic's own telephone number.
std::vector<FormText> form_catalogue(const std::string& clinic_phone);

}  // namespace vc::consent
