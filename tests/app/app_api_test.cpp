/*
 * Starts the assembled server through TestServer and checks it over HTTP, the way a browser would
 * see it. The checks cover routes answering both at the root and under /api, the security headers
 * every answer carries, validation errors and hidden failures, refusal of hostile bodies, CORS,
 * static files with their caching and gzip, missing web folders, and the API docs by environment.
 * Probe routes mounted through AppOptions::extra_routes give the tests a body schema, a list of
 * chosen size and a handler that throws.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/gzip.h"
#include "app/core/settings.h"
#include "app/desktop/backup.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_server.h"

namespace vc {
namespace {

namespace json = boost::json;
using test::TestServer;

const http::Schema& probe_schema() {
  // A function-local static, so the address the router keeps in .body stays valid for the whole
  // run.
  static const http::Schema s{
      "Probe", {http::Field::string("phone").required(), http::Field::integer("count").min(1)}};
  return s;
}

// POST echoes phone with status 201, list builds n items, and boom throws so that the 500 path can
// be seen.
void add_probes(http::Router& r) {
  r.add({.method = "POST",
         .path = "/probe",
         .access = http::Access::Public,
         .body = &probe_schema(),
         .status = 201,
         .handler = [](http::Context& ctx) -> json::value {
           return json::object{{"phone", ctx.body.str("phone")}};
         }});
  r.add({.method = "GET",
         .path = "/probe/list",
         .access = http::Access::Public,
         .handler = [](http::Context& ctx) -> json::value {
           json::array items;
           // A missing n reads as "0", giving an empty list. Each item serializes to about 35
           // bytes, so n=300 passes the 8000-byte check below while n=3 stays small.
           const auto n = std::stoi(ctx.req.query_value("n").value_or("0"));
           for (int i = 0; i < n; ++i)
             items.push_back(
                 json::object{{"id", i}, {"name", "Patient number " + std::to_string(i)}});
           return json::object{{"items", std::move(items)}};
         }});
  r.add({.method = "GET",
         .path = "/probe/boom",
         .access = http::Access::Public,
         .handler = [](http::Context&) -> json::value {
           throw std::runtime_error("secret internals: table xyz");
         }});
}

TestServer::Configure with_probes(std::function<void(core::Settings&)> more = {}) {
  // more is captured by value because the callback runs after with_probes returns; the probe
  // routes are mounted before any extra settings change.
  return [more](core::Settings& s, AppOptions& o) {
    o.extra_routes = add_probes;
    if (more) more(s);
  };
}

// The first four headers are fixed. cache-control defaults to no-store, the value for API answers;
// static files pass their own.
void expect_security_headers(const test::HttpResult& r, const char* cache = "no-store") {
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(r.header("strict-transport-security"), "max-age=31536000; includeSubDomains");
  EXPECT_EQ(r.header("cache-control"), cache);
}

// Only the root answers /health; the log check also confirms the start-up summary built from the
// test settings.
TEST(Assembly, HealthAnswersAtTheRootOnly) {
  TestServer server;
  auto r = server.get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::serialize(r.json()),
            R"({"ok":true,"service":"vellumcrest-clinic","clinic":"CLN-LOCAL"})");
  EXPECT_EQ(server.get("/api/health").status, 404);
  EXPECT_TRUE(
      server.logs().contains("INFO vellumcrest.clinic: Vellumcrest Clinic ready (clinic=CLN-LOCAL, "
                             "env=dev, desktop=false)"));
}

// The slow-client limits come from the settings: a head trickled past
// HTTP_HEAD_SECONDS is cut off while the server goes on answering.
TEST(Assembly, TheHeadDeadlineIsASetting) {
  // With a one-second deadline, a byte is sent about every 100 ms so the head never completes. The
  // server must close the connection well inside 4 s and still answer a fresh request afterwards.
  TestServer server([](core::Settings& s, AppOptions&) { s.http_head_seconds = 1; });
  test::RawConnection slow("127.0.0.1", server.port());
  ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  const auto began = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - began < std::chrono::seconds(6)) {
    slow.send("a");
    closed = slow.wait_closed(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed) << "a head trickled past HTTP_HEAD_SECONDS was not cut off";
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  EXPECT_EQ(server.get("/health").status, 200);
}

// The same handler must produce identical bodies under both prefixes.
TEST(Assembly, ApiRoutesAnswerTheSameUnderApi) {
  TestServer server(with_probes());
  const json::value body = json::object{{"phone", "98"}};
  auto root = server.post("/probe", body);
  auto api = server.post("/api/probe", body);
  EXPECT_EQ(root.status, 201);
  EXPECT_EQ(api.status, 201);
  EXPECT_EQ(root.body, api.body);
}

TEST(Assembly, EveryAnswerCarriesTheSecurityHeaders) {
  TestServer server(with_probes());
  // Each request reaches a different stage of handling; the last one sends a body that is not
  // valid JSON.
  std::vector<test::HttpResult> answers = {
      server.get("/health"),                  // success
      server.get("/no/such/route"),           // 404
      server.request("DELETE", "/health"),    // 405
      server.post("/probe", json::object{}),  // 422
      server.get("/probe/boom"),              // 500
      server.request("POST", "/probe", "{", {{"Content-Type", "application/json"}}),
  };
  for (const auto& r : answers) {
    SCOPED_TRACE(r.status);
    expect_security_headers(r);
  }
  // Even the 404 uses the same detail shape as the other errors.
  EXPECT_EQ(answers[1].json().at("detail"), "Not Found");
}

TEST(Assembly, ValidationErrorsNameEachField) {
  TestServer server(with_probes());
  // phone is missing and count breaks its minimum, so both are reported at once, in schema order,
  // with locations starting at body.
  auto r = server.post("/probe", json::object{{"count", 0}});
  EXPECT_EQ(r.status, 422);
  auto detail = r.json().at("detail").as_array();
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0].at("loc"), json::parse(R"(["body","phone"])"));
  EXPECT_EQ(detail[0].at("type"), "missing");
  EXPECT_EQ(detail[1].at("loc"), json::parse(R"(["body","count"])"));
  EXPECT_EQ(detail[1].at("msg"), "Input should be greater than or equal to 1");
}

TEST(Assembly, UnexpectedErrorsAreLoggedButNeverShown) {
  TestServer server(with_probes());
  // The client gets a fixed generic body, while the log keeps the method, the path and the
  // exception text.
  auto r = server.get("/probe/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
  EXPECT_TRUE(server.logs().contains("GET /probe/boom"));
  EXPECT_TRUE(server.logs().contains("secret internals"));
}

TEST(Assembly, HostileBodiesAreRefusedCleanly) {
  TestServer server(with_probes());
  const test::HeaderList json_type = {{"Content-Type", "application/json"}};
  struct Case {
    std::string name;
    std::string body;
    test::HeaderList headers;
    int status;
  } cases[] = {
      {"deep nesting", "{\"phone\":" + std::string(200, '[') + std::string(200, ']') + "}",
       json_type, 422},
      {"invalid utf-8", "{\"phone\": \"\xc3\x28\"}", json_type, 422},
      {"duplicate keys", R"({"phone": "1", "phone": "2"})", json_type, 422},
      {"malformed", R"({"phone": )", json_type, 422},
      {"not an object", R"(["phone"])", json_type, 422},
      {"over the limit", std::string(1024 * 1024 + 10, ' '), json_type, 413},
      {"compressed", R"({"phone": "1"})", {{"Content-Encoding", "gzip"}}, 415},
  };
  for (const auto& c : cases) {
    auto r = server.request("POST", "/probe", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  // A final healthy answer shows that none of these bodies took the server down.
  EXPECT_EQ(server.get("/health").status, 200);
}

TEST(Assembly, CorsAllowsOnlyConfiguredOriginsWithCredentials) {
  TestServer server;
  // A preflight from a configured origin is echoed back with credentials, and so is a simple
  // request from a second configured origin.
  auto pre = server.request("OPTIONS", "/patients", "",
                            {{"Origin", "http://localhost:5173"},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "authorization, content-type"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "authorization, content-type");
  expect_security_headers(pre);

  auto simple = server.get("/health", {{"Origin", "http://localhost:5174"}});
  EXPECT_EQ(simple.header("access-control-allow-origin"), "http://localhost:5174");

  // An origin missing from the settings gets no allow-origin header, and its preflight is refused
  // with 400.
  auto foreign = server.get("/health", {{"Origin", "https://evil.example"}});
  EXPECT_FALSE(foreign.header("access-control-allow-origin"));
  auto foreign_pre = server.request(
      "OPTIONS", "/health", "",
      {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(foreign_pre.status, 400);
  EXPECT_FALSE(foreign_pre.header("access-control-allow-origin"));
}

TEST(Assembly, RootRedirectsToTheConsoleAndStaticFilesAreServed) {
  TestServer server;
  // The root sends a temporary redirect to the console page.
  auto r = server.get("/");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/console/");
  auto console = server.get("/console/");
  EXPECT_EQ(console.status, 200);
  EXPECT_NE(console.header("content-type")->find("text/html"), std::string::npos);
  expect_security_headers(console, "no-cache");  // the page is asked about again each time
  EXPECT_EQ(server.get("/public.css").header("content-type"), "text/css");
}

// The console's built files carry their content's hash in their names, so a
// browser keeps them a year; the page naming them is revalidated, and text
// travels gzipped to a browser that takes it.
TEST(Assembly, StaticFilesAreCachedByKindAndGzippedOnTheWire) {
  test::TempDir web;
  std::filesystem::create_directories(web.path() / "assets");
  std::string bundle;
  // 500 near-identical lines compress well, which is why the gzipped copy must come in under a
  // quarter of the size.
  for (int i = 0; i < 500; ++i)
    bundle += "export const line" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  std::ofstream(web.path() / "assets" / "index-Dq3xY9kA.js") << bundle;
  std::ofstream(web.path() / "index.html")
      << "<script src=\"/console/assets/index-Dq3xY9kA.js\"></script>";
  TestServer server([&](core::Settings&, AppOptions& o) { o.web_dir = web.path(); });

  // Vary is sent even without Accept-Encoding, because the same address can answer differently;
  // 31536000 seconds is 365 days.
  auto plain = server.get("/console/assets/index-Dq3xY9kA.js");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, bundle);
  expect_security_headers(plain, "public, max-age=31536000, immutable");
  EXPECT_EQ(plain.header("vary"), "Accept-Encoding");
  EXPECT_FALSE(plain.header("content-encoding"));

  auto packed =
      server.get("/console/assets/index-Dq3xY9kA.js", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("content-encoding"), "gzip");
  EXPECT_EQ(packed.header("content-length"), std::to_string(packed.body.size()));
  EXPECT_LT(packed.body.size(), bundle.size() / 4);
  EXPECT_EQ(core::gunzip(packed.body), bundle);

  auto page = server.get("/console/");
  expect_security_headers(page, "no-cache");
  const auto etag = page.header("etag");
  ASSERT_TRUE(etag);
  // Sending the page's ETag back must give 304 with an empty body.
  auto again = server.get("/console/", {{"If-None-Match", *etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // API answers are never stored.
  expect_security_headers(server.get("/health"));
}

TEST(Assembly, LargeAnswersAreGzippedForClientsThatAcceptIt) {
  TestServer server(with_probes());
  const auto plain = server.get("/probe/list?n=300");
  ASSERT_EQ(plain.status, 200) << plain.body;
  ASSERT_GT(plain.body.size(), 8000u);
  EXPECT_FALSE(plain.header("content-encoding"));
  EXPECT_EQ(plain.header("vary"), "Accept-Encoding");

  const auto packed = server.get("/probe/list?n=300", {{"Accept-Encoding", "br, gzip"}});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("content-encoding"), "gzip");
  EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
  EXPECT_EQ(packed.header("content-type"), "application/json");
  EXPECT_EQ(packed.header("content-length"), std::to_string(packed.body.size()));
  EXPECT_LT(packed.body.size(), plain.body.size() / 4);
  EXPECT_EQ(core::gunzip(packed.body), plain.body);

  // Refused by weight; and a small answer is sent as it is, without Vary.
  EXPECT_EQ(server.get("/probe/list?n=300", {{"Accept-Encoding", "gzip;q=0"}}).body, plain.body);
  // Three items fall below the size at which compression starts, so neither Content-Encoding nor
  // Vary is sent.
  const auto small = server.get("/probe/list?n=3", {{"Accept-Encoding", "gzip"}});
  EXPECT_FALSE(small.header("content-encoding"));
  EXPECT_FALSE(small.header("vary"));
  EXPECT_EQ(json::parse(small.body).at("items").as_array().size(), 3u);
}

TEST(Assembly, MissingPatientPageIsNotMountedAndNamed) {
  test::TempDir web;
  // Every patient page except pay exists, so only pay gets a 404 and a log line naming it.
  for (const char* page : {"console", "consent", "reschedule", "portal", "media"}) {
    std::filesystem::create_directories(web.path() / page);
    std::ofstream(web.path() / page / "index.html") << "<p>" << page << "</p>";
  }
  TestServer server([&](core::Settings&, AppOptions& o) { o.web_dir = web.path(); });
  EXPECT_EQ(server.get("/pay/").status, 404);
  EXPECT_EQ(server.get("/consent/").status, 200);
  EXPECT_EQ(server.get("/consent/").body, "<p>consent</p>");
  EXPECT_TRUE(server.logs().contains("patient page pay missing at"));
  EXPECT_FALSE(server.logs().contains("patient page consent missing"));
}

TEST(Assembly, MissingWebFolderServesTheApiOnly) {
  test::TempDir parent;
  // Without the web folder the root has no console to redirect to, so it answers 404 while the API
  // keeps working.
  TestServer server([&](core::Settings&, AppOptions& o) { o.web_dir = parent.path() / "web"; });
  EXPECT_TRUE(server.logs().contains("console assets not found at"));
  EXPECT_EQ(server.get("/").status, 404);
  EXPECT_EQ(server.get("/console/").status, 404);
  EXPECT_EQ(server.get("/health").status, 200);
}

TEST(Assembly, DocsAreServedLocallyOutsideProduction) {
  TestServer server;
  auto doc = server.get("/openapi.json");
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.json().at("info").at("title"), "Vellumcrest Clinic API");
  EXPECT_EQ(doc.json().at("info").at("version"), "0.1.0");
  for (const char* page : {"/docs", "/redoc"}) {
    auto r = server.get(page);
    EXPECT_EQ(r.status, 200) << page;
    // A page containing "cdn" would mean its assets load from outside the server.
    EXPECT_EQ(r.body.find("cdn"), std::string::npos) << page;
  }
}

TEST(Assembly, DocsDoNotExistInProduction) {
  test::TempDir dir;
  auto s = test::test_settings(dir.path());
  s.env = "prod";
  core::install_settings(s);
  App app;  // routes are mounted without start-up, which prod SQLite would refuse
  // Each docs address must be unmounted under prod, and even these 404 answers carry the security
  // headers.
  for (const char* path : {"/docs", "/redoc", "/openapi.json"}) {
    http::Request req;
    req.method = "GET";
    req.path = req.target = path;
    auto r = app.handle(req);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  }
}

}  // namespace
}  // namespace vc
