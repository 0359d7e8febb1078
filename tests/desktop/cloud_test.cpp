/*
 * Tests the desktop cloud client against a fake service. request builds each call from the cloud
 * URL in the settings, the device token in the state file and per-call options such as auth mode,
 * bearer, body, timeout and redirect following. Replies come back as JSON or raw bytes, or as a
 * thrown CloudError that carries a status, a detail and the status the app's own routes should
 * answer. upload sends multipart form data. Each test points the settings at a temporary folder
 * and the fake, then puts the saved settings back.
 */
#include "app/desktop/cloud.h"

#include <gtest/gtest.h>

#include "app/core/settings.h"
#include "app/desktop/state_file.h"
#include "app/desktop/version.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/test_server.h"

namespace vc::desktop {
namespace {

namespace json = boost::json;
using cloud::Auth;
using cloud::CloudError;

class Cloud : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::FakeCloud fake;
  // Captured at construction, before SetUp installs the test's settings, so TearDown can put the
  // originals back.
  core::SettingsPtr saved = core::settings();
  void SetUp() override {
    auto s = *saved;
    s.data_dir = dir.path().string();
    s.cloud_url = fake.url("/");  // the trailing "/" is dropped
    core::install_settings(s);
  }
  void TearDown() override { core::install_settings(*saved); }

  // Returns the CloudError that call throws. If call returns normally, a failure is recorded and a
  // placeholder error with status -1 is returned.
  CloudError failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const CloudError& e) {
      return e;
    }
    ADD_FAILURE() << "no CloudError";
    return CloudError(-1, "");
  }
};

TEST_F(Cloud, SendsJsonWithTheChosenAuthorisationAndItsOwnAgent) {
  fake.on("POST", "/pms/echo", {.body = R"({"id": "B-1"})"});
  state::update({{"device_token", "dev-123"}});
  // With no auth option given, the device token from the state file is sent.
  auto a = cloud::request("POST", "/pms/echo", {.body = json::object{{"sha256", "ab"}}});
  EXPECT_TRUE(a.is_json);
  EXPECT_EQ(a.json, (json::object{{"id", "B-1"}}));
  cloud::request("POST", "/pms/echo", {.auth = Auth::Bearer, .bearer = "user-tok"});
  cloud::request("POST", "/pms/echo", {.auth = Auth::None});

  const auto got = fake.received("POST", "/pms/echo");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/pms/echo");
  EXPECT_EQ(got[0].header("authorization"), "Device dev-123");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("user-agent"), std::string("VellumcrestClinic/") + APP_VERSION);
  EXPECT_EQ(got[0].json(), (json::object{{"sha256", "ab"}}));
  EXPECT_EQ(got[1].header("authorization"), "Bearer user-tok");
  // Auth::None sends no authorization header at all.
  EXPECT_FALSE(got[2].header("authorization"));
}

TEST_F(Cloud, WithoutADeviceTokenNothingIsSent) {
  // Without a device token, request throws 401 before any network call, so the fake records
  // nothing.
  auto e = failure([] { cloud::request("GET", "/pms/feed"); });
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.detail, "This computer is not signed in to Vellumcrest");
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(Cloud, AnswersAndFailuresAreReadAsTheServiceMeantThem) {
  struct Case {
    const char* name;
    test::CloudReply reply;
    int status;  // of the CloudError; 0 = no error
    std::string detail;
    // route_status is what the app's own route answers: client errors pass through, while server
    // errors and unreadable replies become 502.
    int route_status;
  };
  const std::vector<Case> cases = {
      {"error with a detail",
       {.status = 401, .body = R"({"detail": "Wrong password"})"},
       401,
       "Wrong password",
       401},
      {"error without JSON",
       {.status = 404, .body = "nope", .content_type = "text/plain"},
       404,
       "Not Found",
       404},
      {"server error",
       {.status = 503, .body = R"({"detail": "maintenance"})"},
       503,
       "maintenance",
       502},
      {"unreadable JSON",
       {.status = 200, .body = "{\"id\": "},
       502,
       "Vellumcrest answered something unreadable.",
       502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET", "/pms/releases/latest", c.reply);
    // The query string is sent with the path, and the fake still matches the reply registered for
    // the bare path.
    auto e = failure(
        [] { cloud::request("GET", "/pms/releases/latest?current=0.1.0", {.auth = Auth::None}); });
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.route_status(), c.route_status);
  }
  // An empty JSON body is an empty object; any other type comes back as bytes.
  fake.on("GET", "/pms/releases/latest", {.body = ""});
  // An empty body reads as an empty JSON object.
  EXPECT_EQ(cloud::request("GET", "/pms/releases/latest", {.auth = Auth::None}).json,
            json::object{});
  fake.on("GET", "/pms/releases/latest",
          {.body = std::string("\x1f\x8b\x08\0", 4), .content_type = "application/gzip"});
  // A non-JSON content type returns the body untouched as bytes, with is_json false.
  auto raw = cloud::request("GET", "/pms/releases/latest", {.auth = Auth::None});
  EXPECT_FALSE(raw.is_json);
  EXPECT_EQ(raw.bytes, std::string("\x1f\x8b\x08\0", 4));
}

TEST_F(Cloud, ASlowOrAbsentServiceIsUnreachable) {
  fake.on("GET", "/pms/feed", {.delay_seconds = 3});
  state::update({{"device_token", "dev-123"}});
  // A one-second timeout against a three-second delay: a timeout has status 0 and maps to 502.
  auto e = failure([] { cloud::request("GET", "/pms/feed", {.timeout = 1}); });
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.detail, "Can't reach Vellumcrest — check the internet connection.");
  EXPECT_EQ(e.route_status(), 502);

  core::update_settings([](core::Settings& s) { s.cloud_url = "http://127.0.0.1:1"; });
  // A failed connection also gives status 0.
  e = failure([] { cloud::request("GET", "/pms/feed"); });
  EXPECT_EQ(e.status, 0);
}

TEST_F(Cloud, DownloadsFollowRedirectsWithoutCarryingTheCredentialAway) {
  state::update({{"device_token", "dev-123"}});
  test::FakeCloud storage;  // another host: the redirect's target
  storage.on("GET", "/blob/1", {.body = "GZIPDATA", .content_type = "application/octet-stream"});
  fake.on("GET", "/pms/backups/B-1/download", {.redirect_to = storage.url("/blob/1")});

  // Not followed unless asked: a redirect is then no answer at all.
  auto plain = cloud::request("GET", "/pms/backups/B-1/download");
  EXPECT_TRUE(storage.received().empty());
  EXPECT_EQ(plain.bytes, "");
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.location, storage.url("/blob/1"));

  // Following the redirect fetches from the other host without passing on the device's
  // authorization header.
  auto a = cloud::request("GET", "/pms/backups/B-1/download", {.follow_redirects = true});
  EXPECT_EQ(a.bytes, "GZIPDATA");
  const auto got = storage.received("GET", "/blob/1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].header("authorization"));
}

TEST_F(Cloud, UploadsAreMultipartWithTheFieldsThenTheFile) {
  state::update({{"device_token", "dev-123"}});
  fake.on("POST", "/pms/backups", {.body = R"({"id": "B-7"})"});
  // The payload mixes binary bytes, a NUL, CRLF and dashes to show the file part is copied
  // verbatim.
  const std::string data("\x1f\x8b\0binary\r\n--not-a-boundary", 26);
  auto a = cloud::upload("/pms/backups", "clinic.db.gz", data,
                         {{"sha256", "abc"}, {"app_version", APP_VERSION}});
  EXPECT_EQ(a.json.at("id"), "B-7");
  const auto got = fake.received("POST", "/pms/backups");
  ASSERT_EQ(got.size(), 1u);
  const auto type = got[0].header("content-type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=----VC";
  // The header boundary is "----VC" plus 32 lowercase hex digits. Each delimiter in the body adds
  // two more leading dashes.
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const auto hex = type.substr(prefix.size());
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto boundary = "------VC" + hex;
  // The fields come first in the order given, then the file part with its filename and
  // octet-stream type, and the closing delimiter ends with "--".
  const auto expected =
      boundary + "\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\nabc\r\n" + boundary +
      "\r\nContent-Disposition: form-data; name=\"app_version\"\r\n\r\n" + APP_VERSION + "\r\n" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clinic.db.gz\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      data + "\r\n" + boundary + "--\r\n";
  EXPECT_EQ(got[0].body, expected);
  EXPECT_EQ(got[0].header("authorization"), "Device dev-123");
}

}  // namespace
}  // namespace vc::desktop
