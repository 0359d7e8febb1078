// Saving the rate list through the editor, and what a restart does with the
// version files: recreate the missing, repair the damaged, never crash.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/clock.h"
#include "app/money/rate_list.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::money {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// A data folder and database that outlive one server, as on a clinic PC.
class RateListRestart : public ::testing::Test {
 protected:
  // The folder keeps the database and data directory across servers created within one test, so a
  // restart sees what the previous server left.
  vc::test::TempDir pc;
  // The test clock is process-wide, so it is reset here to keep a fixed time from leaking into
  // other tests.
  ~RateListRestart() override { core::set_test_now(std::nullopt); }

  // Each call builds a fresh server on the same database and data folder, with the setting naming
  // "default" as the current version.
  std::unique_ptr<vc::test::TestServer> start() {
    return std::make_unique<vc::test::TestServer>([this](core::Settings& s, AppOptions&) {
      s.database_url = vc::test::database_url(pc.path());
      s.data_dir = (pc.path() / "data").string();
      s.rate_list_version = "default";
    });
  }
  // Version files live at data/ratelists/ratelist_<version>.json under the folder.
  fs::path file_of(const std::string& version) {
    return pc.path() / "data" / "ratelists" / ("ratelist_" + version + ".json");
  }
  // One coded row and one row without a code, which on save receives CUS001.
  static json::array rows() {
    return {json::object{{"code", "VC001"}, {"label", "Check-up"}, {"price", 400}},
            json::object{{"label", "Mouth guard"}, {"price", 1800}}};
  }
};

TEST_F(RateListRestart, ASavedVersionIsCurrentAndSurvivesARestartOnANewPc) {
  // The clock is frozen, so both saves below fall in the same second and the second version name
  // gets a -2 suffix.
  core::set_test_now(core::make_datetime(core::Date{std::chrono::year(2026) / 8 / 14}, 10, 0, 12));
  std::string version;
  {
    auto server = start();
    auto owner = vc::test::make_staff(*server, "owner");
    auto desk = vc::test::make_staff(*server, "front_desk");
    // The desk user is refused with 403, while the owner's identical save succeeds.
    EXPECT_EQ(
        server
            ->request(
                "PUT", "/desktop/ratelist", json::serialize(json::object{{"items", rows()}}),
                {{"Authorization", "Bearer " + desk.token}, {"Content-Type", "application/json"}})
            .status,
        403);
    auto r = server->request(
        "PUT", "/desktop/ratelist", json::serialize(json::object{{"items", rows()}}),
        {{"Authorization", "Bearer " + owner.token}, {"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    version = r.json().at("version").as_string();
    EXPECT_EQ(r.json().at("items").as_array()[1].at("code"), "CUS001");
    EXPECT_TRUE(fs::exists(file_of(version)));

    // Saved twice in the same second: a second, suffixed version.
    r = server->request(
        "PUT", "/desktop/ratelist", json::serialize(json::object{{"items", rows()}}),
        {{"Authorization", "Bearer " + owner.token}, {"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("version"), json::value(version + "-2"));

    // The latest save becomes current at once: its first price is 400, and a quotation for CUS001
    // is priced 1800 under version-2.
    r = server->get("/rate-list", desk.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("version"), json::value(version + "-2"));
    EXPECT_EQ(r.json().at("items").as_array()[0].at("price"), 400);
    auto q = server->post("/patients", json::object{{"name", "Asha Rao"}, {"phone", "9876543210"}},
                          desk.auth());
    r = server->post("/quotations",
                     json::object{{"patient_id", q.json().at("id")},
                                  {"items", json::array{json::object{{"rate_code", "CUS001"}}}}},
                     desk.auth());
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json().at("rate_list_version"), json::value(version + "-2"));
    EXPECT_EQ(r.json().at("total"), 1800);

    // An empty save is refused and changes nothing.
    r = server->request(
        "PUT", "/desktop/ratelist",
        json::serialize(json::object{{"items", json::array{json::object{{"label", ""}}}}}),
        {{"Authorization", "Bearer " + owner.token}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json().at("detail"), "The rate list needs at least one procedure");
  }
  // A new PC: the database came over, the files did not.
  fs::remove_all(pc.path() / "data" / "ratelists");
  core::update_settings([](core::Settings& s) { s.rate_list_version = "default"; });
  auto server = start();
  EXPECT_TRUE(fs::exists(file_of(version)));
  EXPECT_TRUE(fs::exists(file_of(version + "-2")));
  auto desk = vc::test::make_staff(*server, "front_desk");
  auto r = server->get("/rate-list", desk.auth());
  EXPECT_EQ(r.json().at("version"), json::value(version + "-2"));
  EXPECT_EQ(r.json().at("items").as_array()[1].at("label"), "Mouth guard");
}

TEST_F(RateListRestart, ADamagedFileIsRepairedAtStartAndSurvivedMeanwhile) {
  std::string version;
  {
    auto server = start();
    auto owner = vc::test::make_staff(*server, "owner");
    auto r = server->request(
        "PUT", "/desktop/ratelist", json::serialize(json::object{{"items", rows()}}),
        {{"Authorization", "Bearer " + owner.token}, {"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    version = r.json().at("version").as_string();

    // Damaged while serving: requests go on from the shipped list, with a warning.
    std::ofstream(file_of(version), std::ios::trunc)
        << "{\"version\": \"" << version << "\", \"items\": [{\"code\": 1}]}";
    clear_cache();
    r = server->get("/rate-list", owner.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("version"), "default");
    EXPECT_TRUE(server->logs().contains("is damaged (item 1 has no code); using version default"));
  }
  // Unreadable text this time. Starting up logs the damage and restores the file, after which the
  // saved version answers again with its 400 price.
  std::ofstream(file_of(version), std::ios::trunc) << "not json at all";
  auto server = start();
  EXPECT_TRUE(server->logs().contains("is damaged"));
  auto owner = vc::test::make_staff(*server, "owner");
  auto r = server->get("/rate-list", owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("version"), json::value(version));
  EXPECT_EQ(r.json().at("items").as_array()[0].at("price"), 400);
}

}  // namespace
}  // namespace vc::money
