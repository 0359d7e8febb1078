// The API tests' PostgreSQL side: a fresh database per test folder on the
// throwaway cluster that tests/support/pg_cluster.sh runs.
#include <libpq-fe.h>

#include "app/core/source_dir.h"
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "tests/support/postgres.h"

namespace vc::test {

namespace {

// A VC_TEST_POSTGRES that is set but empty counts as unset, so on_postgres is false and
// database_url falls back to SQLite.
const char* state_file() {
  const char* s = std::getenv("VC_TEST_POSTGRES");
  return s && *s ? s : nullptr;
}

std::string script() { return (core::source_dir() / "tests/support/pg_cluster.sh").string(); }

void run_script(const std::string& command, const std::string& state) {
  // The script path and the state path are single-quoted on the shell line. Any nonzero exit
  // status throws with the whole command in the message.
  const auto line = "bash '" + script() + "' " + command + " '" + state + "'";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

// Splits each line at its first '=', so values may themselves contain '='. Lines without '=' are
// skipped. An unreadable file gives an empty map, and the later at("PG_URL") then throws.
std::map<std::string, std::string> read_state_file(const std::string& state) {
  std::map<std::string, std::string> out;
  std::ifstream in(state);
  for (std::string line; std::getline(in, line);)
    if (const auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// A test binary run by hand (not through ctest's fixture) starts the shared
// cluster itself and stops it when it exits.
struct StartedHere {
  bool started = false;
  ~StartedHere() {
    if (started) run_script("stop", state_file());
  }
};

std::map<std::string, std::string> read_state() {
  // The guard is a function-local static, so its destructor runs at process exit. It stops the
  // cluster only if this process started it because the state file was absent.
  static StartedHere here;
  if (!std::ifstream(state_file()).good()) {
    run_script("start", state_file());
    here.started = true;
  }
  return read_state_file(state_file());
}

struct Admin {
  std::mutex mutex;
  PGconn* conn = nullptr;
  std::map<std::string, std::string> databases;  // test folder -> database
  int counter = 0;

  void run(const std::string& sql) {
    // Connects lazily and reconnects when the connection has dropped. Only PGRES_COMMAND_OK counts
    // as success, so a statement that returns rows would throw.
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
      if (conn) PQfinish(conn);
      conn = PQconnectdb(postgres_admin_url().c_str());
      if (PQstatus(conn) != CONNECTION_OK)
        throw std::runtime_error(std::string("test cluster: ") + PQerrorMessage(conn));
    }
    PGresult* res = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    const std::string err = PQresultErrorMessage(res);
    PQclear(res);
    if (!ok) throw std::runtime_error(sql + ": " + err);
  }
};

Admin& admin() {
  static Admin a;
  return a;
}

}  // namespace

bool on_postgres() { return state_file() != nullptr; }

std::string postgres_admin_url() {
  // Read once per process; later changes to the state file are not seen.
  static const std::string url = read_state().at("PG_URL");
  return url;
}

std::string postgres_url(const std::string& database) {
  auto url = postgres_admin_url();
  const std::string from = "@/postgres?";
  // Swaps the database name after "@/". For example, "...@/postgres?x" with database vct_12_3
  // becomes "...@/vct_12_3?x".
  url.replace(url.find(from), from.size(), "@/" + database + "?");
  return url;
}

// dir_ is declared before state_, so the temporary folder exists before the state path inside it
// is built.
OwnCluster::OwnCluster() : state_((dir_.path() / "state").string()) {
  run_script("start", state_);
  url_ = read_state_file(state_).at("PG_URL");
}

OwnCluster::~OwnCluster() {
  try {
    run_script("stop", state_);
  } catch (const std::exception&) {
  }
}

void OwnCluster::halt() { run_script("halt", state_); }
void OwnCluster::resume() { run_script("resume", state_); }
void OwnCluster::restart() { run_script("restart", state_); }

std::string database_url(const std::filesystem::path& dir) {
  if (!on_postgres()) return "sqlite:///" + (dir / "clinic.db").string();
  auto& a = admin();
  std::lock_guard lock(a.mutex);
  // Each test folder gets one database, made on first use and reused afterwards. The name combines
  // process id and a counter: the third folder of process 4321 gets vct_4321_3, so test binaries
  // running side by side do not collide.
  auto& name = a.databases[dir.string()];
  if (name.empty()) {
    name = "vct_" + std::to_string(::getpid()) + "_" + std::to_string(++a.counter);
    // A file copy of the template is the quickest on a cluster without fsync.
    a.run("CREATE DATABASE " + name + " STRATEGY FILE_COPY");
  }
  return postgres_url(name);
}

void drop_database_of(const std::filesystem::path& dir) {
  if (!on_postgres()) return;
  auto& a = admin();
  std::lock_guard lock(a.mutex);
  const auto it = a.databases.find(dir.string());
  if (it == a.databases.end()) return;
  try {
    // FORCE ends sessions still connected to the database, which a plain DROP DATABASE would
    // refuse.
    a.run("DROP DATABASE IF EXISTS " + it->second + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster goes at the end of the run anyway.
  }
  // The entry is erased even when the drop failed, so a later call for the same folder creates a
  // fresh database.
  a.databases.erase(it);
}

}  // namespace vc::test
