// What the API suite run on PostgreSQL cannot show by itself: placeholders
// inside quotes, values read back in SQLite's shapes, writers serialised
// across processes, the start-up hints from real server errors, a database
// restart under a running server, and two servers on one database.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <boost/describe.hpp>
#include <csignal>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/core/connection.h"
#include "app/core/record.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/core/table.h"
#include "app/patients/tables.h"
#include "tests/support/postgres.h"
#include "tests/support/staff.h"

// The POSIX environment block, copied so that spawned servers inherit the test's environment along
// with their own settings.
extern char** environ;

namespace vc::db {

// One field per column kind of the samples table; the describe list below lets describe_record and
// from_row map fields to columns by name.
struct Sample {
  std::string id;
  std::string clinic_id;
  std::string name;
  std::int64_t n = 0;
  double weight = 0;
  bool done = false;
  std::optional<std::string> day;
  std::string at;
  boost::json::object extra;
  // Never assigned in these tests, so it always travels as a null integer.
  std::optional<std::int64_t> missing;
};
BOOST_DESCRIBE_STRUCT(Sample, (), (id, clinic_id, name, n, weight, done, day, at, extra, missing))

namespace {

// Built once on first call and shared by every test, so the address passed to create_missing stays
// the same for the whole process.
const Table& samples_table() {
  static const Table t{
      .name = "samples",
      .id_prefix = "SMP",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("name").not_null(), col::integer("n").def(val(0)),
                  col::real("weight").def(val(0.0)), col::boolean("done").def(val(false)),
                  col::date("day"), col::datetime("at").not_null(), col::json("extra").def("{}"),
                  col::integer("missing")},
      .text_search = {"name"},
      .record = describe_record<Sample>("Sample")};
  return t;
}

// Opens a store and, in one committed write unit, creates any missing tables and the text search
// for samples, so each test starts with the schema in place.
std::unique_ptr<Store> open_fresh(const std::string& url, int pool = 4,
                                  std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  auto store = Store::open(url, {.readers = 2, .pool = pool, .wait = wait});
  Unit u(*store, Mode::Write);
  create_missing(u, {&samples_table()});
  ensure_text_search(u, samples_table());
  u.commit();
  return store;
}

TEST(PostgresStore, PlaceholdersAreNumberedOnlyOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    const char* numbered;
    int count;
  } cases[] = {
      {"SELECT ? AS a, ? AS b", "SELECT $1 AS a, $2 AS b", 2},
      {"SELECT '?' AS q, ? AS v", "SELECT '?' AS q, $1 AS v", 1},
      {"SELECT 'it''s ?' AS q WHERE x = ?", "SELECT 'it''s ?' AS q WHERE x = $1", 1},
      {"SELECT \"odd?name\" FROM t WHERE y = ?", "SELECT \"odd?name\" FROM t WHERE y = $1", 1},
      {"SELECT 1 -- why?\nWHERE z = ?", "SELECT 1 -- why?\nWHERE z = $1", 1},
      {"SELECT /* a ? b */ ?", "SELECT /* a ? b */ $1", 1},
      {"name LIKE ? ESCAPE '\\'", "name LIKE $1 ESCAPE '\\'", 1},
  };
  for (const auto& c : cases) {
    // Starting at -1 makes a call that never sets the count fail the check.
    int count = -1;
    EXPECT_EQ(numbered_placeholders(c.sql, count), c.numbered);
    EXPECT_EQ(count, c.count) << c.sql;
  }

  test::TempDir dir;
  auto store = Store::open(test::database_url(dir.path()));
  Unit u(*store, Mode::Read);
  // Through the real server, the quoted ?, the doubled quote and the trailing line comment must
  // stay text, leaving exactly one parameter for the one value.
  const auto row = u.query_one("SELECT '?' AS q, ? AS v, 'it''s ?' AS w -- and ?\n", {"x"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("q"), "?");
  EXPECT_EQ(row->str("v"), "x");
  EXPECT_EQ(row->str("w"), "it's ?");
  // Two placeholders with only one value is reported as MisuseError.
  EXPECT_THROW(u.query("SELECT ? AS a, ? AS b", {"only one"}), MisuseError);
}

// Every kind of column, written and read back through both dialects: the rows
// and the aggregates must be the same values of the same kinds.
TEST(PostgresStore, ValuesComeBackInTheShapesSqliteGives) {
  test::TempDir dir;
  // The same schema is opened on the server under test and on a SQLite file in the same temp
  // folder, and each step below runs on both.
  auto pg = open_fresh(test::database_url(dir.path()));
  auto lite = open_fresh("sqlite:///" + (dir.path() / "same.db").string());
  const auto scope = test::scope_of("C1");
  // Keys out of alphabetical order and a nested null check that the JSON column returns the object
  // unchanged.
  const auto extra = boost::json::parse(R"({"zeta":1,"alpha":[1,2.5,"x"],"mid":{"b":null}})");

  std::vector<std::pair<Rows, Rows>> results;
  // Because of the loop order, results[0] holds the first store's rows and results[1] the SQLite
  // ones.
  for (auto* store : {pg.get(), lite.get()}) {
    {
      Unit u(*store, Mode::Write);
      Sample a;
      a.id = "SMP-A";
      // A ? inside a value and a non-ASCII letter must pass through as data.
      a.name = "Zoë ?";
      // This is 2^53 + 1, the first integer a double cannot hold, so any trip through floating
      // point would change it.
      a.n = 9'007'199'254'740'993;
      a.weight = 0.1;
      a.done = true;
      // Only this row gets a day; b leaves day null, and the aggregate filter relies on that.
      a.day = "2026-12-15";
      a.at = "2026-12-15T23:59:58";
      a.extra = extra.as_object();
      Sample b;
      b.id = "SMP-b";
      b.name = "asha";
      b.n = -3;
      b.weight = 72.25;
      b.at = "2026-01-02T03:04:05";
      insert(u, scope, samples_table(), a);
      insert(u, scope, samples_table(), b);
      // Defaults declared on the table come back as the code wrote them.
      insert(u, scope, samples_table(), Values{{"name", "Bare"}, {"at", "2026-06-01T00:00:00"}});
      u.commit();
    }
    Unit u(*store, Mode::Read);
    auto rows = select(u, scope, samples_table(), "", {}, "ORDER BY name, id");
    // Each kind of aggregate runs over each kind of column, with a boolean parameter in the
    // comparison; rows with a null day fail day <= ?, which leaves one row.
    auto sums = u.query(
        "SELECT count(*) AS c, sum(n) AS s, sum(weight) AS w, max(day) AS d, max(at) AS m, "
        "min(name) AS first_name, sum(CASE WHEN done = ? THEN 1 ELSE 0 END) AS done_count "
        "FROM samples WHERE clinic_id = ? AND at >= ? AND day <= ?",
        {val(true), scope.clinic_id(), "2026-01-01", "2026-12-31"});
    results.emplace_back(std::move(rows), std::move(sums));
  }
  const auto& [pg_rows, pg_sums] = results[0];
  const auto& [lite_rows, lite_sums] = results[1];
  ASSERT_EQ(pg_rows.size(), 3u);
  ASSERT_EQ(pg_rows.size(), lite_rows.size());
  for (std::size_t i = 0; i < pg_rows.size(); ++i) {
    auto names = pg_rows[i].columns();
    EXPECT_EQ(names, lite_rows[i].columns());
    for (const auto& c : names) {
      // The generated id differs between the two stores, so that one cell is skipped.
      if (c == "id" && lite_rows[i].str("name") == "Bare") continue;  // drawn at random
      EXPECT_EQ(pg_rows[i][c], lite_rows[i][c]) << "row " << i << " column " << c;
    }
  }
  // Byte order, as SQLite sorts: "Bare" < "Zoë ?" < "asha".
  EXPECT_EQ(pg_rows[0].str("name"), "Bare");
  EXPECT_EQ(pg_rows[2].str("name"), "asha");
  // Row 1 in byte order is the first sample. Reading it back as a struct checks the full 64-bit n,
  // the boolean, the timestamp text and the JSON object.
  const auto a = from_row<Sample>(pg_rows[1]);
  EXPECT_EQ(a.n, 9'007'199'254'740'993);
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.at, "2026-12-15T23:59:58");
  EXPECT_EQ(boost::json::serialize(a.extra), boost::json::serialize(extra));
  // For the row built from defaults, the JSON default reads back as its text and the false boolean
  // as integer 0, as SQLite gives it.
  EXPECT_EQ(pg_rows[0].str("extra"), "{}");
  EXPECT_EQ(pg_rows[0].i64("done"), 0);
  ASSERT_EQ(pg_sums.size(), 1u);
  // Every aggregate must match in value and kind, not just the count.
  for (const auto& c : pg_sums[0].columns())
    EXPECT_EQ(pg_sums[0][c], lite_sums[0][c]) << "aggregate " << c;
  EXPECT_EQ(pg_sums[0].i64("c"), 1);  // only "Zoë ?" has a day
  EXPECT_EQ(pg_sums[0].str("d"), "2026-12-15");
  EXPECT_EQ(pg_sums[0].str("m"), "2026-12-15T23:59:58");
}

TEST(PostgresStore, SearchFindsTheSameRowsAsSqlite) {
  test::TempDir dir;
  auto pg = open_fresh(test::database_url(dir.path()));
  auto lite = open_fresh("sqlite:///" + (dir.path() / "same.db").string());
  const auto scope = test::scope_of("C1");
  // The names mix case, LIKE wildcards, a quote and a non-ASCII letter. The fragments probe case
  // folding, a literal % and _, quoting, matches spanning a space, and one with no match.
  const char* names[] = {"Asha Rao",  "ASHOK kumar",  "Rashid",
                         "100%_real", "Zoë Ashworth", "o'Brien"};
  const char* fragments[] = {"ash", "ASH", "as", "%_r", "'b", "ë a", "zz", "k k"};
  // found[0] holds the first store's hit lists and found[1] the SQLite ones, one list per
  // fragment.
  std::vector<std::vector<std::string>> found[2];
  int i = 0;
  for (auto* store : {pg.get(), lite.get()}) {
    {
      Unit u(*store, Mode::Write);
      for (const auto* n : names)
        insert(u, scope, samples_table(), Values{{"name", n}, {"at", "2026-01-01T00:00:00"}});
      u.commit();
    }
    Unit u(*store, Mode::Read);
    for (const auto* f : fragments) {
      // text_match returns a FROM clause and a WHERE condition, each with its own parameters. They
      // are bound in text order: the FROM values, then the clinic id, then the WHERE values.
      auto m = text_match(u, samples_table(), {{"name", f}});
      Params params = m.from_params;
      params.push_back(scope.clinic_id());
      params.insert(params.end(), m.where_params.begin(), m.where_params.end());
      std::vector<std::string> hits;
      for (const auto& r :
           u.query("SELECT samples.name AS name FROM " + m.from + " WHERE samples.clinic_id = ?" +
                       (m.where.empty() ? "" : " AND " + m.where) + " ORDER BY samples.name",
                   params))
        hits.push_back(r.str("name"));
      found[i].push_back(hits);
    }
    ++i;
  }
  EXPECT_EQ(found[0], found[1]);
  // The fragment "ash" matches without regard to case and also in the middle of a word.
  EXPECT_EQ(found[0][0],
            (std::vector<std::string>{"ASHOK kumar", "Asha Rao", "Rashid", "Zoë Ashworth"}));
  // The fragment's % and _ match only themselves, so only the one name containing them is found.
  EXPECT_EQ(found[0][3], std::vector<std::string>{"100%_real"});
  {
    Unit u(*pg, Mode::Read);
    // The first store reports the text search that open_fresh set up.
    EXPECT_TRUE(has_text_search(u, samples_table()));
  }
}

// Two stores stand for two server processes: each has its own in-process
// writer gate, so only the database-wide lock keeps their read-then-write
// increments from losing each other's updates.
TEST(PostgresStore, WritersOfTwoProcessesAreSerialised) {
  test::TempDir dir;
  const auto url = test::database_url(dir.path());
  auto first = open_fresh(url, 6);
  auto second = open_fresh(url, 6);
  const auto scope = test::scope_of("C1");
  {
    Unit u(*first, Mode::Write);
    insert(u, scope, samples_table(),
           Values{{"id", "SMP-COUNT"}, {"name", "counter"}, {"at", "2026-01-01T00:00:00"}});
    u.commit();
  }
  // 2 stores × 3 threads × 20 rounds gives 120 increments, and each lost update would leave n
  // below 120.
  constexpr int THREADS = 3, ROUNDS = 20;
  std::vector<std::thread> threads;
  for (auto* store : {first.get(), second.get()})
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([store, &scope] {
        for (int r = 0; r < ROUNDS; ++r) {
          Unit u(*store, Mode::Write);
          // The unit reads, yields to widen the gap, then writes back n + 1. Without a lock held
          // across both steps, two units could read the same n and one increment would vanish.
          const auto n = u.query_one("SELECT n FROM samples WHERE id = ?", {"SMP-COUNT"})->i64("n");
          std::this_thread::yield();
          update(u, scope, samples_table(), "id", "SMP-COUNT", {{"n", val(n + 1)}});
          u.commit();
        }
      });
  for (auto& t : threads) t.join();
  Unit u(*first, Mode::Read);
  EXPECT_EQ(u.query_one("SELECT n FROM samples WHERE id = ?", {"SMP-COUNT"})->i64("n"),
            2 * THREADS * ROUNDS);
}

TEST(PostgresStore, AWriterHeldElsewhereMakesWritersWaitThenGiveUpButNotReaders) {
  test::TempDir dir;
  const auto url = test::database_url(dir.path());
  auto holder = open_fresh(url);
  // This store gives up waiting for the writer after 300 ms.
  auto other = open_fresh(url, 4, std::chrono::milliseconds(300));
  Unit held(*holder, Mode::Write);
  // The held unit runs a statement, so it holds the database-wide writer before the other store
  // tries.
  held.query("SELECT 1 AS one");
  // Another thread, as another request would be: this one holds a writer.
  std::async(std::launch::async, [&] {
    // Timing starts before the unit is built, and the 250 ms check against the 300 ms wait leaves
    // slack.
    const auto started = std::chrono::steady_clock::now();
    Unit waiting(*other, Mode::Write);
    // The writer is first requested by this statement, and after the wait the request fails as
    // WriterBusy.
    EXPECT_THROW(waiting.query("SELECT 1 AS one"), WriterBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  }).get();
  // Readers are not blocked by a writer held through another store.
  Unit reader(*other, Mode::Read);
  EXPECT_EQ(reader.query_one("SELECT 1 AS one")->i64("one"), 1);
  // A read unit cannot write, as a SQLite reader cannot.
  EXPECT_THROW(reader.exec("DELETE FROM samples"), DbError);
  // Releasing the held writer lets the next write unit on the other store proceed.
  held.rollback();
  Unit after(*other, Mode::Write);
  EXPECT_EQ(after.query_one("SELECT 1 AS one")->i64("one"), 1);
  after.rollback();
}

}  // namespace
}  // namespace vc::db

namespace vc {
namespace {

// Installs settings pointing at url as the process-wide instance, runs startup, and returns the
// StartupError message, or "started" when nothing is thrown. The installed settings stay in place
// after the return.
std::string startup_refusal(const std::string& url) {
  test::TempDir dir;
  auto s = test::test_settings(dir.path());
  s.database_url = url;
  core::install_settings(s);
  App app;
  try {
    app.startup();
  } catch (const StartupError& e) {
    return e.what();
  }
  return "started";
}

// The hints are chosen from the text of real server and driver errors.
TEST(PostgresStartup, EachUnreachableCauseGetsItsHint) {
  const auto good = test::postgres_admin_url();  // postgresql://vc:PW@/postgres?host=DIR
  // Splitting at @ keeps the credentials apart from the server part, so each case can spoil
  // exactly one of them.
  const auto at = good.find('@');
  // The host query parameter is carried into the missing-database case so that it still reaches
  // the same server.
  const auto host = good.substr(good.find("?host="));
  struct Case {
    std::string url;
    std::string hint;
  } cases[] = {
      {"postgresql://vc:wrong-password@" + good.substr(at + 1),
       "    The server answered but rejected user 'vc'. The host and the\n"
       "    firewall are fine; the credentials are not.\n"},
      {good.substr(0, at) + "@/no_such_clinic" + host,
       "    The server and credentials are fine, but the database itself is\n"
       "    missing. Connect to the server and run:\n"
       "        CREATE DATABASE vellumcrest_clinic;\n"},
      {"postgresql://vc:pw@db-that-does-not-exist.invalid/vellumcrest_clinic",
       "    The server 'db-that-does-not-exist.invalid' does not resolve in DNS - that name does "
       "not exist.\n"},
  };
  // Each refusal starts with the same header and a blank line before the hint; a name under
  // .invalid never resolves.
  for (const auto& c : cases) {
    const auto text = startup_refusal(c.url);
    EXPECT_TRUE(text.starts_with("Cannot reach the database.\n\n" + c.hint)) << text;
  }
}

// A patients table created with only four columns before startup makes the server log drift, and
// it still starts.
TEST(PostgresStartup, DriftIsReportedWithPostgresStatementsAndStartGoesOn) {
  test::TempDir dir;
  const auto url = test::database_url(dir.path());
  {
    auto store = db::Store::open(url);
    db::Unit u(*store, db::Mode::Write);
    u.exec(
        "CREATE TABLE patients (id text PRIMARY KEY, clinic_id text NOT NULL, name text "
        "NOT NULL, phone text NOT NULL)");
    u.commit();
  }
  test::TestServer server([&](core::Settings& s, AppOptions&) { s.database_url = url; });
  const auto lines = server.logs().lines();
  std::string drift;
  for (const auto& l : lines)
    if (l.find("SCHEMA DRIFT: table 'patients'") != std::string::npos) drift = l;
  ASSERT_FALSE(drift.empty());
  // Text columns are added with the C collation.
  EXPECT_NE(drift.find("\n    ALTER TABLE patients ADD COLUMN alt_phone text COLLATE \"C\";"),
            std::string::npos)
      << drift;
  EXPECT_NE(drift.find("\n    ALTER TABLE patients ADD COLUMN dob date;"), std::string::npos);
  EXPECT_NE(drift.find("\n    ALTER TABLE patients ADD COLUMN medical_flags json;"),
            std::string::npos);
  EXPECT_NE(drift.find("\n    ALTER TABLE patients ADD COLUMN first_seen_at timestamp;"),
            std::string::npos);
  EXPECT_NE(drift.find("\n    ALTER TABLE patients ADD COLUMN active boolean;"), std::string::npos);
  // The printed statements are valid here: run them, and the drift is gone.
  {
    auto store = db::Store::open(url);
    db::Unit u(*store, db::Mode::Write);
    std::size_t from = 0;
    // Each statement runs from ALTER TABLE to the next semicolon, and restarting the search at
    // that semicolon moves past the statement just run.
    while ((from = drift.find("ALTER TABLE", from)) != std::string::npos) {
      const auto end = drift.find(';', from);
      u.exec(drift.substr(from, end - from));
      from = end;
    }
    u.commit();
    db::Unit r(*store, db::Mode::Read);
    // A read unit opened after the commit finds no missing columns left.
    EXPECT_TRUE(db::missing_columns(r, patients::patients_table()).empty());
  }
}

// The server keeps running across a database outage: requests meanwhile get
// a 503 that says so, and the ones after it succeed on fresh connections.
TEST(PostgresFaults, AnOutageAnswers503AndTheServerRecoversByItself) {
  // A database cluster owned by this test, which it can restart, halt and resume.
  test::OwnCluster cluster;
  test::TestServer server([&](core::Settings& s, AppOptions&) { s.database_url = cluster.url(); });
  auto owner = test::make_staff(server, "owner");
  ASSERT_EQ(server.get("/patients", owner.auth()).status, 200);

  // A restart cuts every pooled connection; the next request must not notice.
  cluster.restart();
  auto r = server.get("/patients", owner.auth());
  // Pooled connections broken by the restart are replaced without a failed request.
  EXPECT_EQ(r.status, 200) << r.body;

  cluster.halt();
  r = server.get("/patients", owner.auth());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(
      r.body,
      R"({"detail":"The clinic's database cannot be reached right now. Please try again in a moment."})");
  // The 503 answer carries a Retry-After header.
  EXPECT_TRUE(r.header("retry-after").has_value());
  r = server.post("/patients", boost::json::object{{"name", "Asha Rao"}, {"phone", "9876543210"}},
                  owner.auth());
  // Writes fail the same way while the database is down.
  EXPECT_EQ(r.status, 503) << r.body;

  cluster.resume();
  r = server.post("/patients", boost::json::object{{"name", "Asha Rao"}, {"phone", "9876543210"}},
                  owner.auth());
  // After resume, the same create succeeds with no server restart.
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(server.get("/patients", owner.auth()).status, 200);
}

// ---- two server processes on one database ---------------------------------

class ServerProcess {
 public:
  // Starts the server binary on loopback with port 0 so the system picks a free port. It passes
  // the parent environment plus the database, the data folder and the admin login, then blocks
  // until the log names the port.
  ServerProcess(const std::string& database_url, const std::filesystem::path& data_dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("DATABASE_URL=" + database_url);
    env.push_back("DATA_DIR=" + data_dir.string());
    env.push_back("ADMIN_EMAIL=owner@two.clinic");
    env.push_back("ADMIN_PASSWORD=owner-password-123");
    std::vector<char*> envp;
    // envp points into the strings of env, so env must outlive the spawn call.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr goes to the write end of the pipe and the child closes the read end, so
    // only the parent reads the log.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string program = std::string(VC_BINARY_DIR) + "/bin/vellumcrest-server";
    std::vector<std::string> args{program, "--host", "127.0.0.1", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("could not start " + program);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that fgets sees end of file, rather than waiting forever,
    // if the child exits before listening.
    close(fds[1]);
    // The log names the port once the server listens.
    out_ = fdopen(fds[0], "r");
    char line[4096];
    while (fgets(line, sizeof line, out_)) {
      const std::string text = line;
      log_ += text;
      if (const auto at = text.find("Listening on http://127.0.0.1:"); at != std::string::npos) {
        // 30 is the length of the listening prefix up to and including the colon, and stoi reads
        // the digits that follow.
        port_ = std::stoi(text.substr(at + 30));
        break;
      }
    }
    // A port still at 0 means the log ended without the listening line, so the collected log goes
    // into the error.
    if (port_ == 0) throw std::runtime_error("server did not start:\n" + log_);
  }
  // SIGTERM is sent, then waitpid reaps the child before the stream is closed.
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (out_) fclose(out_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = 0;
  // Read end of the child's stderr, kept open until destruction.
  FILE* out_ = nullptr;
  // Zero until the listening line is parsed.
  int port_ = 0;
  // Every line read before the port was found, kept for the start-up error.
  std::string log_;
};

// Two processes share one database but have separate data folders, so anything shared must go
// through the database.
TEST(PostgresTwoServers, AWriteThroughOneIsReadThroughTheOther) {
  test::TempDir dir;
  const auto url = test::database_url(dir.path());
  ServerProcess a(url, dir.path() / "a");
  ServerProcess b(url, dir.path() / "b");
  const auto json_body = test::HeaderList{{"Content-Type", "application/json"}};

  // Signed in on one, the session is good on the other (one database, one secret).
  auto r = test::http_request("POST", a.url("/auth/login"),
                              R"({"email":"owner@two.clinic","password":"owner-password-123"})",
                              json_body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token(r.json().at("token").as_string());
  auto auth = json_body;
  auth.emplace_back("Authorization", "Bearer " + token);

  r = test::http_request("POST", b.url("/patients"),
                         R"({"name":"Meera Iyer","phone":"9811122233"})", auth);
  ASSERT_EQ(r.status, 201) << r.body;
  // The patient is created through b, and its id is then read through both servers.
  const std::string id(r.json().at("id").as_string());

  const auto on_a = test::http_request("GET", a.url("/patients/" + id), "", auth);
  const auto on_b = test::http_request("GET", b.url("/patients/" + id), "", auth);
  EXPECT_EQ(on_a.status, 200);
  // Identical bodies show that both servers read the same row.
  EXPECT_EQ(on_a.body, on_b.body);

  // A change through one is what the other reads next, search included.
  r = test::http_request("PATCH", a.url("/patients/" + id), R"({"name":"Meera Iyer-Rao"})", auth);
  ASSERT_EQ(r.status, 200) << r.body;
  // Search on the other server finds the new name right after the change.
  r = test::http_request("GET", b.url("/patients?q=iyer-r"), "", auth);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Meera Iyer-Rao"), std::string::npos) << r.body;

  // A rate list saved through one server is the one the other prices with,
  // though its cache held the old one and its data folder lacked the file.
  const auto before = test::http_request("GET", b.url("/rate-list"), "", auth);
  ASSERT_EQ(before.status, 200) << before.body;
  r = test::http_request("PUT", a.url("/desktop/ratelist"),
                         R"({"items":[{"code":"VC001","label":"Check-up","price":450},)"
                         R"({"label":"Mouth guard","price":1800}]})",
                         auth);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto saved = r.json().at("version");
  const auto on_a_list = test::http_request("GET", a.url("/rate-list"), "", auth);
  const auto on_b_list = test::http_request("GET", b.url("/rate-list"), "", auth);
  // b reports the version that a saved, so its cache did not serve the old list.
  EXPECT_EQ(on_b_list.json().at("version"), saved);
  EXPECT_EQ(on_a_list.body, on_b_list.body);
  EXPECT_NE(on_b_list.body, before.body);
}

}  // namespace
}  // namespace vc
