// multipart/form-data bodies (file uploads). The parts point into the body,
// which must outlive them; nothing is copied.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/message.h"

namespace vc::http {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present for a file part
  std::string content_type;             // as declared; never trusted for a file's type
  std::string_view data;
};

// A body that is not well-formed multipart/form-data.
struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_FORM_PARTS = 32;
inline constexpr std::size_t MAX_PART_HEAD = 8 * 1024;

// The boundary of a "multipart/form-data; boundary=..." content type, or
// nullopt for any other type or a boundary RFC 2046 does not allow.
std::optional<std::string> form_boundary(std::string_view content_type);

// Splits `body` at `boundary`. Refuses a missing closing delimiter, a part
// without a form-data name, more than MAX_FORM_PARTS parts, a part head over
// MAX_PART_HEAD bytes, and a name given twice.
std::vector<FormPart> parse_form(std::string_view body, std::string_view boundary);

// The parts of a request's multipart/form-data body, which must outlive them.
// Another content type or a malformed body throws ValidationError naming the
// body's "file" field.
std::vector<FormPart> form_parts(const Request& req);

// The first part of that name, if any.
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace vc::http
