// Request bodies and query strings through the routes' own schemas: strict
// JSON parsing, every field check and cleaning, and the 422 answer.
//
// Input: "METHOD /path?query" up to the first newline, then the body. The
// route the line names gives the schemas; a line naming no route picks a
// schema by its bytes, and the body is checked against it.
#include <functional>

#include "app/http/schema.h"
#include "fuzz/fuzz_app.h"

using namespace vc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::all_schemas();
  return 0;
}

namespace {

// "a=1&b=2" as pairs, taken as already decoded.
std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(std::string(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
  }
  return out;
}

// Validation either accepts, cleaning values so that they are accepted again
// unchanged, or refuses with at least one field error and a 422 answer.
template <class F>
void check(const http::Schema& schema, F&& validate) {
  try {
    const http::Validated v = validate();
    const auto again = http::validate(schema, boost::json::value(v.values()), "body");
    VC_FUZZ_CHECK(again.values() == v.values());
  } catch (const http::ValidationError& e) {
    VC_FUZZ_CHECK(!e.errors.empty());
    VC_FUZZ_CHECK(http::validation_response(e).status == 422);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto line = in.text();
  const auto body = in.rest();
  const auto space = line.find(' ');
  const auto method = line.substr(0, space);
  const auto target = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  const auto q = target.find('?');
  const auto path = target.substr(0, q);

  const auto m = fuzz::the_app().router().match(method, path);
  if (!m.route) {
    const auto& schemas = fuzz::all_schemas();
    const auto& schema = *schemas[std::hash<std::string_view>{}(line) % schemas.size()];
    check(schema, [&] { return http::validate_body(schema, body); });
    return 0;
  }
  if (m.route->body)
    check(*m.route->body, [&] { return http::validate_body(*m.route->body, body); });
  if (m.route->query && q != std::string_view::npos) {
    http::Request req;
    req.query = pairs_of(target.substr(q + 1));
    check(*m.route->query, [&] { return http::validate_query(*m.route->query, req); });
  }
  return 0;
}
