/*
 * Implements the request and response helpers: case-insensitive header lookup and replacement, the
 * JSON, text, redirect and empty answer builders, the JSON error answer made from an HttpError,
 * and the masking applied to a path before it is logged.
 */
#include "app/http/message.h"

#include "app/core/json.h"
#include "app/core/text.h"

#include <algorithm>
#include <cctype>

namespace vc::http {

std::string loggable_path(std::string_view path) {
  // Only the part after any "/api" prefix is masked; the prefix is copied back as it was.
  const auto rest = without_api_prefix(path);
  const std::string_view prefix = path.substr(0, path.size() - rest.size());
  std::string out(prefix);
  std::size_t index = 0;  // segments of `rest`, the first being ""
  bool is_public = false;
  std::size_t i = 0;
  while (i <= rest.size()) {
    auto j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    const auto seg = rest.substr(i, j - i);
    if (index == 1) is_public = seg == "public";
    // A run of 16 or more letters and digits is masked wherever it appears, on any page.
    const bool long_word = seg.size() >= 16 && std::all_of(seg.begin(), seg.end(), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c));
                           });
    if (index > 0) out += '/';
    out += (is_public && index >= 3 && !seg.empty()) || long_word ? std::string_view("***") : seg;
    ++index;
    i = j + 1;
  }
  return out;
}

void add_security_headers(Response& res) {
  static constexpr std::pair<const char*, const char*> SECURITY_HEADERS[] = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
  };
  // set_header removes any same-named header a handler set, so these values replace it.
  for (const auto& [name, value] : SECURITY_HEADERS) res.set_header(name, value);
  // Answers are never stored, except the static files, which say how they are.
  if (!res.header("Cache-Control")) res.set_header("Cache-Control", "no-store");
}

bool iequals(std::string_view a, std::string_view b) {
  // Strings of different length never match; otherwise each byte is compared after std::tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) { return core::ascii_lower(s); }

std::string_view without_api_prefix(std::string_view path) {
  // Keeps the slash: "/api/patients" becomes "/patients", while "/api" alone is left unchanged.
  if (path.starts_with("/api/")) return path.substr(4);
  return path;
}

std::optional<std::string> Request::header(std::string_view name) const {
  // Case-insensitive, so callers may spell the name any way even though the transport lower-cases
  // names.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  // Query names match exactly, case included.
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
  // Every line of that name, in any case, is dropped first, so the new value is the only one, at
  // the end of the list.
  remove_header(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

Response Response::json(const boost::json::value& v, int status) {
  Response r;
  r.status = status;
  r.body = core::serialize(v);
  r.set_header("Content-Type", "application/json");
  return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("Content-Type", std::move(content_type));
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.set_header("Location", std::move(location));
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// The text serves both as the Refusal message and as the JSON detail.
HttpError::HttpError(int status, std::string detail, Headers headers)
    : core::Refusal(status, detail),
      detail(boost::json::string(detail)),
      headers(std::move(headers)) {}

// Gives a string literal an exact overload, so it takes the text path instead of weighing the
// string and JSON value conversions against each other.
HttpError::HttpError(int status, const char* detail, Headers headers)
    : HttpError(status, std::string(detail), std::move(headers)) {}

// A structured detail has no sentence of its own, so the Refusal gets a fixed message.
HttpError::HttpError(int status, boost::json::value detail, Headers headers)
    : core::Refusal(status, "http error"), detail(std::move(detail)), headers(std::move(headers)) {}

Response error_response(const HttpError& e) {
  // The body is always {"detail": ...}; the error's own headers replace same-named ones.
  Response r = Response::json(boost::json::object{{"detail", e.detail}}, e.status);
  for (const auto& [k, v] : e.headers) r.set_header(k, v);
  return r;
}

}  // namespace vc::http
