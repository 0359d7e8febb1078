/*
 * Parses multipart/form-data bodies for file uploads. form_parts reads the boundary from the
 * Content-Type through form_boundary, then parse_form splits the body into parts whose data are
 * views into it; header_params reads the name=value parameters both need. Malformed input becomes
 * a MultipartError, which form_parts, like a missing boundary, turns into a ValidationError.
 */
#include "app/http/multipart.h"

#include <algorithm>

#include "app/http/message.h"
#include "app/http/schema.h"

namespace vc::http {

namespace {

// Only blanks and tabs are removed; header lines are already split at line breaks.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ";" of a header value: name=value or
// name="quoted \" value". Names are lower-cased.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // Parameters start after the first ";", so the leading type token is skipped. For `form-data;
  // name="f"; filename="a\"b"` the result is {name, f} then {filename, a"b}.
  auto at = value.find(';');
  while (at != std::string_view::npos) {
    value.remove_prefix(at + 1);
    const auto eq = value.find('=');
    // A parameter without "=" ends the parse; anything after it is ignored.
    if (eq == std::string_view::npos) break;
    const auto name = lower(trim_ws(value.substr(0, eq)));
    value.remove_prefix(eq + 1);
    value = trim_ws(value);
    std::string v;
    if (!value.empty() && value.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < value.size(); ++i) {
        // A backslash takes the next character literally; a lone backslash at the very end is kept
        // as it is.
        if (value[i] == '\\' && i + 1 < value.size()) {
          v += value[++i];
        } else if (value[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          v += value[i];
        }
      }
      if (!closed) throw MultipartError("unterminated quoted parameter");
      // Text after the closing quote and before the next ";" is skipped.
      value.remove_prefix(i);
      at = value.find(';');
    } else {
      at = value.find(';');
      // An unquoted value runs to the next ";" or the end, trimmed.
      v = std::string(trim_ws(value.substr(0, at)));
    }
    out.emplace_back(name, std::move(v));
  }
  return out;
}

bool boundary_char(char c) {
  // Letters, digits and the listed punctuation, space included; form_boundary separately refuses a
  // trailing space.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
  const auto semi = content_type.find(';');
  // The media type is compared case-insensitively, without its parameters.
  if (!iequals(trim_ws(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  try {
    for (auto& [name, value] : header_params(content_type)) {
      if (name != "boundary") continue;
      // Only the first boundary parameter counts; an empty one, one over 70 characters or one
      // ending in a space is refused.
      if (value.empty() || value.size() > 70 || value.back() == ' ') return std::nullopt;
      if (!std::all_of(value.begin(), value.end(), boundary_char)) return std::nullopt;
      return value;
    }
  } catch (const MultipartError&) {
  }
  // Reached when no boundary parameter was given, or when bad quoting in the parameters threw.
  return std::nullopt;
}

std::vector<FormPart> parse_form(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string next_delimiter = "\r\n" + delimiter;
  // The first delimiter may open the body or follow a preamble line.
  std::size_t at;
  // With boundary "B", the body "--B\r\nContent-Disposition: form-data;
  // name=\"a\"\r\n\r\nhi\r\n--B--" gives one part "a" holding "hi": the opening delimiter ends at
  // offset 3, the head follows the line break, the data stop at the next "\r\n--B", and the "--"
  // after it closes the body.
  if (body.substr(0, delimiter.size()) == delimiter) {
    at = delimiter.size();
  } else {
    // Past a preamble the delimiter must follow a line break, so preamble text that merely
    // contains "--B" is not taken for it.
    at = body.find(next_delimiter);
    if (at == std::string_view::npos) throw MultipartError("no opening delimiter");
    at += next_delimiter.size();
  }
  std::vector<FormPart> parts;
  while (true) {
    // After a delimiter: "--" closes the body, otherwise a line break
    // (transport padding of blanks allowed) opens a part.
    if (body.substr(at, 2) == "--") return parts;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != "\r\n") throw MultipartError("malformed delimiter line");
    at += 2;
    const auto head_end = body.find("\r\n\r\n", at);
    // A line break straight after the delimiter line means a part with no headers; it passes here
    // but has no name, so it is refused below.
    if (head_end == std::string_view::npos && body.substr(at, 2) != "\r\n")
      throw MultipartError("part head never ends");
    const auto head = head_end == std::string_view::npos || body.substr(at, 2) == "\r\n"
                          ? std::string_view{}
                          : body.substr(at, head_end - at);
    if (head.size() > MAX_PART_HEAD) throw MultipartError("part head too large");
    // Data start after the blank line ending the head, or after the lone line break of an empty
    // head.
    const auto data_start = head.empty() ? at + 2 : head_end + 4;
    // The first "\r\n" plus delimiter ends the data, so part contents cannot contain that
    // sequence.
    const auto data_end = body.find(next_delimiter, data_start);
    if (data_end == std::string_view::npos) throw MultipartError("no closing delimiter");

    FormPart part;
    bool form_data = false;
    std::size_t line_at = 0;
    while (line_at < head.size()) {
      auto line_end = head.find("\r\n", line_at);
      if (line_end == std::string_view::npos) line_end = head.size();
      const auto line = head.substr(line_at, line_end - line_at);
      // The last head line has no line break, so line_end is the head's size and line_at moves
      // past it, ending the loop.
      line_at = line_end + 2;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) throw MultipartError("malformed part header");
      const auto name = trim_ws(line.substr(0, colon));
      const auto value = trim_ws(line.substr(colon + 1));
      // Header names match case-insensitively; headers other than these two are ignored.
      if (iequals(name, "content-disposition")) {
        if (!iequals(trim_ws(value.substr(0, value.find(';'))), "form-data"))
          throw MultipartError("part is not form-data");
        form_data = true;
        for (auto& [k, v] : header_params(value)) {
          if (k == "name") part.name = std::move(v);
          if (k == "filename") part.filename = std::move(v);
        }
      } else if (iequals(name, "content-type")) {
        part.content_type = std::string(value);
      }
    }
    if (!form_data || part.name.empty()) throw MultipartError("part without a form-data name");
    if (std::any_of(parts.begin(), parts.end(),
                    [&](const FormPart& p) { return p.name == part.name; }))
      throw MultipartError("field '" + part.name + "' given twice");
    // Checked before adding, so the part that would be number 33 is the one refused.
    if (parts.size() == MAX_FORM_PARTS) throw MultipartError("too many parts");
    // A view into `body`, not a copy.
    part.data = body.substr(data_start, data_end - data_start);
    parts.push_back(std::move(part));
    // Skips the delimiter just found, so the next pass sees either the closing "--" or the next
    // part's line break.
    at = data_end + next_delimiter.size();
  }
}

std::vector<FormPart> form_parts(const Request& req) {
  const auto refuse = [](const char* msg) -> ValidationError {
    return ValidationError("body", "file", msg, "value_error");
  };
  // A missing Content-Type is read as an empty type, which form_boundary refuses.
  const auto boundary = form_boundary(req.header("content-type").value_or(""));
  if (!boundary) throw refuse("Send the file as multipart/form-data");
  try {
    return parse_form(req.body, *boundary);
  } catch (const MultipartError&) {
    throw refuse("Malformed multipart body");
  }
}

const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name) {
  // parse_form refuses repeated names, so for its output the first match is the only one.
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace vc::http
