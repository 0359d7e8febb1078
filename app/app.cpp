/*
 * Builds and runs the clinic's HTTP application. The constructor opens the store, mounts every
 * router and builds the static site. `startup` runs the ordered start-up checks and table setup,
 * and `serve` and `attach_lan` hand `handle` to the listeners. A request runs handle → preflight,
 * or guarded(layered) → LAN guard and setup gate → route (match, authorize, check, validate) →
 * run, and `finish` adds CORS and security headers to the final answer. A handler that sets
 * `later` gets a deferred or async answer; `Carried` copies what `resume` needs to rebuild a fresh
 * Context for the continuation, and `guarded` is where every thrown error becomes a status code.
 */
#include "app/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/auth/access.h"
#include "app/auth/routes.h"
#include "app/auth/seed.h"
#include "app/auth/users.h"
#include "app/books/routes.h"
#include "app/books/tables.h"
#include "app/clinical/formulary.h"
#include "app/clinical/paediatric.h"
#include "app/clinical/routes.h"
#include "app/clinical/tables.h"
#include "app/consent/routes.h"
#include "app/consent/tables.h"
#include "app/core/audit.h"
#include "app/core/log.h"
#include "app/core/settings.h"
#include "app/core/text.h"
#include "app/desktop/cloud.h"
#include "app/desktop/lan.h"
#include "app/desktop/profile.h"
#include "app/desktop/routes.h"
#include "app/desktop/worker.h"
#include "app/diary/routes.h"
#include "app/diary/tables.h"
#include "app/http/context.h"
#include "app/http/openapi.h"
#include "app/http/static_files.h"
#include "app/insights/routes.h"
#include "app/lab/cases.h"
#include "app/lab/routes.h"
#include "app/lab/tables.h"
#include "app/messaging/recall_tables.h"
#include "app/messaging/routes_messages.h"
#include "app/messaging/routes_recalls.h"
#include "app/messaging/tables.h"
#include "app/messaging/templates.h"
#include "app/money/instalment_tables.h"
#include "app/money/money.h"
#include "app/money/online_tables.h"
#include "app/money/rate_list.h"
#include "app/money/routes.h"
#include "app/money/tables.h"
#include "app/outreach/routes.h"
#include "app/outreach/tables.h"
#include "app/patients/case_files.h"
#include "app/patients/name_pairs.h"
#include "app/patients/routes.h"
#include "app/patients/tables.h"
#include "app/portal/routes.h"
#include "app/portal/tables.h"
#include "app/seed.h"
#include "app/today/routes.h"
#include "app/warranty/register.h"
#include "app/warranty/routes.h"
#include "app/warranty/tables.h"

namespace vc {

namespace json = boost::json;
using http::Request;
using http::Response;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic"); }

bool origin_allowed(const std::string& origin) {
  const auto allowed = core::settings()->cors_origin_list();
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

// Answers a CORS pre-flight; nothing further handles it.
std::optional<Response> preflight(const Request& req) {
  // Only an OPTIONS request that carries both Origin and Access-Control-Request-Method is a
  // pre-flight; any other OPTIONS falls through to routing, where it gets a route, a 405 or a 404.
  if (req.method != "OPTIONS") return std::nullopt;
  auto origin = req.header("origin");
  auto wanted = req.header("access-control-request-method");
  if (!origin || !wanted) return std::nullopt;
  // A pre-flight from an origin not on the list is refused here with 400 and never reaches the
  // router.
  if (!origin_allowed(*origin)) return Response::text("Disallowed CORS origin", "text/plain", 400);
  Response r = Response::text("OK", "text/plain", 200);
  r.set_header("Access-Control-Allow-Origin", *origin);
  r.set_header("Access-Control-Allow-Credentials", "true");
  r.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  // The requested headers are echoed back exactly as the browser listed them, so any header it
  // asks for is allowed.
  if (auto h = req.header("access-control-request-headers"))
    r.set_header("Access-Control-Allow-Headers", *h);
  // Lets the browser reuse this pre-flight answer for 600 seconds before asking again.
  r.set_header("Access-Control-Max-Age", "600");
  r.set_header("Vary", "Origin");
  return r;
}

// Adds credentialed CORS headers only when the Origin is on the list; a request with no Origin, or
// from another origin, gets none, and the browser then withholds the answer from the page.
void add_cors(const Request& req, Response& res) {
  auto origin = req.header("origin");
  if (!origin || !origin_allowed(*origin)) return;
  res.set_header("Access-Control-Allow-Origin", *origin);
  res.set_header("Access-Control-Allow-Credentials", "true");
  // A static file already varies by Accept-Encoding: keep that.
  const auto vary = res.header("Vary");
  // Appends rather than replaces: an existing "Accept-Encoding" becomes "Accept-Encoding, Origin",
  // and a response with no Vary gets just "Origin".
  res.set_header("Vary", vary ? *vary + ", Origin" : std::string("Origin"));
}

using http::add_security_headers;

Response not_found() { return http::error_response(http::HttpError(404, "Not Found")); }

// Both parts default to "?" so the start-up hints still read sensibly when the URL cannot be
// parsed.
struct UrlParts {
  std::string user = "?";
  std::string host = "?";
};

UrlParts url_parts(const std::string& url) {
  UrlParts parts;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return parts;
  auto rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  // The last '@' is the one used, so an '@' inside the password still splits at the right place;
  // the user is what comes before the first ':'.
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    const auto userinfo = rest.substr(0, at);
    const auto user = userinfo.substr(0, userinfo.find(':'));
    if (!user.empty()) parts.user = user;
    rest = rest.substr(at + 1);
  }
  // Drops everything from the last ':' on as the port; with no ':' the whole remainder is the
  // host.
  const auto host =
      rest.substr(0, rest.rfind(':') == std::string::npos ? rest.size() : rest.rfind(':'));
  if (!host.empty()) parts.host = host;
  return parts;
}

}  // namespace

// ---- start-up texts -------------------------------------------------------

std::string production_refusal(const std::vector<std::string>& problems) {
  // Example: problems {"a", "b"} give the heading, then "\n  - a\n  - b", then a blank line and
  // the runbook pointer.
  std::string out = "Refusing to start — unsafe production configuration:";
  for (const auto& p : problems) out += "\n  - " + p;
  out += "\n\nSee the go-live runbook in README.md.";
  return out;
}

// Lowercases the driver text and tests it against known phrases in the order below; the first
// match picks the hint. The messages name only the user and host taken from the URL; when no
// phrase matches, the driver's own text is repeated unchanged.
std::string unreachable_database(const std::string& driver_error, const std::string& database_url) {
  const auto err = core::ascii_lower(driver_error);
  const auto has = [&](const char* s) { return err.find(s) != std::string::npos; };
  const auto parts = url_parts(database_url);
  const std::string i4 = "    ", i8 = "        ";
  std::vector<std::string> hint;
  if (has("could not translate host name") || has("name or service not known")) {
    hint = {
        i4 + "The server '" + parts.host + "' does not resolve in DNS - that name does not exist.",
        i4 + "Copy the server name exactly as your hosting platform shows it on the database's",
        i4 + "overview page (it usually ends in the platform's database domain)."};
  } else if (has("password authentication failed") || has("authentication failed")) {
    hint = {i4 + "The server answered but rejected user '" + parts.user + "'. The host and the",
            i4 + "firewall are fine; the credentials are not.",
            i4 + "The administrator login name is fixed when the server is created, and a password",
            i4 + "reset may have been applied to a different server."};
  } else if (has("no pg_hba.conf entry") || has("timeout expired") || has("timed out")) {
    hint = {i4 + "The server exists but refused the connection - almost always the",
            i4 + "Azure firewall. Add your current IP under Networking on the",
            i4 + "Postgres server, or enable 'Allow public access from Azure services'."};
  } else if (has("does not exist") && has("database")) {
    hint = {
        i4 + "The server and credentials are fine, but the database itself is",
        i4 + "missing. Connect to the server and run:", i8 + "CREATE DATABASE vellumcrest_clinic;"};
  } else {
    hint = {i4 + "Could not connect. The driver said:", i4 + driver_error};
  }
  std::string out = "Cannot reach the database.\n\n";
  for (const auto& line : hint) out += line + "\n";
  out += "\n" + i4 + "Check the connection string without revealing the password:\n";
  // Printed for the operator to run as is; the doubled backslash is C++ escaping, so the shell
  // sees \1, and the sed masks what lies between the user's ':' and the '@'.
  out += i8 + "sed -E 's#(://[^:]+:)[^@]*@#\\1****@#' <<< \"$DATABASE_URL\"";
  return out;
}

// Example: table "bills" missing columns a and b gives "...missing column(s) a, b..." followed by
// one ALTER TABLE line per column, in the order given, each type spelled for the store's dialect.
std::string drift_warning(const db::Table& table, const std::vector<const db::Column*>& missing,
                          db::Dialect dialect) {
  std::string names;
  for (const auto* c : missing) names += (names.empty() ? "" : ", ") + c->name;
  std::string out = fmt::format(
      "SCHEMA DRIFT: table '{}' is missing column(s) {} that the model declares. Tables are "
      "created at start-up but existing tables are never altered. Run:",
      table.name, names);
  for (const auto* c : missing)
    out += fmt::format("\n    ALTER TABLE {} ADD COLUMN {} {};", table.name, c->name,
                       db::type_name(c->type, dialect));
  return out;
}

// ---- assembly -------------------------------------------------------------

struct App::Statics {
  std::unique_ptr<http::StaticSite> site;
};

// Order matters: the store is opened from one settings snapshot before routes are mounted. Routes
// from `extra_routes` are added after `mount_routes` has collected the I/O-thread paths, so they
// are never answered on the I/O thread. The static site is built last.
App::App(AppOptions options)
    : options_(std::move(options)),
      statics_(std::make_unique<Statics>()),
      setup_gate_(std::make_unique<desktop::SetupGate>()) {
  const auto snapshot = core::settings();
  const auto& s = *snapshot;
  // The pool sizes are cast to int and the wait is read as milliseconds.
  store_ = db::Store::open(s.database_url, {.readers = static_cast<int>(s.db_readers),
                                            .pool = static_cast<int>(s.db_pool),
                                            .wait = std::chrono::milliseconds(s.db_wait_ms)});
  mount_routes();
  // Completing a visit raises its warranty: the diary offers the step, the
  // register fills it.
  warranty::register_completion_step();
  warranty::register_erasure_steps();
  if (options_.extra_routes) options_.extra_routes(router_);
  statics_->site = std::make_unique<http::StaticSite>(options_.web_dir);
}

// The destructor calls stop, which checks each member before using it, so tearing down an App that
// never served is allowed.
App::~App() { stop(); }

db::Store& App::store() { return *store_; }

void App::mount_routes() {
  using http::Access;
  // The only route marked for the I/O thread here; as root_only it is listed only under "/health",
  // not "/api/health", and the check at the end of this method accepts it because it is public and
  // has no parameters.
  router_.add({.method = "GET",
               .path = "/health",
               .access = Access::Public,
               .summary = "Liveness check",
               .tag = "health",
               .handler = [](http::Context&) -> json::value {
                 return json::object{{"ok", true},
                                     {"service", "vellumcrest-clinic"},
                                     {"clinic", core::settings()->clinic_id}};
               },
               .on_io_thread = true,
               .root_only = true});

  // API routers join here in their fixed order as their areas are built.
  auth::add_auth_routes(router_);
  auth::add_security_routes(router_);
  auth::add_staff_routes(router_);
  patients::add_patient_routes(router_);
  patients::add_case_file_routes(router_);
  patients::add_erasure_routes(router_);
  diary::add_appointment_routes(router_);
  diary::add_reschedule_routes(router_);
  consent::add_consent_routes(router_);
  messaging::add_message_routes(router_);
  clinical::add_condition_routes(router_);
  money::add_quotation_routes(router_);
  money::add_bill_routes(router_);
  messaging::add_recall_routes(router_);
  clinical::add_prescription_routes(router_);
  clinical::add_prescribing_routes(router_);
  clinical::add_exam_catalogue_routes(router_);
  clinical::add_exam_record_routes(router_);
  warranty::add_warranty_routes(router_);
  desktop::add_desktop_routes(router_);
  // A restored database may predate tables added since, or never have been set up.
  desktop::add_backup_routes(router_, [this](db::Store& store) {
    db::Unit unit(store, db::Mode::Write);
    db::create_missing(unit, data_model());
    patients::ensure_name_pairs(unit);
    for (const auto* table : data_model()) db::ensure_text_search(unit, *table);
    unit.commit();
    // Runs only after the commit, so the gate drops what it held only once the restored database
    // has its tables.
    setup_gate_->forget();
  });
  desktop::add_network_routes(router_);
  desktop::add_about_routes(router_);
  money::add_bill_document_routes(router_);
  lab::add_lab_work_routes(router_);
  outreach::add_enquiry_routes(router_);
  outreach::add_broadcast_routes(router_);
  // The lab register's steps in a bill's life (raise, cancel, the delete marks).
  lab::register_bill_hooks();
  today::add_dashboard_routes(router_);
  money::add_online_payment_routes(router_);
  portal::add_portal_routes(router_);
  portal::add_booking_request_routes(router_);
  money::add_instalment_routes(router_);
  books::add_day_book_routes(router_);
  books::add_stock_routes(router_);
  insights::add_revenue_routes(router_);
  insights::add_analytics_routes(router_);

  // The API docs routes exist only outside "prod". Because `in_docs` is false, they never list
  // themselves in the OpenAPI document.
  if (core::settings()->env != "prod") {
    // Copied by value so the asset handlers do not reach back into `options_`.
    const auto modules = options_.node_modules;
    router_.add({.method = "GET",
                 .path = "/openapi.json",
                 .access = Access::Public,
                 .handler = [this](http::Context&) -> json::value {
                   // Built from the router on each request, so routes added after mounting,
                   // including `extra_routes`, appear too.
                   return http::openapi_document(router_);
                 },
                 .root_only = true,
                 .in_docs = false});
    router_.add({.method = "GET",
                 .path = "/docs",
                 .access = Access::Public,
                 .handler = [](http::Context& ctx) -> json::value {
                   ctx.response = http::docs_page();
                   return nullptr;
                 },
                 .root_only = true,
                 .in_docs = false});
    router_.add({.method = "GET",
                 .path = "/redoc",
                 .access = Access::Public,
                 .handler = [](http::Context& ctx) -> json::value {
                   ctx.response = http::redoc_page();
                   return nullptr;
                 },
                 .root_only = true,
                 .in_docs = false});
    // Both prefixes share one handler. `docs_asset` receives the full request path, and an empty
    // result becomes 404.
    for (const char* prefix : {"/docs/assets/{name}", "/redoc/assets/{name}"}) {
      router_.add({.method = "GET",
                   .path = prefix,
                   .access = Access::Public,
                   .handler = [modules](http::Context& ctx) -> json::value {
                     auto r = http::docs_asset(modules, ctx.req.path);
                     if (!r) throw http::HttpError(404, "Not Found");
                     ctx.response = std::move(*r);
                     return nullptr;
                   },
                   .root_only = true,
                   .in_docs = false});
    }
  }

  // I/O-thread answers are looked up by exact path, so a route with "{...}" parameters or one that
  // needs a caller could not be matched or authorized there. Such a route makes the constructor
  // throw logic_error. Routes that are not root_only are also listed with an "/api" prefix.
  for (const auto& route : router_.routes()) {
    if (!route->on_io_thread) continue;
    if (route->path.find('{') != std::string::npos || route->access != Access::Public)
      throw std::logic_error(route->path + " cannot be answered on the I/O thread");
    io_thread_paths_.insert(route->path);
    if (!route->root_only) io_thread_paths_.insert("/api" + route->path);
  }
}

namespace {

constexpr const char* DATABASE_BUSY =
    "The clinic's database is busy. Please try again in a moment.";
constexpr const char* DATABASE_UNREACHABLE =
    "The clinic's database cannot be reached right now. Please try again in a moment.";

// The one mapping from what a handler throws to what the caller is answered.
template <class F>
Response guarded(const Request& req, F&& produce) {
  try {
    return produce();
  } catch (const http::HttpError& e) {
    return http::error_response(e);
  } catch (const core::Refusal& e) {
    return http::error_response(http::HttpError(e.status, e.what()));
  } catch (const http::ValidationError& e) {
    return http::validation_response(e);
  } catch (const money::MoneyError& e) {
    return http::error_response(http::HttpError(422, e.what()));
  } catch (const desktop::cloud::CloudError& e) {
    logger()->warn("{} {}: cloud service answered {}: {}", req.method, req.path, e.status,
                   e.detail);
    return http::error_response(http::HttpError(e.route_status(), e.detail));
  } catch (const db::Unavailable& e) {
    logger()->warn("{} {} answered 503: {}", req.method, http::loggable_path(req.path), e.what());
    return http::error_response(http::HttpError(503, DATABASE_UNREACHABLE, {{"Retry-After", "5"}}));
  } catch (const db::WriterBusy& e) {
    logger()->warn("{} {} answered 503: {}", req.method, http::loggable_path(req.path), e.what());
    return http::error_response(http::HttpError(503, DATABASE_BUSY, {{"Retry-After", "1"}}));
  } catch (const std::exception& e) {
    logger()->error("Unhandled error on {} {}: {}", req.method, http::loggable_path(req.path),
                    e.what());
    return http::error_response(http::HttpError(500, "Internal Server Error"));
  }
}

}  // namespace

// Moves the request into a shared const copy so a deferred or queued continuation can keep it
// alive after this call returns; `incoming` is left moved-from. A pre-flight skips `guarded` and
// `finish` because it already carries its own CORS headers; it gets only the security headers.
Response App::handle(Request& incoming) {
  const auto req = std::make_shared<const Request>(std::move(incoming));
  if (auto pre = preflight(*req)) {
    add_security_headers(*pre);
    return *pre;
  }
  return finish(*req, guarded(*req, [&] { return layered(req); }));
}

// An answer with `deferred` or `async` set passes through untouched. `resume`, and the failure
// paths in `later`, call finish on the eventual answer, so CORS and security headers go onto the
// response actually sent.
Response App::finish(const Request& req, Response res) {
  // An answer still to come is finished when it comes (see `later`).
  if (res.deferred || res.async) return res;
  add_cors(req, res);
  add_security_headers(res);
  return res;
}

// In the desktop edition every request passes the LAN guard and then the setup gate. In the server
// edition only requests that arrived on the LAN listener meet the guard, and there is no gate. A
// refusal returned here still goes through finish in handle.
Response App::layered(const std::shared_ptr<const Request>& req) {
  const bool desktop = core::settings()->desktop;
  if (desktop || req->from_lan_listener)
    if (auto refused = desktop::lan::guard(*req, desktop)) return *refused;
  if (desktop)
    if (auto refused = setup_gate_->check(*req, *store_)) return *refused;
  return route(req);
}

// Static files are served only for GET or HEAD paths that no route claims. When the path exists
// under other methods, the answer is 405 with Allow listing them, e.g. POST to a GET-only path
// gives "Allow: GET"; otherwise 404.
Response App::route(const std::shared_ptr<const Request>& req) {
  auto match = router_.match(req->method, req->path);
  if (!match.route) {
    if (req->method == "GET" || req->method == "HEAD")
      if (auto r = statics_->site->serve(*req)) return *r;
    if (!match.allowed.empty()) {
      std::string allow;
      for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
      return http::error_response(http::HttpError(405, "Method Not Allowed", {{"Allow", allow}}));
    }
    return not_found();
  }
  const auto& route = *match.route;
  // Each request gets its own Context over the shared store and a settings snapshot. The client IP
  // is worked out with the trusted-proxy list from that snapshot.
  http::Context ctx(req, *store_, route, core::settings());
  ctx.path_params = std::move(match.params);
  ctx.client_ip = http::client_ip(*req, ctx.settings().lists.trusted_proxies);
  // Order: authorization, then the route's own check, then query and body validation. An
  // unauthorized caller is therefore refused before its body is ever parsed or reported as
  // invalid.
  auth::authorize(ctx, route);
  if (route.check) route.check(ctx);
  if (route.query) ctx.query = http::validate_query(*route.query, *req);
  if (route.body) ctx.body = http::validate_body(*route.body, req->body);
  return run(ctx, route.handler);
}

// Checks in order: an uncommitted write turns into a 500, then a requested `later`, then a
// response the handler set itself, and last the JSON result. A route status of 204 sends an empty
// body and ignores the result. `extra_headers` and compression apply only to that JSON path.
Response App::run(http::Context& ctx, const http::Continuation& handler) {
  json::value result = handler(ctx);
  // A handler that wrote and did not commit would answer success and lose the
  // write: answer the fault instead.
  if (ctx.has_db() && ctx.db().dirty()) {
    logger()->error("{} {} wrote without committing; the write was discarded", ctx.route().method,
                    ctx.route().path);
    throw http::HttpError(500, "Internal Server Error");
  }
  if (ctx.later) return later(ctx);
  if (ctx.response) return std::move(*ctx.response);
  Response res =
      ctx.route().status == 204 ? Response::empty(204) : Response::json(result, ctx.route().status);
  for (auto& [k, v] : ctx.extra_headers) res.set_header(k, v);
  http::compress_answer(ctx.req, res);
  return res;
}

// What a continuation needs of its request: copies, never the old context.
struct App::Carried {
  std::shared_ptr<const Request> req;
  const http::Route* route;
  http::PathParams params;
  http::Validated body, query;
  std::shared_ptr<const auth::User> user;
  std::string client_ip;
};

// Rebuilds a Context from the carried copies and restores the caller with a freshly computed
// scope; anonymous requests skip that step. Running `next` through `run` repeats the
// uncommitted-write check and lets a continuation ask for `later` again.
Response App::resume(const std::shared_ptr<const Carried>& c, const http::Continuation& next) {
  return finish(*c->req, guarded(*c->req, [&] {
    http::Context ctx(c->req, *store_, *c->route, core::settings());
    ctx.path_params = c->params;
    ctx.body = c->body;
    ctx.query = c->query;
    if (c->user) ctx.set_caller(c->user, auth::scope(*c->user), c->user->actor());
    ctx.client_ip = c->client_ip;
    return run(ctx, next);
  }));
}

// Without a pool, the answer is a Deferred that the server calls after `seconds`. With a pool, the
// server gets an async callback, and this submits `work` to the pool. The lambdas capture `this`,
// so the App must outlive any pending deferred or queued work.
Response App::later(http::Context& ctx) {
  auto later = std::move(*ctx.later);
  auto carried =
      std::make_shared<const Carried>(Carried{ctx.request_ptr(), &ctx.route(), ctx.path_params,
                                              ctx.body, ctx.query, ctx.user, ctx.client_ip});
  Response r;
  if (!later.pool) {
    r.deferred = std::make_shared<http::Deferred>(http::Deferred{
        later.seconds,
        [this, carried, next = std::move(later.next)] { return resume(carried, next); }});
    return r;
  }
  r.async = [this, carried, pool = later.pool, work = std::move(later.work),
             next = std::move(later.with_result)](http::Reply reply) {
    // A full pool makes try_submit return false, and the caller is then answered 503 with
    // Retry-After of 1 second instead of waiting.
    const bool queued = pool->try_submit([this, carried, work, next, reply] {
      auto result = std::make_shared<json::value>();
      // Success is signalled by the 204 placeholder, and any error response from guarded has
      // another status. The work's value travels through the shared `result`, which the later
      // Deferred reads.
      Response failed = guarded(*carried->req, [&] {
        *result = work();
        return Response::empty(204);
      });
      if (failed.status != 204) return reply(finish(*carried->req, std::move(failed)));
      // Back on a worker, the continuation gets the result and a fresh context.
      Response onward;
      // A zero-second Deferred hands the continuation back to the server rather than running it on
      // the pool thread; `finish` is applied when resume runs.
      onward.deferred = std::make_shared<http::Deferred>(http::Deferred{
          0, [this, carried, next, result] {
            return resume(carried, [&](http::Context& fresh) { return next(fresh, *result); });
          }});
      reply(std::move(onward));
    });
    if (!queued)
      reply(finish(*carried->req, http::error_response(http::HttpError(
                                      503, "The server is busy. Please try again in a moment.",
                                      {{"Retry-After", "1"}}))));
  };
  return r;
}

// ---- start-up -------------------------------------------------------------

std::vector<const db::Table*> data_model() {
  // Startup, the backup-restore callback, text-search setup and the drift check all read this one
  // list. A table added here is created at the next start or restore; tables that already exist
  // are never altered.
  return {&core::clinics_table(),
          &core::audit_log_table(),
          &auth::users_table(),
          &auth::user_security_table(),
          &auth::recovery_codes_table(),
          &patients::patients_table(),
          &patients::name_pairs_table(),
          &patients::case_files_table(),
          &messaging::message_templates_table(),
          &messaging::messages_table(),
          &messaging::recalls_table(),
          &messaging::message_queue_keys_table(),
          &diary::appointments_table(),
          &diary::appointment_chairs_table(),
          &consent::consent_forms_table(),
          &consent::consent_records_table(),
          &clinical::formulary_items_table(),
          &clinical::prescriptions_table(),
          &clinical::prescription_items_table(),
          &clinical::exam_findings_table(),
          &clinical::exam_procedures_table(),
          &clinical::patient_habits_table(),
          &clinical::exam_settings_table(),
          &clinical::exam_plan_items_table(),
          &clinical::visit_notes_table(),
          &warranty::warranties_table(),
          &money::ratelist_files_table(),
          &money::quotations_table(),
          &money::quotation_items_table(),
          &money::bills_table(),
          &money::bill_items_table(),
          &money::payments_table(),
          &money::bill_concessions_table(),
          &desktop::profile::clinic_profile_table(),
          &money::bill_documents_table(),
          &lab::lab_cases_table(),
          &lab::lab_settlements_table(),
          &outreach::enquiries_table(),
          &outreach::contact_imports_table(),
          &outreach::broadcasts_table(),
          &money::payment_links_table(),
          &money::payment_events_table(),
          &portal::portal_tokens_table(),
          &portal::booking_requests_table(),
          &money::instalment_plans_table(),
          &money::instalments_table(),
          &books::expenses_table(),
          &books::day_closings_table(),
          &books::stock_items_table(),
          &books::stock_moves_table()};
}

// Steps 1, 2, 9 and 10 refuse start-up with a StartupError. The other steps log their failure and
// carry on, so a partly upgraded database still starts.
void App::startup() {
  const auto snapshot = core::settings();
  const auto& s = *snapshot;
  auto log = logger();

  // 1. Production check.
  if (auto problems = s.production_problems(); !problems.empty())
    throw StartupError(production_refusal(problems));

  // 2. Database reachability.
  try {
    // Any exception from the ping is turned into the operator text built from the driver message
    // and the configured URL.
    store_->ping();
  } catch (const std::exception& e) {
    throw StartupError(unreachable_database(e.what(), s.database_url));
  }

  // 3. Table creation.
  std::vector<std::string> existed;
  {
    db::Unit unit(*store_, db::Mode::Write);
    // Going by its use in step 4, only tables named in this list are drift-checked; a table
    // created just now from the model cannot lack its columns.
    existed = db::create_missing(unit, data_model());
    unit.commit();
  }
  // The register search reads the name pairs as the truth, so they are
  // filled before the first request (once, for a database older than them).
  // A register the model no longer matches (see the drift warning below)
  // cannot be read for them; the clinic still starts.
  try {
    // Each repair runs in its own unit, so a failure here cannot undo the table creation already
    // committed above.
    db::Unit unit(*store_, db::Mode::Write);
    patients::ensure_name_pairs(unit);
    unit.commit();
  } catch (const std::exception& e) {
    log->warn("patient name pairs not filled, two- and three-letter searches may miss patients: {}",
              e.what());
  }
  // Search indexes only speed searches up (they fall back to a scan), so a
  // table the store cannot index must not stop the clinic from starting.
  try {
    db::Unit unit(*store_, db::Mode::Write);
    for (const auto* table : data_model()) db::ensure_text_search(unit, *table);
    unit.commit();
  } catch (const std::exception& e) {
    log->warn("patient search index unavailable, searches will scan: {}", e.what());
  }

  // 4. Schema-drift warning.
  try {
    // One read unit and one try cover every table, so an error on one table skips the drift check
    // for the tables after it.
    db::Unit unit(*store_, db::Mode::Read);
    for (const auto* table : data_model()) {
      if (std::find(existed.begin(), existed.end(), table->name) == existed.end()) continue;
      auto missing = db::missing_columns(unit, *table);
      if (!missing.empty()) log->warn("{}", drift_warning(*table, missing, unit.dialect()));
    }
  } catch (const std::exception& e) {
    log->debug("schema drift check skipped");
  }

  // 5. Template-category repair: runs whether or not seeding is on, because
  // seeding never rewrites a row and the category decides the opt-in rule.
  try {
    db::Unit unit(*store_, db::Mode::Write);
    messaging::repair_template_categories(unit);
    unit.commit();
  } catch (const std::exception&) {
    log->debug("template category check skipped");
  }

  // 6. Formulary top-up: on every start, seeding on or not, insert only.
  try {
    clinical::top_up_formulary(*store_);
  } catch (const std::exception&) {
    log->debug("formulary top-up skipped");
  }

  // 7. Payment state: a half-configured gateway can charge patients without
  // the authoritative record reaching the ledger.
  {
    // Example: with only the secret set, `unset` holds the key id and webhook names, and the error
    // line lists both. With all three set, only the first 12 characters of the key id are logged.
    const std::pair<const char*, const std::string*> keys[] = {
        {"RAZORPAY_KEY_ID", &s.razorpay_key_id},
        {"RAZORPAY_KEY_SECRET", &s.razorpay_key_secret},
        {"RAZORPAY_WEBHOOK_SECRET", &s.razorpay_webhook_secret}};
    std::vector<std::string> unset;
    for (const auto& [name, value] : keys)
      if (value->empty()) unset.emplace_back(name);
    if (unset.empty())
      log->info("online payment: enabled (key {}…)", core::first_chars(s.razorpay_key_id, 12));
    else if (unset.size() == std::size(keys))
      log->info(
          "online payment: disabled — no Razorpay keys set. Bills are unaffected; pay links "
          "answer 503.");
    else
      log->error(
          "online payment: HALF-CONFIGURED — {} unset. Patients may be charged without the "
          "payment being recorded. Set all three or none.",
          fmt::join(unset, ", "));
  }

  // 8. Paediatric state, as signed off before the clinic profile is applied.
  if (const auto [on, line] = clinical::paediatric::state_line(); on)
    log->info("{}", line);
  else
    log->warn("{}", line);

  // 9. Seeding: only inserts what is missing, so it is safe on every start.
  if (s.seed_on_start) {
    // Any failure while seeding refuses start-up with the exception's own text.
    try {
      db::Unit unit(*store_, db::Mode::Write);
      seed(unit);
    } catch (const std::exception& e) {
      throw StartupError(e.what());
    }
  }

  // 10. Profile apply: the stored clinic identity onto the settings, the
  // paediatric sign-off, and the rate-list files this PC lacks.
  try {
    desktop::profile::apply(*store_);
  } catch (const std::exception& e) {
    throw StartupError(std::string("Could not apply the clinic profile: ") + e.what());
  }

  // 11. Housekeeping worker (desktop edition only).
  if (s.desktop && options_.housekeeping && !worker_) {
    worker_ = std::make_unique<desktop::Worker>(*store_);
    worker_->start();
  }

  // 12. Ready.
  log->info("Vellumcrest Clinic ready (clinic={}, env={}, desktop={})", s.clinic_id, s.env,
            s.desktop ? "true" : "false");
}

// Starts from the configured limits and overrides the proxy list and timeouts from settings,
// clamped to at least 1: a head timeout of 0 becomes 1 second. Body limits are then decided per
// request from the request head.
http::TransportLimits App::transport_limits() {
  auto limits = options_.limits;
  const auto settings = core::settings();
  limits.trusted_proxies = settings->lists.trusted_proxies;
  limits.head_timeout = std::chrono::seconds(std::max(1LL, settings->http_head_seconds));
  limits.body_min_rate = static_cast<std::size_t>(std::max(1LL, settings->http_body_min_rate));
  if (!limits.body_limit_for)
    limits.body_limit_for = [json_limit = limits.body_limit](const Request& head) -> std::size_t {
      // Logo uploads: room for the largest logo accepted and its envelope, so
      // an oversized one is refused with its own sentence.
      const auto path = http::without_api_prefix(head.path);
      // Compared after removing the API prefix, so the prefixed and bare logo paths both get the
      // larger limit.
      if (path == "/desktop/logo" || path == "/desktop/setup/logo")
        return desktop::profile::MAX_LOGO_BYTES + 1024 * 1024;
      return json_limit;
    };
  // A case-file upload may carry a file of exactly the case-file limit plus
  // its form; the route itself answers a larger file with its own 413.
  limits.body_limit_for = [base = limits.body_limit,
                           other = limits.body_limit_for](const Request& head) {
    // Tested before the other limit function, so case-file uploads get the case-file limit plus
    // the form allowance whatever the other function would say.
    if (patients::is_case_file_upload(head.method, head.path))
      return static_cast<std::size_t>(patients::MAX_BYTES) + patients::UPLOAD_FORM_ALLOWANCE;
    return other ? other(head) : base;
  };
  return limits;
}

unsigned short App::serve(const std::string& host, unsigned short port) {
  auto limits = transport_limits();
  limits.answer_on_io_thread = [this](const Request& req) {
    // Only a GET whose exact path is in the set qualifies; HEAD, and every other request, runs on
    // a worker.
    return req.method == "GET" && io_thread_paths_.contains(req.path);
  };
  server_ = std::make_unique<http::Server>([this](Request& req) { return handle(req); }, limits);
  // Listens before starting, and returns the port actually bound, which is what callers should
  // use.
  const auto bound = server_->listen(host, port);
  server_->start();
  return bound;
}

void App::attach_lan() {
  // Every network request passes the guard, which reads the state file: on
  // a worker, never on the I/O thread.
  desktop::lan::attach([this](Request& req) { return handle(req); }, transport_limits());
  lan_attached_ = true;
}

// The worker stops first so it no longer uses the store, then the LAN listener is detached, then
// the main server stops. The store closes last because requests in flight still use it. The
// destructor calls this again after any explicit call.
void App::stop() {
  if (worker_) worker_->stop();
  if (lan_attached_) {
    desktop::lan::detach();
    lan_attached_ = false;
  }
  if (server_) server_->stop();
  if (store_) store_->close();
}

void App::wait() {
  // Returns at once if serve was never called.
  if (server_) server_->wait();
}

}  // namespace vc
