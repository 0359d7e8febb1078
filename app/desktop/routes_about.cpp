/*
 * Registers the desktop edition's about, update-check and reading-feed routes, and fills the
 * "update" and "reading" sections of GET /desktop/state. All of these routes are tagged "desktop".
 * Only /desktop/about has no access rule; the others need a signed-in caller.
 */
#include "app/desktop/routes.h"
#include "app/desktop/updates.h"
#include "app/desktop/version.h"

namespace vc::desktop {

namespace json = boost::json;

namespace {

constexpr const char* IDS_REFUSAL = "ids must be a list of notice numbers";

json::value about(http::Context&) {
  return json::object{
      {"version", APP_VERSION}, {"changelog", changelog()}, {"update", updates::current()}};
}

// {"all": true}, or "ids": whole numbers only (true and false are not numbers here).
json::value mark_seen(http::Context& ctx) {
  // An empty body counts as "{}", which then fails the ids check with a 422 rather than a parse
  // error.
  const auto body = http::parse_json_body(ctx.req.body.empty() ? "{}" : ctx.req.body);
  if (!body.is_object())
    throw http::ValidationError("body", "body", "Input should be a valid dictionary", "dict_type");
  const auto& o = body.as_object();
  // Only a literal true marks everything; {"all": false} or {"all": 1} falls through to the ids
  // path.
  if (const auto* all = o.if_contains("all"); all && all->is_bool() && all->as_bool())
    return reading::mark_seen(std::nullopt);
  const auto* ids = o.if_contains("ids");
  if (!ids || !ids->is_array()) throw http::HttpError(422, IDS_REFUSAL);
  std::vector<std::int64_t> out;
  for (const auto& v : ids->as_array()) {
    // Any other element refuses the whole request, including a double such as 2.0, a bool, or an
    // unsigned value above INT64_MAX. For example, [3, 7] yields {3, 7}.
    if (v.is_int64())
      out.push_back(v.as_int64());
    else if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      out.push_back(static_cast<std::int64_t>(v.as_uint64()));
    else
      throw http::HttpError(422, IDS_REFUSAL);
  }
  return reading::mark_seen(out);
}

}  // namespace

void add_about_routes(http::Router& router) {
  // These are registered when the routes are added, so the state sections exist before any request
  // arrives.
  set_state_section("update", [](http::Context&) -> json::value { return updates::current(); });
  set_state_section("reading", [](http::Context&) -> json::value { return reading::summary(); });
  // Each route is marked Public, so access rests on the route check alone. A null rule leaves the
  // route with no check.
  const auto add = [&](http::Route r, void (*rule)(http::Context&)) {
    r.access = http::Access::Public;
    if (rule) r.check = rule;
    r.tag = "desktop";
    router.add(std::move(r));
  };
  add({.method = "GET",
       .path = "/desktop/about",
       .summary = "The version, the release notes and the update status",
       .handler = about},
      nullptr);
  add({.method = "POST",
       .path = "/desktop/updates/check",
       .summary = "Ask whether a newer release exists",
       .handler = [](http::Context&) -> json::value { return updates::check(); }},
      signed_in);
  add({.method = "GET",
       .path = "/desktop/reading",
       .summary = "The reading feed, new notices marked",
       .handler = [](http::Context&) -> json::value { return reading::current(); }},
      signed_in);
  add({.method = "POST",
       .path = "/desktop/reading/refresh",
       .summary = "Fetch the reading feed now",
       .handler = [](http::Context&) -> json::value { return reading::refresh(); }},
      signed_in);
  add({.method = "POST",
       .path = "/desktop/reading/seen",
       .summary = "Mark notices as seen: {\"all\": true} or {\"ids\": [...]}",
       .handler = mark_seen},
      signed_in);
}

}  // namespace vc::desktop
