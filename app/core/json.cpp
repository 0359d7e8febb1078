/*
 * Writes JSON text with reals in plain decimal. serialize first scans the value for any double;
 * without one it hands the whole value to Boost.JSON, otherwise write rebuilds the text by hand,
 * formatting each double with real_text and every other value through Boost.JSON.
 */
#include "app/core/json.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace vc::core {

namespace json = boost::json;

namespace {

bool has_real(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return true;
    case json::kind::array:
      for (const auto& item : v.get_array())
        if (has_real(item)) return true;
      return false;
    case json::kind::object:
      for (const auto& [k, item] : v.get_object())
        if (has_real(item)) return true;
      return false;
    default:
      return false;
  }
}

void write(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      out += real_text(v.get_double());
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.get_object()) {
        if (!first) out += ',';
        first = false;
        // The key also goes through Boost.JSON, so quotes and control characters in it are
        // escaped.
        out += json::serialize(json::string_view(k));
        out += ':';
        write(out, item);
      }
      out += '}';
      return;
    }
    default:
      out += json::serialize(v);
  }
}

}  // namespace

std::string real_text(double d) {
  // Non-finite numbers are refused on the way in; one made by arithmetic is a
  // fault to surface, not invalid JSON to send.
  if (!std::isfinite(d)) throw std::domain_error("a non-finite number cannot be written as JSON");
  char buf[400];
  // Fixed format with no precision gives the shortest digits that read back exactly; the longest
  // such text for a finite double fits well inside 400 characters.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // A whole number comes out as "5", so ".0" is appended to give "5.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string serialize(const json::value& v) {
  if (!has_real(v)) return json::serialize(v);
  std::string out;
  write(out, v);
  return out;
}

}  // namespace vc::core
