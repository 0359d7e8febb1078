// The housekeeping worker's chores and routes: the release check, the reading
// feed with its seen notices, and backups on their interval, each failing
// without harm.
#include <gtest/gtest.h>

#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/desktop/state_file.h"
#include "app/desktop/updates.h"
#include "app/desktop/version.h"
#include "app/desktop/worker.h"
#include "tests/support/desktop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/test_server.h"

namespace vc::desktop {
namespace {

namespace json = boost::json;
using test::HeaderList;

// Formats a time with no zone suffix; the feed tests append "Z" or "+05:30" where they need one.
std::string iso(std::chrono::sys_seconds t) { return core::iso_datetime(t); }

// Sets up the server like the desktop fixture but with the background worker off. Tests drive it
// through Worker::turn and move the monotonic clock by hand.
class Housekeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::on_postgres()) GTEST_SKIP() << "the desktop edition runs on SQLite only";
    server = std::make_unique<test::TestServer>([this](core::Settings& s, AppOptions& o) {
      s.env = "desktop";
      s.desktop = true;
      s.public_links_enabled = false;
      s.cloud_url = cloud.url();
      o.housekeeping = false;  // the tests turn the worker by hand
    });
  }
  // Clearing the fixed clock in TearDown also runs when an assertion ends a test early.
  void TearDown() override { core::set_test_now(std::nullopt); }

  test::FakeCloud cloud;
  std::unique_ptr<test::TestServer> server;
  // The owner's Authorization header, filled by set_up().
  HeaderList owner;

  // Connects the cloud account first; set_up() then makes the owner under that same email.
  void connect() {
    ASSERT_EQ(server
                  ->post("/desktop/account/login",
                         json::object{{"email", "owner@cloud.test"}, {"password", "pw"}})
                  .status,
              200);
  }
  void set_up() {
    owner = {
        {"Authorization", "Bearer " + test::set_up_desktop_clinic(*server, "owner@cloud.test")}};
  }
  // Makes the fake cloud answer the feed with the given notices and one fixed set of publications.
  void feed(const json::array& notices) {
    cloud.on("GET", "/pms/feed",
             {.body = json::serialize(json::object{
                  {"available", true},
                  {"notices", notices},
                  {"publications",
                   json::object{{"benchwell", json::array{json::object{{"title", "Issue 12"}}}},
                                {"weekly_molargram", json::array{}}}}})});
  }
  json::object notice(std::int64_t id, const std::string& published_at) {
    return json::object{{"id", id},
                        {"title", "Circular " + std::to_string(id)},
                        {"kind", "circular"},
                        {"source", "NDC"},
                        {"url", "https://example.test/" + std::to_string(id)},
                        {"published_at", published_at}};
  }
};

// Before any check, the update status reports the running version as the latest, with checked_at
// 0, and /desktop/state carries the same object.
TEST_F(Housekeeping, TheAboutAnswerCarriesTheVersionTheReleaseNotesAndTheUpdateStatus) {
  auto r = server->get("/desktop/about");
  ASSERT_EQ(r.status, 200);
  const auto about = r.json();
  EXPECT_EQ(about.at("version"), "1.3.0");
  std::vector<std::pair<std::string, std::size_t>> releases;
  for (const auto& rel : about.at("changelog").as_array())
    releases.emplace_back(rel.at("version").as_string(), rel.at("notes").as_array().size());
  // Releases come newest first, each with its count of notes.
  EXPECT_EQ(
      releases,
      (std::vector<std::pair<std::string, std::size_t>>{
          {"1.3.0", 3}, {"1.2.0", 6}, {"1.1.0", 11}, {"1.0.2", 3}, {"1.0.1", 1}, {"1.0.0", 1}}));
  // Never checked yet: this version is the latest.
  EXPECT_EQ(about.at("update"), (json::object{{"current", "1.3.0"},
                                              {"latest", "1.3.0"},
                                              {"update_available", false},
                                              {"mandatory", false},
                                              {"url", ""},
                                              {"size_mb", ""},
                                              {"notes_since", json::array{}},
                                              {"checked_at", 0},
                                              {"error", ""}}));
  EXPECT_EQ(server->get("/desktop/state").json().at("update"), about.at("update"));
}

// A good check stores its answer. A later failed check adds an error but keeps latest from the
// last good answer. The check sends the running version in the query and no Authorization header,
// and is refused without a token.
TEST_F(Housekeeping, TheReleaseCheckKeepsTheLastGoodAnswerAndItsFailures) {
  connect();
  set_up();
  cloud.on("GET", "/pms/releases/latest",
           {.body = R"({"latest":"1.4.0","update_available":true,"mandatory":false,
                        "url":"https://example.test/get","size_mb":41.5,
                        "notes_since":[{"version":"1.4.0","notes":["Faster"]}]})"});
  auto r = server->post("/desktop/updates/check", json::object{}, owner);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("latest"), "1.4.0");
  EXPECT_EQ(r.json().at("update_available"), true);
  EXPECT_EQ(r.json().at("size_mb"), 41.5);
  EXPECT_EQ(r.json().at("notes_since").as_array().size(), 1u);
  const auto sent = cloud.received("GET", "/pms/releases/latest");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/pms/releases/latest?current=1.3.0");
  EXPECT_FALSE(sent[0].header("authorization"));

  // Pointing the cloud URL at a local port with nothing answering makes the next check fail with
  // the connection message.
  core::update_settings([](core::Settings& s) { s.cloud_url = "http://127.0.0.1:9"; });
  r = server->post("/desktop/updates/check", json::object{}, owner);
  EXPECT_EQ(r.json().at("error"), "Can't reach Vellumcrest — check the internet connection.");
  EXPECT_EQ(r.json().at("latest"), "1.4.0");
  EXPECT_EQ(server->post("/desktop/updates/check", json::object{}).status, 401);
}

// On an installation's first feed, notices more than about seven days old, and those with no date
// or an unreadable one, are marked seen; after that only the clinic marks them. With now fixed,
// ids 2 (6 days), 4 (1 day) and 7 (6 days 23 hours) are new. Ids 1 (30 days), 3 (8 days, in
// +05:30), 5 and 6 are not. Notice 4 shows that a time with no zone is read too.
TEST_F(Housekeeping, TheFirstFeedOfAnInstallationMarksOldNoticesSeen) {
  connect();
  set_up();
  // Flooring to whole seconds matches iso(), which takes sys_seconds.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  core::set_test_now(now);
  const auto days = [&](int d) { return now - std::chrono::days(d); };
  feed({notice(1, iso(days(30)) + "Z"), notice(2, iso(days(6)) + "Z"),
        notice(3, iso(days(8)) + "+05:30"), notice(4, iso(days(1))), notice(5, "not a date"),
        json::object{{"id", 6}, {"title", "No date"}},
        notice(7, iso(days(7) + std::chrono::hours(1)))});
  auto r = server->post("/desktop/reading/refresh", json::object{}, owner);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::int64_t> fresh;
  const auto first = r.json();
  for (const auto& n : first.at("notices").as_array())
    if (n.at("new").as_bool()) fresh.push_back(n.at("id").as_int64());
  EXPECT_EQ(fresh, (std::vector<std::int64_t>{2, 4, 7}));
  EXPECT_EQ(r.json().at("unseen"), 3);
  EXPECT_EQ(r.json().at("benchwell").as_array().size(), 1u);
  EXPECT_EQ(r.json().at("available"), true);
  // The notice keeps every field the service sent.
  EXPECT_EQ(r.json().at("notices").as_array()[1].at("source"), "NDC");

  // The summary holds the unseen count and a latest notice without its published_at.
  auto summary = server->get("/desktop/state").json().at("reading");
  EXPECT_EQ(summary, (json::object{{"unseen", 3},
                                   {"latest", json::object{{"id", 2},
                                                           {"title", "Circular 2"},
                                                           {"kind", "circular"},
                                                           {"source", "NDC"},
                                                           {"url", "https://example.test/2"}}}}));

  // Later feeds leave "new" to the clinic: a second refresh marks nothing.
  feed({notice(1, iso(days(30))), notice(2, iso(days(6))), notice(9, iso(days(40)))});
  r = server->post("/desktop/reading/refresh", json::object{}, owner);
  EXPECT_EQ(r.json().at("unseen"), 2);  // 2 and the new 9, however old

  // Marking: only ids in the feed count; {"all": true} takes every one.
  const auto seen = [&](const json::value& body) {
    return server->post("/desktop/reading/seen", body, owner);
  };
  // ids must be a list of integers: a boolean entry, a string, a fractional number and a missing
  // list are all refused.
  for (const auto& bad :
       {json::value(json::object{{"ids", json::array{true}}}),
        json::value(json::object{{"ids", "2"}}),
        json::value(json::object{{"ids", json::array{2.5}}}), json::value(json::object{})}) {
    SCOPED_TRACE(json::serialize(bad));
    auto refused = seen(bad);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.json(), (json::object{{"detail", "ids must be a list of notice numbers"}}));
  }
  // Ids missing from the current feed are ignored, and the stored seen list is not rewritten.
  const auto before = state::load().at("reading_seen");
  EXPECT_EQ(seen(json::object{{"ids", json::array{404, 405}}}).json().at("unseen"), 2);
  EXPECT_EQ(state::load().at("reading_seen"), before);
  EXPECT_EQ(seen(json::object{{"ids", json::array{2}}}).json().at("unseen"), 1);
  EXPECT_EQ(seen(json::object{{"all", true}}).json().at("unseen"), 0);
  // With nothing unseen, the summary's latest is null.
  EXPECT_EQ(server->get("/desktop/state").json().at("reading").at("latest"), nullptr);

  // Offline: the error is kept and the last feed stays.
  cloud.on("GET", "/pms/feed", {.status = 503, .body = R"({"detail":"Feed is resting"})"});
  r = server->post("/desktop/reading/refresh", json::object{}, owner);
  EXPECT_EQ(r.json().at("error"), "Feed is resting");
  EXPECT_EQ(r.json().at("notices").as_array().size(), 3u);
  EXPECT_EQ(server->get("/desktop/reading").status, 401);
}

// The seen list is capped at 400. With 401 notices all marked, id 1 is dropped and ids 2 to 401
// are kept, so notice 1 counts as unseen again.
TEST_F(Housekeeping, OnlyTheLatest400SeenNoticesAreKept) {
  connect();
  set_up();
  json::array notices;
  for (int i = 1; i <= 401; ++i) notices.push_back(notice(i, "2026-12-15T10:00:00Z"));
  feed(notices);
  // An existing seen list, even an empty one, means this is not a first run, so the age rule
  // cannot mark these notices seen.
  state::update({{"reading_seen", json::array{}}});  // not a first run
  server->post("/desktop/reading/refresh", json::object{}, owner);
  auto r = server->post("/desktop/reading/seen", json::object{{"all", true}}, owner);
  ASSERT_EQ(r.status, 200);
  const auto kept = state::load().at("reading_seen").as_array();
  ASSERT_EQ(kept.size(), 400u);
  EXPECT_EQ(kept.front(), 2);
  EXPECT_EQ(kept.back(), 401);
  EXPECT_EQ(r.json().at("unseen"), 1);  // the oldest is new again
}

// Without a cloud account, a refresh says so, and a worker turn, even long after start, calls no
// cloud route.
TEST_F(Housekeeping, WithoutTheCloudAccountARefreshSaysSoAndTheWorkerRests) {
  set_up();
  auto r = server->post("/desktop/reading/refresh", json::object{}, owner);
  EXPECT_EQ(r.json().at("error"), "This computer is not signed in to Vellumcrest");
  Worker worker(server->app().store());
  core::advance_mono(100000);
  worker.turn();
  EXPECT_TRUE(cloud.received("GET", "/pms/releases/latest").empty());
  EXPECT_TRUE(cloud.received("GET", "/pms/feed").empty());
  EXPECT_TRUE(cloud.received("POST", "/pms/backups").empty());
}

// Intervals traced from the calls: the release check runs at start and again only 21,601 seconds
// later, since a failure waits like a success. The feed first runs at 61 seconds. The backup turn
// at 121 seconds skips an unfinished setup, uploads 1,201 seconds after setup, and skips when
// nothing changed. A failing feed records its error while the release check and clinic routes keep
// working.
TEST_F(Housekeeping, TheWorkersChoresComeDueOnTheirIntervalsAndFailWithoutHarm) {
  connect();
  feed({notice(1, "2026-12-15T10:00:00Z")});
  cloud.on("GET", "/pms/releases/latest", {.status = 500});
  const auto calls = [&](const char* method, const char* path) {
    return cloud.received(method, path).size();
  };
  Worker worker(server->app().store());
  // At start: the release check only (and its failure is recorded).
  worker.turn();
  EXPECT_EQ(calls("GET", "/pms/releases/latest"), 1u);
  EXPECT_EQ(calls("GET", "/pms/feed"), 0u);
  // A cloud 500 with no body is recorded as that status's reason phrase.
  EXPECT_EQ(state::load().at("update_error"), "Internal Server Error");
  // A minute on: the feed.
  core::advance_mono(61);
  worker.turn();
  EXPECT_EQ(calls("GET", "/pms/feed"), 1u);
  EXPECT_EQ(calls("GET", "/pms/releases/latest"), 1u);  // a failure waits its interval
  // Two minutes on: the backup's turn, but setup is not complete.
  core::advance_mono(60);
  worker.turn();
  EXPECT_EQ(calls("POST", "/pms/backups"), 0u);
  set_up();
  core::advance_mono(1201);
  worker.turn();
  EXPECT_EQ(calls("POST", "/pms/backups"), 1u);
  // Nothing changed: the next backup turn uploads nothing.
  core::advance_mono(1201);
  worker.turn();
  EXPECT_EQ(calls("POST", "/pms/backups"), 1u);
  EXPECT_EQ(calls("GET", "/pms/feed"), 1u);
  // Six hours on: the release check again, the feed too; a failing chore
  // stops neither the others nor the clinic.
  cloud.on("GET", "/pms/feed", {.status = 502});
  core::advance_mono(21601);
  worker.turn();
  EXPECT_EQ(calls("GET", "/pms/releases/latest"), 2u);
  EXPECT_EQ(calls("GET", "/pms/feed"), 2u);
  EXPECT_EQ(state::load().at("reading_error"), "Bad Gateway");
  EXPECT_EQ(server->get("/patients", owner).status, 200);

  // The thread ends promptly when asked.
  worker.start();
  const auto t = std::chrono::steady_clock::now();
  worker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vc::desktop
