/*
 * Tests the desktop state store, a JSON object kept in desktop.json under the configured data
 * directory. load reads the whole object, get reads one key with a fallback, update merges keys
 * and returns the merged result, and lock is held across a read-modify-write. The fixture points
 * data_dir at a fresh temporary directory for each test and reinstalls the previous settings
 * afterwards, so no test touches a real state file.
 */
#include "app/desktop/state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/settings.h"
#include "tests/support/test_server.h"

namespace vc::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class StateFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Captured when the fixture object is built, before SetUp installs the test settings, so
  // TearDown can put back exactly what was installed before.
  core::SettingsPtr saved = core::settings();
  void SetUp() override {
    auto s = *saved;
    s.data_dir = dir.path().string();
    core::install_settings(s);
  }
  void TearDown() override { core::install_settings(*saved); }
  // Reads the file as raw text so a test can check its exact formatting, not only its parsed
  // content.
  std::string file_text() {
    std::ifstream in(dir.path() / "desktop.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(StateFile, NullRemovesAKeyAndOtherKeysKeepTheirValues) {
  EXPECT_TRUE(state::load().empty());
  EXPECT_EQ(state::get("device_token", "none"), json::value("none"));
  state::update({{"device_token", "abc"}, {"backup_at", 17}});
  // A null value deletes device_token instead of storing null. backup_at from the earlier update
  // survives and update_error is added, and the returned object is the whole state after the
  // merge.
  auto after = state::update({{"device_token", nullptr}, {"update_error", "offline"}});
  EXPECT_EQ(after, (json::object{{"backup_at", 17}, {"update_error", "offline"}}));
  EXPECT_EQ(state::get("device_token", "none"), json::value("none"));
  EXPECT_EQ(state::get("backup_at"), json::value(17));
  // Written with an indent of one space, and no temporary file left behind.
  EXPECT_EQ(file_text(), "{\n \"backup_at\": 17,\n \"update_error\": \"offline\"\n}");
  EXPECT_FALSE(fs::exists(dir.path() / "desktop.json.tmp"));
}

TEST_F(StateFile, AMissingOrCorruptFileReadsAsEmptyAndTheNextUpdateReplacesIt) {
  state::update({{"lan", json::object{{"enabled", true}}}});
  fs::remove(dir.path() / "desktop.json");
  EXPECT_TRUE(state::load().empty());

  // Each input is unreadable in a different way: a truncated object, valid JSON that is not an
  // object, an empty file, and bytes that are not valid text. All must read as an empty state
  // rather than throw.
  for (const char* bad : {"{\"device_token\": \"x\"", "[1, 2]", "", "\xff\xfe"}) {
    SCOPED_TRACE(bad);
    std::ofstream(dir.path() / "desktop.json", std::ios::trunc) << bad;
    EXPECT_TRUE(state::load().empty());
  }
  // The update starts from empty on top of the corrupt file, so the broken content is replaced
  // rather than merged.
  EXPECT_EQ(state::update({{"reading_seen", json::array{1, 2}}}),
            (json::object{{"reading_seen", json::array{1, 2}}}));
  EXPECT_EQ(json::parse(file_text()), (json::object{{"reading_seen", json::array{1, 2}}}));
}

TEST_F(StateFile, AFailedWriteLeavesTheOldFileInPlace) {
  state::update({{"device_token", "kept"}});
  // A folder where the temporary file must go makes the write fail.
  fs::create_directory(dir.path() / "desktop.json.tmp");
  EXPECT_THROW(state::update({{"device_token", "lost"}}), std::exception);
  fs::remove(dir.path() / "desktop.json.tmp");
  EXPECT_EQ(state::get("device_token"), json::value("kept"));
}

// Threads updating different keys, and threads changing one device each in
// the shared `lan` object under the lock, lose none of each other's changes.
TEST_F(StateFile, RacingUpdatesLoseNothing) {
  constexpr int ROUNDS = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < ROUNDS; ++i)
        state::update({{t == 0 ? "backup_checked_at" : "update_checked_at", i}});
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < ROUNDS; ++i) {
        // The lock spans get and update, so two threads cannot read the same device list and each
        // write back only their own push, which would lose one device.
        auto held = state::lock();
        auto lan = state::get("lan", json::object{{"enabled", false}, {"devices", json::array{}}});
        auto& devices = lan.as_object()["devices"].as_array();
        devices.push_back(json::object{{"name", "PC-" + std::to_string(t)}, {"n", i}});
        state::update({{"lan", lan}});
      }
    });
  for (auto& th : threads) th.join();

  const auto all = state::load();
  // Each writer's last value is ROUNDS - 1, which is 39, because one thread's updates are applied
  // in order.
  EXPECT_EQ(all.at("backup_checked_at"), json::value(ROUNDS - 1));
  EXPECT_EQ(all.at("update_checked_at"), json::value(ROUNDS - 1));
  std::map<std::string, int> per_pc;
  for (const auto& d : all.at("lan").at("devices").as_array())
    ++per_pc[std::string(d.at("name").as_string())];
  EXPECT_EQ(per_pc["PC-0"], ROUNDS);
  EXPECT_EQ(per_pc["PC-1"], ROUNDS);
}

}  // namespace
}  // namespace vc::desktop
