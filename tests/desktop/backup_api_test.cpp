// Backups to the cloud account and the restore drill, against the real server
// and the fake cloud service.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "app/core/clock.h"
#include "app/core/gzip.h"
#include "app/core/settings.h"
#include "app/desktop/backup.h"
#include "app/desktop/cloud.h"
#include "app/desktop/state_file.h"
#include "app/desktop/version.h"
#include "app/money/bill_documents.h"
#include "tests/support/desktop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/test_server.h"

namespace vc::desktop {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::HeaderList;

// Reads the file as raw bytes. A missing file gives an empty string, because the failed stream
// yields no characters.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs one statement on a database file of its own and answers the first column.
std::int64_t scalar(const fs::path& file, const std::string& sql) {
  // The file is opened without SQLITE_OPEN_CREATE, so a missing file fails the expectation instead
  // of leaving a new empty database behind.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // The result stays -1 when the statement does not prepare or returns no row, and a test failure
  // is recorded alongside it.
  std::int64_t out = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_int64(st, 0);
  else
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  // Finalize and close run on every path; sqlite3_finalize is a harmless no-op when preparation
  // failed and st is still null.
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

// A small SQLite file built by hand (a foreign or damaged database).
std::string sqlite_file(const fs::path& dir, const std::string& name,
                        const std::vector<std::string>& statements) {
  const auto path = dir / name;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  for (const auto& sql : statements)
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
  // The database is read back into memory and its file deleted, so the caller gets bytes to serve
  // as a backup and the test folder holds no extra file.
  auto bytes = read_file(path);
  fs::remove(path);
  return bytes;
}

// Each test gets a fresh server set up as the desktop edition and wired to its own fake cloud.
// database is the SQLite file the backup module reports, and owner is the bearer token from clinic
// setup.
class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::on_postgres()) GTEST_SKIP() << "the desktop edition runs on SQLite only";
    server = std::make_unique<test::TestServer>([this](core::Settings& s, AppOptions&) {
      s.env = "desktop";
      s.desktop = true;
      s.public_links_enabled = false;
      // The server's cloud address points at this fixture's fake, so every upload and download in
      // these tests is recorded by it.
      s.cloud_url = cloud.url();
    });
    // The optional is dereferenced unchecked, so the desktop configuration must give a SQLite file
    // path here.
    database = *backup::database_path();
  }
  // The pinned clock is cleared after each test so later tests see real time again.
  void TearDown() override { core::set_test_now(std::nullopt); }

  test::FakeCloud cloud;
  std::unique_ptr<test::TestServer> server;
  fs::path database;
  // Empty until set_up runs; before that, auth() sends a bare "Bearer " prefix.
  std::string owner;

  // Connects this PC to the cloud account, sets the clinic up and signs the owner in.
  void connect_and_set_up() {
    connect();
    set_up();
  }
  void connect() {
    // Links this device to the fake cloud account. Later uploads carry the device token the fake
    // issues, which the tests expect as "Device dev-token-1".
    ASSERT_EQ(server
                  ->post("/desktop/account/login",
                         json::object{{"email", "owner@cloud.test"}, {"password", "cloud-pw"}})
                  .status,
              200);
  }
  // Stores the owner's token that auth() sends with every clinic request.
  void set_up() { owner = test::set_up_desktop_clinic(*server, "x@y.z", "owner@cloud.test"); }
  HeaderList auth() const { return {{"Authorization", "Bearer " + owner}}; }

  test::HttpResult add_patient(const std::string& name, int n) {
    // Each n gives a different phone number; for example, n = 1 gives "9876510001".
    return server->post(
        "/patients", json::object{{"name", name}, {"phone", "98765" + std::to_string(10000 + n)}},
        auth());
  }
  std::vector<std::string> patient_names() {
    auto r = server->get("/patients?limit=200", auth());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    const auto page = r.json();
    for (const auto& p : page.at("items").as_array()) names.emplace_back(p.at("name").as_string());
    // Names are sorted so comparisons do not depend on the order the server lists them in.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Forces an upload through the HTTP route and returns the id the fake gave its newest stored
  // backup, or an empty string if it holds none.
  std::string backup_now() {
    auto r = server->post("/desktop/backup/now", json::object{}, auth());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("error"), "") << r.body;
    const auto all = cloud.backups();
    return all.empty() ? "" : all.back().id;
  }
  test::HttpResult restore(const std::string& id) {
    return server->post("/desktop/restore", json::object{{"backup_id", id}}, auth());
  }
  // Collects files in the database folder whose names contain ".restore-". Tests expect none after
  // any restore, whether it succeeds or is refused.
  std::vector<std::string> stray_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(database.parent_path()))
      if (e.path().filename().string().find(".restore-") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(Backups, AnUploadCarriesTheGzipItsChecksumAndCountsAndHappensOnlyWhenTheDataChanged) {
  connect_and_set_up();
  ASSERT_EQ(add_patient("Asha Rao", 1).status, 201);
  ASSERT_EQ(add_patient("Ravi Kumar", 2).status, 201);

  // Pinned near now, so the owner's sign-in stays valid.
  const auto t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // floor drops the sub-second part, so the expected millisecond timestamps are exact; for
  // example, 12 s becomes 12000 ms.
  const std::int64_t ms0 = t0.time_since_epoch().count() * 1000;
  core::set_test_now(t0);
  // Nothing has been uploaded yet, so this first run sends exactly one backup to the fake.
  auto first = backup::run();
  ASSERT_EQ(cloud.backups().size(), 1u);
  const auto sent = cloud.backups()[0];
  EXPECT_EQ(sent.filename, "clinic.db.gz");
  // This checksum covers the gzip bytes as sent, while the state file's content hash below covers
  // the uncompressed database.
  EXPECT_EQ(sent.fields.at("sha256"), money::sha256_hex(sent.bytes));
  EXPECT_EQ(
      json::parse(sent.fields.at("stats")),
      (json::object{{"patients", 2}, {"appointments", 0}, {"bills", 0}, {"prescriptions", 0}}));
  EXPECT_EQ(sent.fields.at("app_version"), APP_VERSION);
  const auto upload = cloud.received("POST", "/pms/backups");
  ASSERT_EQ(upload.size(), 1u);
  // Uploads authenticate with the device token from connect(), not the owner's bearer token.
  EXPECT_EQ(upload[0].header("authorization"), "Device dev-token-1");
  // The upload is a whole database that passes the restore's own check.
  const auto raw = core::gunzip(sent.bytes);
  ASSERT_TRUE(raw);
  const auto copy = server->dir() / "uploaded.db";
  // Writes the decompressed upload to disk so the restore's health check and plain SQL can read it
  // as a database.
  std::ofstream(copy, std::ios::binary) << *raw;
  EXPECT_NO_THROW(backup::check_healthy(copy));
  EXPECT_EQ(scalar(copy, "SELECT count(*) FROM patients"), 2);

  // last_at and checked_at are equal because this run both checked and uploaded at the pinned
  // time.
  EXPECT_EQ(first.at("last_at"), ms0);
  EXPECT_EQ(first.at("checked_at"), ms0);
  EXPECT_EQ(first.at("error"), "");
  auto st = state::load();
  EXPECT_EQ(st.at("backup_id"), "BK-1");
  // The stored hash of the raw database is what lets a later run see that nothing changed.
  EXPECT_EQ(st.at("backup_content_hash"), json::value(money::sha256_hex(*raw)));

  // Nothing changed: only the check time moves.
  core::set_test_now(t0 + std::chrono::seconds(600));
  // Ten minutes later with the same data, the hash matches, so there is no upload. last_at stays
  // put and checked_at advances by 600,000 ms.
  auto second = backup::run();
  EXPECT_EQ(cloud.backups().size(), 1u);
  EXPECT_EQ(second.at("last_at"), ms0);
  EXPECT_EQ(second.at("checked_at"), ms0 + 600'000);
  // The same snapshot always gives the same gzip bytes.
  EXPECT_EQ(core::gzip(*raw), sent.bytes);

  // Forced from the console: uploads although nothing changed.
  backup_now();
  EXPECT_EQ(cloud.backups().size(), 2u);
  // A change is uploaded by the next ordinary run.
  ASSERT_EQ(add_patient("Sunita Devi", 3).status, 201);
  backup::run();
  ASSERT_EQ(cloud.backups().size(), 3u);
  EXPECT_EQ(json::parse(cloud.backups()[2].fields.at("stats")).at("patients"), 3);

  // The state route is called without auth, and its backup block must equal backup::status(),
  // including the latest counts.
  auto state = server->get("/desktop/state").json();
  EXPECT_EQ(state.at("backup"), json::value(backup::status()));
  EXPECT_EQ(state.at("backup").at("stats").at("patients"), 3);
}

TEST_F(Backups, FailuresAreKeptInTheStateFileAndTheNextRunTriesAgain) {
  connect_and_set_up();
  backup_now();
  // The state after a good upload; each failure below must leave its hash and time untouched.
  const auto good = state::load();

  // The new patient makes the data differ from the last upload, so every run below really attempts
  // one.
  ASSERT_EQ(add_patient("Asha Rao", 1).status, 201);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the service refuses",
       [&] {
         // The detail text from the service's 507 reply becomes the stored error word for word.
         cloud.on("POST", "/pms/backups",
                  {.status = 507, .body = R"({"detail":"Your backup space is full"})"});
       },
       "Your backup space is full"},
      {"no connection",
       [&] {
         // Points the cloud at a local address where the connection fails, which gives the
         // client's unreachable message.
         core::update_settings([](core::Settings& s) { s.cloud_url = "http://127.0.0.1:9"; });
       },
       ::vc::desktop::cloud::UNREACHABLE},
      {"not SQLite",
       [&] {
         // Switches the configured database to a non-SQLite URL; the error is the module's message
         // after the "Backup failed: " prefix.
         core::update_settings([](core::Settings& s) { s.database_url = "postgresql://x@y/z"; });
       },
       std::string("Backup failed: ") + backup::NEEDS_SQLITE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are copied before arranging so each case can be undone; without this, later cases
    // would inherit the broken URL.
    const auto settings = *core::settings();
    c.arrange();
    const auto st = backup::run();
    EXPECT_EQ(st.at("error"), json::value(c.error));
    const auto now = state::load();
    EXPECT_EQ(now.at("backup_error"), json::value(c.error));
    // The last good upload stays, so the next attempt retries the same change.
    EXPECT_EQ(now.at("backup_content_hash"), good.at("backup_content_hash"));
    EXPECT_EQ(now.at("backup_at"), good.at("backup_at"));
    // Putting the settings back and removing the 507 override lets the next case start from a
    // working setup.
    core::update_settings([&](core::Settings& s) { s = settings; });
    cloud.off("POST", "/pms/backups");
  }
}

TEST_F(Backups, WithoutACloudAccountNothingIsTriedOrRecorded) {
  state::update({{"backup_error", "an old failure"}});
  const auto before = state::load();
  // Even a forced run does nothing without a linked account: the earlier error is reported back
  // and the state stays equal to before.
  const auto st = backup::run(true);
  EXPECT_EQ(st.at("error"), "an old failure");
  EXPECT_EQ(state::load(), before);
  EXPECT_TRUE(cloud.received("POST", "/pms/backups").empty());

  // Restore needs the account; an empty choice is refused before anything.
  ASSERT_EQ(server->post("/desktop/restore", json::object{{"backup_id", "BK-1"}}).status, 409);
  EXPECT_EQ(server->post("/desktop/restore", json::object{{"backup_id", "BK-1"}}).json(),
            (json::object{{"detail", "Sign in with your Vellumcrest account first"}}));
}

TEST_F(Backups, TheRestoreDrillBringsTheFirstDataBackAndKeepsTheReplacedDatabase) {
  connect_and_set_up();
  ASSERT_EQ(add_patient("Asha Rao", 1).status, 201);
  // The backup holds only the first patient; the second is added afterwards, so a restore must
  // remove it.
  const auto id = backup_now();
  ASSERT_EQ(add_patient("Ravi Kumar", 2).status, 201);
  ASSERT_EQ(patient_names(), (std::vector<std::string>{"Asha Rao", "Ravi Kumar"}));

  auto list = server->get("/desktop/backups", auth());
  ASSERT_EQ(list.status, 200) << list.body;
  // The only backup in the account is the one just made.
  EXPECT_EQ(list.json().at("backups").as_array()[0].at("id"), json::value(id));

  // The fake now answers downloads with a redirect to a separate file address, which tests the
  // credential-free follow checked below.
  cloud.redirect_downloads(true);
  auto r = restore(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("ok"), true);
  // setup_complete is read from the restored database, which had finished setup.
  EXPECT_EQ(r.json().at("setup_complete"), true);
  // The same sign-in still works: the staff came back with the database.
  EXPECT_EQ(patient_names(), (std::vector<std::string>{"Asha Rao"}));

  // The replaced database is kept beside it, whole, under the date and time.
  const auto kept = database.parent_path() / std::string(r.json().at("kept").as_string());
  EXPECT_TRUE(fs::exists(kept));
  const auto name = kept.filename().string();
  const auto stem = database.filename().string() + ".before-restore-";
  // rfind at position 0 tests for a prefix, so the name must start with the database file name
  // followed by ".before-restore-".
  ASSERT_EQ(name.rfind(stem, 0), 0u) << name;
  // The rest of the name must be exactly eight digits, a dash and six digits.
  EXPECT_TRUE(std::regex_match(name.substr(stem.size()), std::regex(R"(\d{8}-\d{6})"))) << name;
  // The kept copy still has both patients, so it is the database as it stood just before the swap.
  EXPECT_EQ(scalar(kept, "SELECT count(*) FROM patients"), 2);
  EXPECT_TRUE(stray_files().empty());

  // The download left the service's address without the device credential.
  const auto file = cloud.received("GET", "/files/" + id);
  ASSERT_EQ(file.size(), 1u);
  // The file address sees neither the device token nor a user agent; only the service's own
  // download route receives the token.
  EXPECT_FALSE(file[0].header("authorization"));
  EXPECT_FALSE(file[0].header("user-agent"));
  EXPECT_EQ(cloud.received("GET", "/pms/backups/" + id + "/download")[0].header("authorization"),
            "Device dev-token-1");

  const auto st = state::load();
  EXPECT_EQ(st.at("restored_from"), json::value(id));
  // Restored content counts as backed up: the next scheduled run uploads nothing.
  const auto uploads = cloud.backups().size();
  backup::run();
  EXPECT_EQ(cloud.backups().size(), uploads);
  // And the clinic writes to the restored file as usual.
  ASSERT_EQ(add_patient("Sunita Devi", 3).status, 201);
  EXPECT_EQ(patient_names(), (std::vector<std::string>{"Asha Rao", "Sunita Devi"}));
}

TEST_F(Backups, ARestoreOfADatabaseNeverSetUpClosesTheClinicAgain) {
  connect();
  // This installation before setup, less a table added in a later version.
  backup::run(true);
  const auto fresh = server->dir() / "fresh.db";
  std::ofstream(fresh, std::ios::binary) << *core::gunzip(cloud.backups().back().bytes);
  // scalar records a failure if the table is absent, which confirms the current schema has it
  // before it is dropped.
  scalar(fresh, "SELECT count(*) FROM lab_settlements");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(fresh.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE lab_settlements", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Registers the altered file as a new backup in the fake and keeps its id.
  const auto id = cloud.add_backup(core::gzip(read_file(fresh)));

  set_up();
  ASSERT_EQ(server->get("/patients", auth()).status, 200);
  auto r = restore(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("setup_complete"), false);
  // After the restore, clinic routes answer setup_required again, even though the owner's token is
  // unchanged.
  EXPECT_EQ(server->get("/patients", auth()).json(), (json::object{{"detail", "setup_required"}}));
  EXPECT_EQ(server->get("/desktop/state").json().at("setup_complete"), false);
  // The table dropped from the backup is present in the live database, so the restored older file
  // has gained the current tables.
  EXPECT_EQ(scalar(database, "SELECT count(*) FROM sqlite_master WHERE name = 'lab_settlements'"),
            1);
}

TEST_F(Backups, ABadDownloadIsRefusedAndTouchesNothing) {
  connect_and_set_up();
  ASSERT_EQ(add_patient("Asha Rao", 1).status, 201);
  const auto id = backup_now();
  const auto good = cloud.backups().back().bytes;
  const auto raw = *core::gunzip(good);

  std::string tampered = good;
  // Flipping bits in one middle byte corrupts the gzip stream while its length stays the same.
  tampered[tampered.size() / 2] ^= 0x55;
  std::string damaged_db = raw;
  // Scribble over the middle pages: the header stays, the b-trees break.
  for (std::size_t i = 4096 + 100; i < damaged_db.size() - 100 && i < 4096 * 6; i += 7)
    damaged_db[i] = static_cast<char>(i * 31);
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i)
    many.push_back("INSERT INTO notes VALUES (" + std::to_string(i) + ", '" +
                   std::string(200, 'x') + "')");
  many.insert(many.begin(), "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  // A valid SQLite database with one notes table of 300 rows of 200 characters: readable, spread
  // over many pages, but without any of the clinic's tables.
  const auto foreign_db = sqlite_file(server->dir(), "foreign.db", many);

  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string detail;
  };
  // DAMAGED covers input that fails to decompress or fails the check; FOREIGN covers readable
  // input that is not the clinic's database. Every case answers 422.
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2), 422, backup::DAMAGED},
      {"tampered", tampered, 422, backup::DAMAGED},
      {"not gzip", raw, 422, backup::DAMAGED},
      {"not SQLite", core::gzip("just some text, not a database at all"), 422, backup::FOREIGN},
      {"integrity check fails", core::gzip(damaged_db), 422, backup::DAMAGED},
      {"another program's database", core::gzip(foreign_db), 422, backup::FOREIGN},
  };
  // Added after the backup so that a successful restore would visibly drop it; every refused case
  // must keep it.
  ASSERT_EQ(add_patient("Ravi Kumar", 2).status, 201);
  const auto db_before = read_file(database);
  const auto state_before = read_file(state::path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same backup id serves each case's bytes in turn.
    cloud.set_backup_bytes(id, c.bytes);
    auto r = restore(id);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json(), (json::object{{"detail", c.detail}}));
    // A refusal leaves the database and state files byte-identical, no temporary files, and both
    // patients readable.
    EXPECT_EQ(read_file(database), db_before);
    EXPECT_EQ(read_file(state::path()), state_before);
    EXPECT_TRUE(stray_files().empty());
    EXPECT_EQ(patient_names(), (std::vector<std::string>{"Asha Rao", "Ravi Kumar"}));
  }
  // No refused case left a "before-restore" copy behind.
  for (const auto& e : fs::directory_iterator(database.parent_path()))
    EXPECT_EQ(e.path().filename().string().find("before-restore"), std::string::npos);

  // Refusals before any download, and the service's own failures.
  EXPECT_EQ(restore("  ").json(), (json::object{{"detail", "Choose a backup"}}));
  auto missing = restore("BK-404");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (json::object{{"detail", "Could not download that backup"}}));
  // An id never reaches the service as more than one path segment.
  restore("../../auth/login");
  // The id is percent-encoded as one segment, so the fake logs this exact path rather than a
  // resolved one.
  EXPECT_EQ(cloud.received("GET", "/pms/backups/..%2F..%2Fauth%2Flogin/download").size(), 1u);
  // With the cloud unreachable, the restore answers 502 with the unreachable message and still
  // leaves the database untouched.
  core::update_settings([](core::Settings& s) { s.cloud_url = "http://127.0.0.1:9"; });
  auto offline = restore(id);
  EXPECT_EQ(offline.status, 502);
  EXPECT_EQ(offline.json(), (json::object{{"detail", ::vc::desktop::cloud::UNREACHABLE}}));
  EXPECT_EQ(read_file(database), db_before);
}

TEST_F(Backups, ABackupTakenWhileTheClinicWritesIsConsistent) {
  connect_and_set_up();
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; !stop && i < 400; ++i)
        if (add_patient("Patient " + std::to_string(w) + "-" + std::to_string(i), w * 1000 + i)
                .status == 201)
          ++made;
    });
  // Four forced uploads run while the writers continue; each must be a consistent snapshot.
  for (int i = 0; i < 4; ++i) backup::run(true);
  stop = true;
  for (auto& t : writers) t.join();
  // At least one write succeeded, so the snapshots had rows being written to capture.
  ASSERT_GT(made.load(), 0);

  const auto uploads = cloud.backups();
  ASSERT_EQ(uploads.size(), 4u);
  for (const auto& b : uploads) {
    SCOPED_TRACE(b.id);
    const auto copy = server->dir() / (b.id + ".db");
    std::ofstream(copy, std::ios::binary) << *core::gunzip(b.bytes);
    EXPECT_NO_THROW(backup::check_healthy(copy));
    // Each patient and its audit row are written in one unit: a snapshot has
    // both or neither.
    const auto patients = scalar(copy, "SELECT count(*) FROM patients");
    // A snapshot taken midway through a patient's write would show a mismatch between these two
    // counts.
    EXPECT_EQ(patients,
              scalar(copy, "SELECT count(*) FROM audit_log WHERE action = 'patient.create'"));
    // The stats sent with each upload must match the snapshot's own patient count.
    EXPECT_EQ(json::parse(b.fields.at("stats")).at("patients"), patients);
  }
}

TEST_F(Backups, WritesDuringARestoreLandInOneFileOrTheOtherAndNoneIsLost) {
  connect_and_set_up();
  ASSERT_EQ(add_patient("Asha Rao", 1).status, 201);
  const auto id = backup_now();

  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<std::string> created;
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      // While the swap happens, a write may be answered 201 or 503; any other status fails the
      // test.
      for (int i = 0; !stop && i < 300; ++i) {
        auto r = add_patient("Writer " + std::to_string(w) + "-" + std::to_string(i),
                             100 + w * 1000 + i);
        if (r.status == 201) {
          std::lock_guard lock(m);
          created.emplace_back(r.json().at("id").as_string());
        } else {
          EXPECT_EQ(r.status, 503) << r.body;
          ++refused;
        }
      }
    });
  // The pauses let writes run both before and after the restore, so some land on each side of the
  // swap.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto r = restore(id);
  ASSERT_EQ(r.status, 200) << r.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  stop = true;
  for (auto& t : writers) t.join();

  // Every write that was answered 201 is in the kept copy (before the swap)
  // or in the restored database (after it); none went into a file in between.
  const auto kept = database.parent_path() / std::string(r.json().at("kept").as_string());
  std::size_t found = 0;
  for (const auto& pid : created) {
    const auto q = "SELECT count(*) FROM patients WHERE id = '" + pid + "'";
    // The matches in both files are summed and must equal the number of answered writes, so a
    // write found in neither file, or in both, changes the total.
    found += static_cast<std::size_t>(scalar(kept, q) + scalar(database, q));
  }
  EXPECT_EQ(found, created.size());
}

}  // namespace
}  // namespace vc::desktop
