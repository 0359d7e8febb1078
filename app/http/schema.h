// One declaration per body or query shape: it validates input, collects every
// field error for the 422 answer, and feeds the OpenAPI document.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/message.h"

namespace vc::http {

enum class FieldType { String, Integer, Number, Boolean, Date, DateTime, Object, Array, Any };

struct Schema;

// A field check may rewrite the value (cleaning) and returns an error message
// for a bad value, or nothing when the value is fine.
using FieldCheck = std::function<std::optional<std::string>(boost::json::value&)>;

struct Field {
  std::string name;
  FieldType type = FieldType::String;
  bool is_required = false;
  bool is_nullable = false;
  std::optional<boost::json::value> default_value;
  std::optional<std::size_t> min_len, max_len;
  std::optional<double> min_value, max_value;
  std::vector<std::string> choices;
  FieldType item_type = FieldType::Any;  // arrays
  const Schema* nested = nullptr;        // object fields, or array items when item_type is Object
  FieldCheck check;
  std::string doc;
  bool trim = false;  // surrounding blanks removed before any length check

  static Field string(std::string name);
  static Field integer(std::string name);
  static Field number(std::string name);
  static Field boolean(std::string name);
  static Field date(std::string name);      // "YYYY-MM-DD"
  static Field datetime(std::string name);  // ISO 8601 without zone
  static Field object(std::string name, const Schema* nested = nullptr);
  static Field array(std::string name, FieldType items, const Schema* nested = nullptr);
  static Field any(std::string name);

  Field required() &&;
  Field nullable() &&;
  Field def(boost::json::value v) &&;
  Field min_length(std::size_t n) &&;
  // The value is kept without surrounding blanks, and lengths count what is
  // left: three blanks are not a three-character reason.
  Field trimmed() &&;
  Field max_length(std::size_t n) &&;
  Field min(double v) &&;
  Field max(double v) &&;
  Field one_of(std::vector<std::string> values) &&;
  Field with_check(FieldCheck c) &&;
  Field describe(std::string text) &&;
};

struct Schema {
  std::string name;  // component name in the OpenAPI document
  std::vector<Field> fields;
};

struct FieldError {
  boost::json::array loc;  // e.g. ["body", "phone"]
  std::string msg;
  std::string type;
};

struct ValidationError : std::runtime_error {
  std::vector<FieldError> errors;
  explicit ValidationError(std::vector<FieldError> errors);
  ValidationError(std::string_view where, std::string field, std::string msg,
                  std::string type = "value_error");
};

Response validation_response(const ValidationError& e);  // 422 {"detail": [...]}

// A validated body or query. Knows which fields were sent, sent as null, or
// left out, so a patch changes only what was sent. Asking for a name its
// schema does not declare is a fault in the handler (std::logic_error), never
// a silent "".
class Validated {
 public:
  Validated() = default;
  Validated(const Schema& schema, boost::json::object values, std::set<std::string> sent);

  bool sent(std::string_view name) const;  // key present in the input, null included
  bool has(std::string_view name) const;   // a non-null value (sent or defaulted)
  bool sent_null(std::string_view name) const;
  const boost::json::value& at(std::string_view name) const;  // null when absent

  std::string str(std::string_view name, std::string fallback = "") const;
  std::int64_t i64(std::string_view name, std::int64_t fallback = 0) const;
  double num(std::string_view name, double fallback = 0) const;
  bool flag(std::string_view name, bool fallback = false) const;
  std::optional<std::string> opt_str(std::string_view name) const;
  std::optional<std::int64_t> opt_i64(std::string_view name) const;

  const boost::json::object& values() const { return values_; }

 private:
  const Schema* schema_ = nullptr;
  boost::json::object values_;
  std::set<std::string> sent_;
  void declared(std::string_view name) const;
};

// Parses a request body as strict JSON (depth 64, no duplicate keys, finite
// numbers only). Malformed input throws ValidationError (json_invalid).
boost::json::value parse_json_body(std::string_view body);

Validated validate(const Schema& schema, const boost::json::value& input, std::string_view where);
Validated validate_body(const Schema& schema, std::string_view body);
Validated validate_query(const Schema& schema, const Request& req);

}  // namespace vc::http
