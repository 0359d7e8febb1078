#include "app/http/multipart.h"

#include "app/core/text.h"
#include "app/http/schema.h"

namespace vc::http {

namespace {

[[noreturn]] void refuse(const std::string& msg) {
  throw ValidationError("body", "file", msg, "value_error");
}

// A parameter of a header value: name="value" or name=value.
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
  std::size_t at = 0;
  while (at < header.size()) {
    auto semi = header.find(';', at);
    if (semi == std::string_view::npos) semi = header.size();
    auto piece = core::trim(header.substr(at, semi - at));
    at = semi + 1;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(core::trim(piece.substr(0, eq)), name)) continue;
    auto value = core::trim(piece.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::vector<FormPart> form_parts(const Request& req) {
  const auto type = req.header("content-type").value_or("");
  if (lower(core::trim(type.substr(0, type.find(';')))) != "multipart/form-data")
    refuse("Send the file as multipart/form-data");
  const auto boundary = parameter(type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200)
    refuse("Missing multipart boundary");
  const std::string delimiter = "--" + *boundary;
  const std::string_view body = req.body;

  std::vector<FormPart> parts;
  auto pos = body.find(delimiter);
  if (pos == std::string_view::npos) refuse("Malformed multipart body");
  pos += delimiter.size();
  while (true) {
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") refuse("Malformed multipart body");
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) refuse("Malformed multipart body");
    FormPart part;
    auto head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      auto line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto name = core::trim(line.substr(0, colon));
      const auto value = core::trim(line.substr(colon + 1));
      if (iequals(name, "content-disposition")) {
        part.name = parameter(value, "name").value_or("");
        part.filename = parameter(value, "filename");
      } else if (iequals(name, "content-type")) {
        part.content_type = lower(core::trim(value.substr(0, value.find(';'))));
      }
    }
    const auto data_start = head_end + 4;
    const auto next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) refuse("Malformed multipart body");
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
  return parts;
}

const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace vc::http
