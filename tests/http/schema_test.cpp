/*
 * Checks three parts through their public calls. parse_json_body refuses input that a default JSON
 * parser would accept. validate and the Validated it returns gather every field error with its
 * location, and record whether a field was sent, sent as null or defaulted. Router matches paths
 * segment by segment and refuses conflicting routes. Most validation tests share person_schema,
 * which is built once on first call, and read its errors through errors_for.
 */
#include <gtest/gtest.h>

#include "app/http/router.h"
#include "app/http/schema.h"

namespace vc::http {
namespace {

namespace json = boost::json;

// Reduces a parse to one word: the type of the first error when ValidationError is thrown,
// otherwise "accepted". Any other exception escapes and fails the test.
std::string error_type_of(std::string_view body) {
  try {
    parse_json_body(body);
  } catch (const ValidationError& e) {
    return e.errors.at(0).type;
  }
  return "accepted";
}

TEST(StrictJson, RefusesWhatTheStockParserWouldLetThrough) {
  // 64 nested arrays pass and 65 fail, so the nesting limit sits at exactly 64 levels.
  const std::string deep_ok = std::string(64, '[') + std::string(64, ']');
  const std::string too_deep = std::string(65, '[') + std::string(65, ']');
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"a": 1})", "accepted"},
      {deep_ok, "accepted"},
      {too_deep, "json_invalid"},
      {R"({"a": 1, "a": 2})", "json_invalid"},
      {R"({"a": {"b": 1, "b": 1}})", "json_invalid"},
      {R"({"a": 1e400})", "json_invalid"},
      {"{\"a\": \"\xff\xfe\"}", "json_invalid"},
      {R"({"a": 1} trailing)", "json_invalid"},
      {R"({"a": )", "json_invalid"},
      {"", "json_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_type_of(c.body), c.expected) << c.body;
}

TEST(StrictJson, KeepsValuesAndKeyOrder) {
  // Keys come back in input order ("z" before "a"). Integers stay integers, while 2.5 is written
  // in Boost.JSON's exponent form.
  auto v = parse_json_body(R"({"z": [1, 2.5, "x", null, true], "a": {"k": "v"}})");
  EXPECT_EQ(json::serialize(v), R"({"z":[1,2.5E0,"x",null,true],"a":{"k":"v"}})");
}

// Both schemas are function-local statics. address is built before s, and s keeps a pointer to it,
// so it must live as long as s does.
const Schema& person_schema() {
  static const Schema address{"Address", {Field::string("city").required()}};
  static const Schema s{
      "Person",
      {Field::string("name").required().min_length(1).max_length(5),
       Field::integer("age").min(0).max(130), Field::boolean("vip").def(false),
       Field::string("note").nullable(), Field::date("dob"),
       Field::string("kind").one_of({"a", "b", "c"}), Field::object("address", &address),
       Field::array("tags", FieldType::String),
       Field::string("phone").with_check([](json::value& v) -> std::optional<std::string> {
         // The check keeps only digits, so spaces and separators are dropped. Anything other than
         // exactly 10 digits returns the message as the error. On success it overwrites the value
         // in place with the digits, and later reads see that form.
         std::string digits;
         // isdigit needs a value representable as unsigned char, hence the cast for bytes above
         // 127.
         for (char c : v.as_string())
           if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
         if (digits.size() != 10) return "Enter a 10-digit Indian mobile number";
         v = json::string(digits);
         return std::nullopt;
       })}};
  return s;
}

// An empty list means validation passed.
std::vector<FieldError> errors_for(const json::value& input) {
  try {
    validate(person_schema(), input, "body");
  } catch (const ValidationError& e) {
    return e.errors;
  }
  return {};
}

// Errors follow the schema's field order, not the input's: the missing name leads though it was
// never sent. A nested object adds its field name to the location and an array adds the element
// index, so the 3 in tags is reported at ["body","tags",1].
TEST(Validation, CollectsEveryFieldErrorWithItsLocation) {
  auto errors = errors_for(json::parse(
      R"({"age": 12.5, "vip": "yes", "dob": "2025-02-30", "kind": "d",
          "address": {}, "tags": ["x", 3], "phone": "12345"})"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : errors) got.emplace_back(json::serialize(e.loc), e.type);
  std::vector<std::pair<std::string, std::string>> want = {
      {R"(["body","name"])", "missing"},       {R"(["body","age"])", "int_from_float"},
      {R"(["body","vip"])", "bool_type"},      {R"(["body","dob"])", "date_parsing"},
      {R"(["body","kind"])", "literal_error"}, {R"(["body","address","city"])", "missing"},
      {R"(["body","tags",1])", "string_type"}, {R"(["body","phone"])", "value_error"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(errors.back().msg, "Enter a 10-digit Indian mobile number");
  // errors[4] is the kind error, the fifth in the wanted list.
  EXPECT_EQ(errors[4].msg, "Input should be 'a', 'b' or 'c'");
}

TEST(Validation, LimitsCountCharactersNotBytes) {
  // max_length counts characters, so a 15-byte, 5-character name passes.
  EXPECT_TRUE(errors_for(json::parse(R"({"name": "अनिता"})")).empty());  // 5 characters, 15 bytes
  // Only name and age fail. phone, dob and the rest are optional, so leaving them out adds no
  // error.
  auto errors = errors_for(json::parse(R"({"name": "", "age": 131})"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].msg, "String should have at least 1 character");
  EXPECT_EQ(errors[1].msg, "Input should be less than or equal to 130");
}

// A whole-number float (40.0) is taken for an integer field, unlike 12.5 above. The phone is sent
// with a space and comes back as digits only, and the undeclared key is dropped.
TEST(Validation, KnowsWhatWasSentNullOrLeftOut) {
  auto v = validate(person_schema(), json::parse(R"({"name": "Asha", "note": null, "age": 40.0,
                                    "phone": "98765 43210", "extra": 1})"),
                    "body");
  // A null counts as sent but not as having a value. A default counts as having a value but not as
  // sent.
  EXPECT_TRUE(v.sent("note"));
  EXPECT_TRUE(v.sent_null("note"));
  EXPECT_FALSE(v.has("note"));
  EXPECT_FALSE(v.sent("vip"));
  EXPECT_TRUE(v.has("vip"));  // defaulted
  // flag's second argument does not override the schema's def(false).
  EXPECT_FALSE(v.flag("vip", true));
  EXPECT_FALSE(v.sent("dob"));
  EXPECT_EQ(v.i64("age"), 40);
  EXPECT_EQ(v.str("phone"), "9876543210");  // cleaned by its check
  EXPECT_FALSE(v.values().contains("extra"));
}

TEST(Validation, NullIsRefusedWhereTheFieldIsNotNullable) {
  // A null is judged against the field's type, giving one string_type error rather than missing.
  auto errors = errors_for(json::parse(R"({"name": null})"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].type, "string_type");
}

// Query values are all text. "20" becomes the integer 20, "false" becomes false, and a digit
// string stays a string for a string field. Errors carry "query" as the first location element.
TEST(Validation, QueryTextIsConvertedToEachFieldsType) {
  static const Schema q{"Q",
                        {Field::integer("limit").def(50).min(1).max(200), Field::boolean("active"),
                         Field::string("q")}};
  Request req;
  req.query = {{"limit", "20"}, {"active", "false"}, {"q", "98765"}};
  auto v = validate_query(q, req);
  EXPECT_EQ(v.i64("limit"), 20);
  EXPECT_FALSE(v.flag("active", true));
  EXPECT_EQ(v.str("q"), "98765");

  req.query = {{"limit", "many"}};
  try {
    validate_query(q, req);
    FAIL() << "accepted a non-numeric limit";
  } catch (const ValidationError& e) {
    EXPECT_EQ(json::serialize(e.errors.at(0).loc), R"(["query","limit"])");
  }
}

// Each route matches with or without an /api prefix unless root_only is set, and a trailing slash
// or a missing segment finds nothing. On a method miss, allowed lists the methods the path has.
// HEAD is served by a GET route, and routes() counts the three added routes, not their /api forms.
TEST(Router, MatchesBySegmentsAtTheRootAndUnderApi) {
  Router r;
  auto noop = [](Context&) -> json::value { return nullptr; };
  r.add({.method = "GET", .path = "/patients/{patient_id}", .handler = noop});
  r.add({.method = "GET", .path = "/patients/search", .handler = noop});
  r.add({.method = "GET", .path = "/health", .handler = noop, .root_only = true});

  auto m = r.match("GET", "/api/patients/PAT-1");
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.params, (PathParams{{"patient_id", "PAT-1"}}));
  EXPECT_EQ(r.match("GET", "/patients/search").route->path, "/patients/search");
  EXPECT_EQ(r.match("GET", "/api/patients/search").route->path, "/patients/search");
  EXPECT_TRUE(r.match("GET", "/health").route);
  EXPECT_FALSE(r.match("GET", "/api/health").route);
  EXPECT_FALSE(r.match("GET", "/patients/PAT-1/").route);
  EXPECT_FALSE(r.match("GET", "/patients").route);

  auto wrong_method = r.match("DELETE", "/patients/PAT-1");
  EXPECT_FALSE(wrong_method.route);
  EXPECT_EQ(wrong_method.allowed, std::vector<std::string>{"GET"});
  EXPECT_TRUE(r.match("HEAD", "/patients/PAT-1").route);
  EXPECT_EQ(r.routes().size(), 3u);
}

// A literal segment is tried first. When the rest of the path fails under it, the placeholder at
// that depth is tried, binding "search" as the parameter. allowed gathers methods from every route
// matching the path, in the order they were added. A path no route matches has an empty allowed
// list.
TEST(Router, ALiteralWinsButAPlaceholderStillMatchesWhereTheLiteralEnds) {
  Router r;
  auto noop = [](Context&) -> json::value { return nullptr; };
  r.add({.method = "POST", .path = "/patients/search", .handler = noop});
  r.add({.method = "GET", .path = "/patients/{patient_id}", .handler = noop});
  r.add({.method = "GET", .path = "/patients/{patient_id}/visits", .handler = noop});
  // "search" is a literal at this depth, but only a patient has visits.
  auto m = r.match("GET", "/patients/search/visits");
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.route->path, "/patients/{patient_id}/visits");
  EXPECT_EQ(m.params, (PathParams{{"patient_id", "search"}}));
  // The same path by another method finds the placeholder route, and a
  // method no route has there lists every one that has.
  EXPECT_EQ(r.match("GET", "/patients/search").route->path, "/patients/{patient_id}");
  EXPECT_EQ(r.match("DELETE", "/patients/search").allowed,
            (std::vector<std::string>{"POST", "GET"}));
  EXPECT_TRUE(r.match("GET", "/patients/search/notes").allowed.empty());
}

// Routes conflict when their segments line up alike even with different placeholder names, or when
// a root_only path equals another route's /api form. The same path under another method is
// accepted when its placeholder name agrees.
TEST(Router, RefusesARouteThatRepeatsOrShadowsAnother) {
  Router r;
  auto noop = [](Context&) -> json::value { return nullptr; };
  r.add({.method = "GET", .path = "/recalls/{recall_id}", .handler = noop});
  r.add({.method = "GET", .path = "/status", .handler = noop});
  const Route conflicts[] = {
      {.method = "GET", .path = "/recalls/{recall_id}", .handler = noop},
      // Another name for the same segment would hand a handler the wrong parameter.
      {.method = "POST", .path = "/recalls/{id}", .handler = noop},
      // The same path as another route's /api copy.
      {.method = "GET", .path = "/api/status", .handler = noop, .root_only = true},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_THROW(r.add(c), RouteConflict);
  }
  EXPECT_NO_THROW(r.add({.method = "POST", .path = "/recalls/{recall_id}", .handler = noop}));
}

// str and sent throw logic_error for any name the schema does not declare. A default-constructed
// Validated declares none.
TEST(Validated, AskingForAnUndeclaredNameIsAFaultNotAnEmptyValue) {
  static const Schema s{"Probe", {Field::string("name")}};
  const auto v = validate(s, json::parse(R"({"name": "Asha"})"), "body");
  EXPECT_EQ(v.str("name"), "Asha");
  EXPECT_THROW(v.str("nmae"), std::logic_error);
  EXPECT_THROW(v.sent("phone"), std::logic_error);
  EXPECT_THROW(Validated().str("name"), std::logic_error);
}

}  // namespace
}  // namespace vc::http
