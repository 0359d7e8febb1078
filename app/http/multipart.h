// Reading a multipart/form-data request body (file uploads).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/message.h"

namespace vc::http {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // as declared by the sender, lower-cased; empty when none
  std::string data;
};

// The parts of a multipart/form-data request, in order. A request of another
// type, or a body that does not follow its boundary, throws ValidationError
// naming the body.
std::vector<FormPart> form_parts(const Request& req);

// The first part of that name, if any.
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace vc::http
