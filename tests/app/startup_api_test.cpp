/*
 * Checks how App::startup refuses, warns or goes on. A prod configuration with placeholder secrets
 * fails with one StartupError that lists every problem and ends with a runbook pointer, before any
 * table exists. The unreachable-database message picks its hint from the driver's error text and
 * never shows the password, and a SQLite path that cannot be opened fails with the driver's text.
 * An existing table missing columns gives one SCHEMA DRIFT warning with ready ALTER statements, or
 * a notice that search will scan, while /health still answers. Settings must be installed before
 * the App is built and started.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/core/settings.h"
#include "app/core/table.h"
#include "tests/support/test_server.h"

namespace vc {
namespace {

TEST(Startup, ProductionRefusalListsEveryProblemThenTheRunbook) {
  test::TempDir dir;
  auto s = test::test_settings(dir.path());
  // Switching env to "prod" turns the placeholder checks into a refusal; "secret" is the kind of
  // JWT value reported as a placeholder.
  s.env = "prod";
  s.jwt_secret = "secret";
  // startup() reads the installed settings, so they must be in place before it is called.
  core::install_settings(s);
  App app;
  try {
    app.startup();
    // Reached only if startup() returned instead of throwing.
    FAIL() << "start-up went ahead in prod with placeholders";
  } catch (const StartupError& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("Refusing to start — unsafe production configuration:\n  - "))
        << text;
    EXPECT_NE(text.find("\n  - JWT_SECRET is still a placeholder — every session token is "
                        "forgeable.\n"),
              std::string::npos);
    // The database line depends on the backend under test: Postgres without sslmode, or SQLite at
    // all.
    EXPECT_NE(text.find(test::on_postgres() ? "\n  - DATABASE_URL has no sslmode"
                                            : "\n  - DATABASE_URL is SQLite."),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\nSee the go-live runbook in README.md.")) << text;
  }
  // Nothing was created: the refusal comes before the database is touched.
  auto store = db::Store::open(s.database_url);
  db::Unit u(*store, db::Mode::Read);
  EXPECT_FALSE(db::table_exists(u, "users"));
}

TEST(Startup, UnreachableDatabaseHintsAreChosenFromTheDriverText) {
  const std::string url = "postgresql://clinic_admin:pw@db.example.net:5432/vellumcrest_clinic";
  // Each case pairs a driver error with the hint line it must select. The last case matches no
  // known phrase and falls back to echoing the driver text.
  struct Case {
    std::string driver_error;
    std::string expected_line;
  } cases[] = {
      {"could not translate host name \"db.example.net\" to address",
       "    The server 'db.example.net' does not resolve in DNS - that name does not exist.\n"},
      {"FATAL: password authentication failed for user",
       "    The server answered but rejected user 'clinic_admin'. The host and the\n"
       "    firewall are fine; the credentials are not.\n"},
      {"no pg_hba.conf entry for host",
       "    The server exists but refused the connection - almost always the\n"
       "    Azure firewall. Add your current IP under Networking on the\n"
       "    Postgres server, or enable 'Allow public access from Azure services'.\n"},
      {"FATAL: database \"vellumcrest_clinic\" does not exist",
       "    The server and credentials are fine, but the database itself is\n"
       "    missing. Connect to the server and run:\n"
       "        CREATE DATABASE vellumcrest_clinic;\n"},
      {"disk I/O error", "    Could not connect. The driver said:\n    disk I/O error\n"},
  };
  // unreachable_database() is called directly, with no server, since it only formats text from its
  // two arguments.
  for (const auto& c : cases) {
    const auto text = unreachable_database(c.driver_error, url);
    EXPECT_TRUE(text.starts_with("Cannot reach the database.\n\n" + c.expected_line)) << text;
    EXPECT_NE(
        text.find("\n\n    Check the connection string without revealing the password:\n        "),
        std::string::npos)
        << text;
    // The URL's password "pw" must not appear in the message in any case.
    EXPECT_EQ(text.find(":pw@"), std::string::npos) << "password leaked";
  }
  // A SQLite URL has no user part, so the credentials hint names the user as '?'.
  EXPECT_NE(unreachable_database("authentication failed", "sqlite:///x.db").find("user '?'"),
            std::string::npos);
}

TEST(Startup, AnUnopenableSqliteFileRefusesStartWithTheDriverText) {
  test::TempDir dir;
  auto s = test::test_settings(dir.path());
  // The parent directories do not exist, so SQLite cannot create the file and the driver error is
  // echoed.
  s.database_url = "sqlite:///" + (dir.path() / "no" / "such" / "dir" / "c.db").string();
  core::install_settings(s);
  App app;
  try {
    app.startup();
    FAIL() << "started without a database";
  } catch (const StartupError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Cannot reach the database.\n\n    Could not connect. The driver said:\n    "))
        << e.what();
  }
}

TEST(Startup, SchemaDriftIsReportedWithTheStatementsAndStartGoesOn) {
  test::TempDir dir;
  {
    // The table is created with only some of its columns before the server starts, so start-up
    // finds it and compares it with the full table.
    auto store = db::Store::open("sqlite:///" + (dir.path() / "clinic.db").string());
    db::Unit u(*store, db::Mode::Write);
    u.exec(
        "CREATE TABLE patients (id VARCHAR NOT NULL PRIMARY KEY, clinic_id VARCHAR NOT NULL, "
        "name VARCHAR NOT NULL, phone VARCHAR NOT NULL, email VARCHAR)");
    u.commit();
  }
  // The server opens the database prepared above instead of a fresh one.
  test::TestServer server([&](core::Settings& s, AppOptions&) {
    s.database_url = "sqlite:///" + (dir.path() / "clinic.db").string();
  });
  const auto lines = server.logs().lines();
  std::vector<std::string> drift;
  for (const auto& l : lines)
    if (l.find("SCHEMA DRIFT") != std::string::npos) drift.push_back(l);
  // All drift for the table comes in one log line, with the statements on embedded new lines.
  ASSERT_EQ(drift.size(), 1u);
  EXPECT_NE(drift[0].find("WARNING vellumcrest.clinic: SCHEMA DRIFT: table 'patients' is missing "
                          "column(s) alt_phone, dob, gender,"),
            std::string::npos)
      << drift[0];
  // Each missing column comes with its own ALTER statement and the column's SQL type.
  EXPECT_NE(drift[0].find(" Run:\n    ALTER TABLE patients ADD COLUMN alt_phone VARCHAR;\n"
                          "    ALTER TABLE patients ADD COLUMN dob DATE;\n"),
            std::string::npos)
      << drift[0];
  EXPECT_NE(drift[0].find("\n    ALTER TABLE patients ADD COLUMN weight_kg FLOAT;"),
            std::string::npos);
  // created_at closes the list, so no statement comes after it.
  EXPECT_TRUE(drift[0].ends_with("ALTER TABLE patients ADD COLUMN created_at DATETIME;"));
  // The drift is only reported; start-up goes on and the server answers.
  EXPECT_EQ(server.get("/health").status, 200);
}

TEST(Startup, ARegisterTheSearchIndexCannotCoverStillStarts) {
  test::TempDir dir;
  {
    // This patients table lacks most of the full table's columns, so the search index cannot be
    // built over it.
    auto store = db::Store::open("sqlite:///" + (dir.path() / "clinic.db").string());
    db::Unit u(*store, db::Mode::Write);
    u.exec(
        "CREATE TABLE patients (id VARCHAR NOT NULL PRIMARY KEY, clinic_id VARCHAR NOT NULL, "
        "name VARCHAR NOT NULL, active BOOLEAN NOT NULL DEFAULT 1)");
    u.commit();
  }
  test::TestServer server([&](core::Settings& s, AppOptions&) {
    s.database_url = "sqlite:///" + (dir.path() / "clinic.db").string();
  });
  // The missing index is reported and searches fall back to scanning; start-up is not refused.
  EXPECT_TRUE(server.logs().contains("patient search index unavailable, searches will scan"));
  EXPECT_EQ(server.get("/health").status, 200);
}

}  // namespace
}  // namespace vc
