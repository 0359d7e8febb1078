/*
 * Describes request inputs as Field lists, checks JSON bodies and query strings against them, and
 * returns either checked values or every error found. parse_json_body drives Boost.JSON's
 * basic_parser with StrictHandler, which builds the value itself to refuse duplicate keys and
 * non-finite numbers. validate copies the input object and runs Checker over the schema's fields
 * in order. Checker converts and normalises values, applies limits and custom checks, drops
 * undeclared keys and collects errors instead of stopping at the first. Any error becomes a
 * ValidationError, which validation_response turns into a 422 "detail" list. The Validated
 * accessors accept only names the schema declares.
 */
#include "app/http/schema.h"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <vector>

#include "app/core/clock.h"
#include "app/core/text.h"

namespace vc::http {

namespace json = boost::json;

// ---- field builders -------------------------------------------------------

namespace {
// Sets only name and type; every limit, flag and default keeps Field's initialiser.
Field make(std::string name, FieldType type) {
  Field f;
  f.name = std::move(name);
  f.type = type;
  return f;
}
}  // namespace

Field Field::string(std::string name) { return make(std::move(name), FieldType::String); }
Field Field::integer(std::string name) { return make(std::move(name), FieldType::Integer); }
Field Field::number(std::string name) { return make(std::move(name), FieldType::Number); }
Field Field::boolean(std::string name) { return make(std::move(name), FieldType::Boolean); }
Field Field::date(std::string name) { return make(std::move(name), FieldType::Date); }
Field Field::datetime(std::string name) { return make(std::move(name), FieldType::DateTime); }
Field Field::any(std::string name) { return make(std::move(name), FieldType::Any); }
Field Field::object(std::string name, const Schema* nested) {
  Field f = make(std::move(name), FieldType::Object);
  f.nested = nested;
  return f;
}
Field Field::array(std::string name, FieldType items, const Schema* nested) {
  Field f = make(std::move(name), FieldType::Array);
  f.item_type = items;
  f.nested = nested;
  return f;
}

// The modifiers are rvalue-qualified and move *this out, so they chain on a temporary, as in
// Field::string("name").required().max_length(80), and cannot be called on a named Field without
// std::move.
Field Field::required() && {
  is_required = true;
  return std::move(*this);
}
Field Field::nullable() && {
  is_nullable = true;
  return std::move(*this);
}
// The default is inserted only when the key is absent and the field is not required, and it skips
// all checks.
Field Field::def(json::value v) && {
  default_value = std::move(v);
  return std::move(*this);
}
Field Field::min_length(std::size_t n) && {
  min_len = n;
  return std::move(*this);
}
// Trimming runs before the null, type and length checks. " a " with min_length(2) becomes "a" and
// fails as too short.
Field Field::trimmed() && {
  trim = true;
  return std::move(*this);
}
Field Field::max_length(std::size_t n) && {
  max_len = n;
  return std::move(*this);
}
Field Field::min(double v) && {
  min_value = v;
  return std::move(*this);
}
Field Field::max(double v) && {
  max_value = v;
  return std::move(*this);
}
// Only string values are compared with the choices, and the comparison is exact.
Field Field::one_of(std::vector<std::string> values) && {
  choices = std::move(values);
  return std::move(*this);
}
Field Field::with_check(FieldCheck c) && {
  check = std::move(c);
  return std::move(*this);
}
Field Field::describe(std::string text) && {
  doc = std::move(text);
  return std::move(*this);
}

// ---- errors ---------------------------------------------------------------

ValidationError::ValidationError(std::vector<FieldError> errs)
    : std::runtime_error("validation failed"), errors(std::move(errs)) {}

// The location is [where] or [where, field]. ("body", "", "Field required", "missing") gives loc
// ["body"].
ValidationError::ValidationError(std::string_view where, std::string field, std::string msg,
                                 std::string type)
    : std::runtime_error("validation failed") {
  json::array loc{json::string(where)};
  if (!field.empty()) loc.emplace_back(json::string(field));
  errors.push_back({std::move(loc), std::move(msg), std::move(type)});
}

// Produces {"detail": [{"loc": [...], "msg": ..., "type": ...}, ...]} with status 422, one entry
// per error in the order found.
Response validation_response(const ValidationError& e) {
  json::array detail;
  for (const auto& err : e.errors)
    detail.emplace_back(json::object{{"loc", err.loc}, {"msg", err.msg}, {"type", err.type}});
  return Response::json(json::object{{"detail", std::move(detail)}}, 422);
}

// ---- validated values -----------------------------------------------------

Validated::Validated(const Schema& schema, json::object values, std::set<std::string> sent)
    : schema_(&schema), values_(std::move(values)), sent_(std::move(sent)) {}

// A name missing from the schema throws logic_error, a fault in the route's code rather than in
// the request. A Validated with no schema refuses every name.
void Validated::declared(std::string_view name) const {
  if (schema_)
    for (const auto& f : schema_->fields)
      if (f.name == name) return;
  throw std::logic_error("input '" + std::string(name) + "' is not declared by " +
                         (schema_ ? "schema " + schema_->name : std::string("the route")));
}

// True when the key was present in the input, even with a null value. Filled defaults do not
// count.
bool Validated::sent(std::string_view name) const {
  declared(name);
  return sent_.count(std::string(name)) > 0;
}

// False for an absent or null value. A field absent but given a default returns true here while
// sent returns false.
bool Validated::has(std::string_view name) const {
  declared(name);
  auto it = values_.find(name);
  return it != values_.end() && !it->value().is_null();
}

// Only an explicit null can give this, since present non-null values are stored as sent.
bool Validated::sent_null(std::string_view name) const { return sent(name) && !has(name); }

// A missing name returns a static null, so the reference stays valid beyond this Validated's
// lifetime.
const json::value& Validated::at(std::string_view name) const {
  declared(name);
  static const json::value null_value;
  auto it = values_.find(name);
  return it == values_.end() ? null_value : it->value();
}

std::string Validated::str(std::string_view name, std::string fallback) const {
  const auto& v = at(name);
  return v.is_string() ? std::string(v.as_string()) : fallback;
}

// Integer fields already hold int64 after validation; the uint64 branch serves values of Any
// fields.
std::int64_t Validated::i64(std::string_view name, std::int64_t fallback) const {
  const auto& v = at(name);
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.as_uint64());
  return fallback;
}

// Number fields are already doubles after validation; the integer branches serve Any and Integer
// fields.
double Validated::num(std::string_view name, double fallback) const {
  const auto& v = at(name);
  if (v.is_double()) return v.as_double();
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  return fallback;
}

bool Validated::flag(std::string_view name, bool fallback) const {
  const auto& v = at(name);
  return v.is_bool() ? v.as_bool() : fallback;
}

// Absent, null and non-string values all give nullopt.
std::optional<std::string> Validated::opt_str(std::string_view name) const {
  const auto& v = at(name);
  if (v.is_string()) return std::string(v.as_string());
  return std::nullopt;
}

// Going through has makes an explicit null give nullopt rather than i64's fallback.
std::optional<std::int64_t> Validated::opt_i64(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return i64(name);
}

// ---- strict JSON parsing --------------------------------------------------

namespace {

// Builds a value like json::parse, but refuses duplicate keys and non-finite
// numbers, which the stock parser accepts silently.
class StrictHandler {
 public:
  // basic_parser requires these limits on its handler; the largest size_t lets string and
  // container size go unchecked here, while parse_json_body caps depth at 64.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // result receives the top-level value once the last container closes. problem carries the reason
  // for a refusal back to parse_json_body.
  json::value result;
  std::string problem;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    stack_.push_back({json::array{}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code& ec) { return close(ec); }
  bool on_object_begin(json::error_code&) {
    stack_.push_back({json::object{}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code& ec) { return close(ec); }
  // The parser may deliver a long string in parts. text_ gathers them until on_string brings the
  // last part; keys use the same buffer through on_key_part and on_key.
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    text_.append(s.data(), s.size());
    json::value v = json::string(text_);
    text_.clear();
    return put(std::move(v), ec);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    text_.append(s.data(), s.size());
    auto& top = stack_.back();
    // Checked against the object being built, so {"a":1,"a":2} fails with "Duplicate key 'a' in
    // JSON object". Setting ec and returning false stops the parser.
    if (top.value.as_object().contains(text_)) {
      problem = "Duplicate key '" + text_ + "' in JSON object";
      ec = json::make_error_code(json::error::syntax);
      return false;
    }
    top.key = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) { return put(i, ec); }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) { return put(u, ec); }
  bool on_double(double d, json::string_view, json::error_code& ec) {
    // Refuses a parsed double that is not finite, which the default parser would store.
    if (!std::isfinite(d)) {
      problem = "Numbers must be finite";
      ec = json::make_error_code(json::error::syntax);
      return false;
    }
    return put(d, ec);
  }
  bool on_bool(bool b, json::error_code& ec) { return put(b, ec); }
  bool on_null(json::error_code& ec) { return put(nullptr, ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // One frame per open container: the array or object under construction, plus the key waiting for
  // its value when the container is an object.
  struct Frame {
    json::value value;
    std::string key;
    std::string unused;
  };
  std::vector<Frame> stack_;
  std::string text_;

  // Places a finished value. With no open container it becomes the result; an open array appends
  // it; an open object stores it under the pending key.
  bool put(json::value v, json::error_code&) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (auto* arr = stack_.back().value.if_array()) {
      arr->push_back(std::move(v));
    } else {
      stack_.back().value.as_object().emplace(stack_.back().key, std::move(v));
    }
    return true;
  }
  // Pops the finished container and places it into its parent, which unwinds nesting one level per
  // closing bracket.
  bool close(json::error_code& ec) {
    json::value done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done), ec);
  }
};

}  // namespace

json::value parse_json_body(std::string_view body) {
  json::parse_options opts;
  opts.max_depth = 64;
  json::basic_parser<StrictHandler> parser(opts);
  json::error_code ec;
  // Passing false marks the body as complete. write_some stops after one full value, so n below
  // the size means trailing data: "{}{}" stops at 2 of 4 bytes and becomes extra_data.
  const auto n = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && n < body.size()) ec = json::make_error_code(json::error::extra_data);
  if (ec || !parser.done()) {
    // Errors without a handler message, such as syntax or nesting beyond 64, get the generic text.
    // All are reported at ["body"] as json_invalid.
    std::string msg =
        parser.handler().problem.empty() ? "JSON decode error" : parser.handler().problem;
    throw ValidationError("body", "", std::move(msg), "json_invalid");
  }
  return std::move(parser.handler().result);
}

// ---- validation -----------------------------------------------------------

namespace {

// Whole values under 1e15 print without a fraction, so a limit of 0.0 reads "0" and 2.5 reads
// "2.5".
std::string number_text(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

// {"a","b","c"} gives "'a', 'b' or 'c'", two choices give "'a' or 'b'", one gives "'a'".
std::string choices_text(const std::vector<std::string>& choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += (i + 1 == choices.size()) ? " or " : ", ";
    out += "'" + choices[i] + "'";
  }
  return out;
}

// Records errors instead of throwing, so one response can report every bad field. Values are
// checked in place and may be replaced by converted forms.
class Checker {
 public:
  std::vector<FieldError> errors;

  void fail(const json::array& loc, std::string msg, std::string type) {
    errors.push_back({loc, std::move(msg), std::move(type)});
  }

  // Checks one value of a field's type; may rewrite it (dates normalised).
  // Returns false when an error was recorded.
  bool check_type(FieldType type, const Field* field, json::value& v, const json::array& loc) {
    switch (type) {
      case FieldType::Any:
        return true;
      case FieldType::String:
        // The comma expression records the error and then returns false.
        if (!v.is_string())
          return fail(loc, "Input should be a valid string", "string_type"), false;
        return true;
      case FieldType::Integer:
        if (v.is_int64()) return true;
        if (v.is_uint64()) {
          // Values above INT64_MAX arrive as uint64 and are refused; smaller ones are stored as
          // int64.
          if (v.as_uint64() > static_cast<std::uint64_t>(INT64_MAX))
            return fail(loc, "Input should be a valid integer", "int_type"), false;
          v = static_cast<std::int64_t>(v.as_uint64());
          return true;
        }
        if (v.is_double()) {
          const double d = v.as_double();
          // A whole double such as 3.0 becomes 3, while 3.5 fails as int_from_float. Magnitudes
          // above 9e18 are refused before the cast to int64.
          if (d != std::floor(d))
            return fail(loc, "Input should be a valid integer, got a number with a fractional part",
                        "int_from_float"),
                   false;
          if (std::fabs(d) > 9.0e18)
            return fail(loc, "Input should be a valid integer", "int_type"), false;
          v = static_cast<std::int64_t>(d);
          return true;
        }
        return fail(loc, "Input should be a valid integer", "int_type"), false;
      case FieldType::Number:
        if (v.is_int64() || v.is_uint64() || v.is_double()) {
          // Every accepted number is stored as a double from here on, so min and max compare it
          // directly.
          v = v.to_number<double>();
          return true;
        }
        return fail(loc, "Input should be a valid number", "float_type"), false;
      case FieldType::Boolean:
        if (!v.is_bool()) return fail(loc, "Input should be a valid boolean", "bool_type"), false;
        return true;
      case FieldType::Date: {
        auto d = v.is_string() ? core::parse_date(v.as_string()) : std::nullopt;
        if (!d)
          return fail(loc, "Input should be a valid date in the format YYYY-MM-DD", "date_parsing"),
                 false;
        // The accepted date is rewritten in the form core::iso_date gives, and later checks see
        // that form.
        v = json::string(core::iso_date(*d));
        return true;
      }
      case FieldType::DateTime: {
        auto dt = v.is_string() ? core::parse_datetime(v.as_string()) : std::nullopt;
        if (!dt) return fail(loc, "Input should be a valid datetime", "datetime_parsing"), false;
        v = json::string(core::iso_datetime(*dt));
        return true;
      }
      case FieldType::Object:
        if (!v.is_object())
          return fail(loc, "Input should be a valid dictionary", "dict_type"), false;
        // check_object rebuilds the object, so keys the nested schema does not declare are
        // dropped.
        if (field && field->nested) return check_object(*field->nested, v, loc);
        return true;
      case FieldType::Array: {
        if (!v.is_array()) return fail(loc, "Input should be a valid list", "list_type"), false;
        bool ok = true;
        auto& arr = v.as_array();
        // Each item's location gets its index, such as ["body", "items", 2, "qty"]. With a nested
        // schema, each item is checked through a temporary object Field.
        for (std::size_t i = 0; i < arr.size(); ++i) {
          json::array item_loc = loc;
          item_loc.emplace_back(static_cast<std::int64_t>(i));
          const Field* item_field = nullptr;
          Field holder;
          if (field && field->nested) {
            holder = Field::object("", field->nested);
            item_field = &holder;
          }
          // check_type comes before the && so every item is checked after an earlier one has
          // failed.
          ok =
              check_type(field ? field->item_type : FieldType::Any, item_field, arr[i], item_loc) &&
              ok;
        }
        return ok;
      }
    }
    return true;
  }

  bool check_limits(const Field& f, json::value& v, const json::array& loc) {
    // Lengths use core::utf8_length on the text. The first failing limit returns, so one value
    // gives at most one error.
    if (v.is_string()) {
      const auto len = core::utf8_length(v.as_string());
      if (f.min_len && len < *f.min_len)
        return fail(loc,
                    fmt::format("String should have at least {} character{}", *f.min_len,
                                *f.min_len == 1 ? "" : "s"),
                    "string_too_short"),
               false;
      if (f.max_len && len > *f.max_len)
        return fail(loc,
                    fmt::format("String should have at most {} character{}", *f.max_len,
                                *f.max_len == 1 ? "" : "s"),
                    "string_too_long"),
               false;
      if (!f.choices.empty() && std::find(f.choices.begin(), f.choices.end(),
                                          std::string(v.as_string())) == f.choices.end())
        return fail(loc, "Input should be " + choices_text(f.choices), "literal_error"), false;
    }
    // For arrays, min_length and max_length count items.
    if (v.is_array()) {
      const auto len = v.as_array().size();
      if (f.min_len && len < *f.min_len)
        return fail(loc,
                    fmt::format("List should have at least {} item{}", *f.min_len,
                                *f.min_len == 1 ? "" : "s"),
                    "too_short"),
               false;
      if (f.max_len && len > *f.max_len)
        return fail(loc,
                    fmt::format("List should have at most {} item{}", *f.max_len,
                                *f.max_len == 1 ? "" : "s"),
                    "too_long"),
               false;
    }
    // Integers and doubles both compare as double against min_value and max_value.
    if (v.is_number()) {
      const double d = v.to_number<double>();
      if (f.min_value && d < *f.min_value)
        return fail(loc, "Input should be greater than or equal to " + number_text(*f.min_value),
                    "greater_than_equal"),
               false;
      if (f.max_value && d > *f.max_value)
        return fail(loc, "Input should be less than or equal to " + number_text(*f.max_value),
                    "less_than_equal"),
               false;
    }
    return true;
  }

  // Text neither database can store: NUL, or bytes that are not UTF-8
  // (a \u0000 escape, a lone surrogate, %ff in a query).
  static bool unclean(const json::value& v) {
    switch (v.kind()) {
      case json::kind::string:
        return !core::is_clean_text(v.get_string());
      case json::kind::array:
        for (const auto& item : v.get_array())
          if (unclean(item)) return true;
        return false;
      case json::kind::object:
        for (const auto& [k, item] : v.get_object())
          if (!core::is_clean_text(k) || unclean(item)) return true;
        return false;
      default:
        return false;
    }
  }

  void check_field(const Field& f, json::value& v, const json::array& loc) {
    // Runs before trimming and type checks, so Any fields and object keys are screened too.
    if (unclean(v))
      return fail(loc, "Input should be text without NUL characters or invalid UTF-8",
                  "string_unicode");
    if (f.trim && v.is_string()) v = json::string(core::trim(v.get_string()));
    // A null on a nullable field is kept as is. Otherwise check_type records the type error, such
    // as "Input should be a valid string"; an Any field accepts it.
    if (v.is_null()) {
      if (!f.is_nullable) check_type(f.type, &f, v, loc);
      return;
    }
    if (!check_type(f.type, &f, v, loc)) return;
    if (!check_limits(f, v, loc)) return;
    // The custom check runs only after the type and limit checks pass, and it sees the converted
    // value. A returned message is recorded as value_error.
    if (f.check)
      if (auto msg = f.check(v)) fail(loc, *msg, "value_error");
  }

  // Fields are read in schema order. input is replaced by the rebuilt object, so undeclared keys
  // disappear. The return value tells whether this call added errors, counted from before.
  bool check_object(const Schema& schema, json::value& input, const json::array& loc,
                    std::set<std::string>* sent = nullptr) {
    const auto before = errors.size();
    auto& obj = input.as_object();
    json::object out;
    for (const auto& f : schema.fields) {
      json::array floc = loc;
      floc.emplace_back(json::string(f.name));
      auto it = obj.find(f.name);
      if (it == obj.end()) {
        if (f.is_required)
          fail(floc, "Field required", "missing");
        else if (f.default_value)
          out[f.name] = *f.default_value;
        continue;
      }
      // Only top-level presence is recorded; nested calls pass no set.
      if (sent) sent->insert(f.name);
      json::value v = it->value();
      check_field(f, v, floc);
      out[f.name] = std::move(v);
    }
    input = std::move(out);
    return errors.size() == before;
  }
};

}  // namespace

Validated validate(const Schema& schema, const json::value& input, std::string_view where) {
  Checker checker;
  json::array loc{json::string(where)};
  if (!input.is_object()) {
    checker.fail(loc, "Input should be a valid dictionary", "dict_type");
    throw ValidationError(std::move(checker.errors));
  }
  // Checks run on a copy because check_object rewrites values in place.
  json::value copy = input;
  std::set<std::string> sent;
  checker.check_object(schema, copy, loc, &sent);
  if (!checker.errors.empty()) throw ValidationError(std::move(checker.errors));
  return Validated(schema, std::move(copy.as_object()), std::move(sent));
}

Validated validate_body(const Schema& schema, std::string_view body) {
  // An empty or whitespace-only body is reported as a missing body rather than a decode error.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
    throw ValidationError("body", "", "Field required", "missing");
  return validate(schema, parse_json_body(body), "body");
}

namespace {

std::optional<json::value> query_scalar(FieldType type, const std::string& text) {
  switch (type) {
    case FieldType::Integer: {
      if (text.empty()) return std::nullopt;
      std::size_t pos = 0;
      try {
        // Trailing text fails the length check, so "12abc" is refused. Overflow throws
        // out_of_range, which is caught and refused.
        long long v = std::stoll(text, &pos, 10);
        if (pos != text.size()) return std::nullopt;
        return json::value(static_cast<std::int64_t>(v));
      } catch (...) {
        return std::nullopt;
      }
    }
    case FieldType::Number: {
      try {
        std::size_t pos = 0;
        double v = std::stod(text, &pos);
        // Text std::stod accepts as "inf" or "nan" is refused as non-finite.
        if (pos != text.size() || !std::isfinite(v)) return std::nullopt;
        return json::value(v);
      } catch (...) {
        return std::nullopt;
      }
    }
    case FieldType::Boolean: {
      // The text passes through lower before the comparison, so spellings differing only in case
      // match.
      const auto t = lower(text);
      if (t == "true" || t == "1" || t == "yes" || t == "on") return json::value(true);
      if (t == "false" || t == "0" || t == "no" || t == "off") return json::value(false);
      return std::nullopt;
    }
    default:
      // Strings, dates and other types stay as text for check_type to parse later.
      return json::value(json::string(text));
  }
}

}  // namespace

Validated validate_query(const Schema& schema, const Request& req) {
  // Query text is converted to each field's type first, then checked like a body.
  json::object input;
  std::vector<FieldError> errors;
  for (const auto& f : schema.fields) {
    std::vector<std::string> given;
    // Query keys not declared by the schema are never read.
    for (const auto& [k, v] : req.query)
      if (k == f.name) given.push_back(v);
    if (given.empty()) continue;
    // An array field converts each repeated value to its item type, while a scalar field takes
    // only the first, so ?tag=a&tag=b gives ["a", "b"].
    const auto scalar_type = f.type == FieldType::Array ? f.item_type : f.type;
    auto convert = [&](const std::string& text) -> json::value {
      auto v = query_scalar(scalar_type, text);
      // Text that does not convert stays a string, so the later type check reports it: ?limit=abc
      // gives "Input should be a valid integer" at ["query", "limit"].
      return v ? *v : json::value(json::string(text));
    };
    if (f.type == FieldType::Array) {
      json::array arr;
      for (const auto& g : given) arr.push_back(convert(g));
      input[f.name] = std::move(arr);
    } else {
      input[f.name] = convert(given.front());
    }
  }
  return validate(schema, input, "query");
}

}  // namespace vc::http
