// SQLite dialect: one writer connection (SQLite has one writer anyway) and a
// small pool of readers. WAL lets readers work beside the writer.
#include <sqlite3.h>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "app/core/connection.h"

namespace vc::db {

namespace {

[[noreturn]] void raise_code(int rc, const std::string& msg) {
  if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) throw PrimaryKeyError(msg);
  if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(msg);
  if ((rc & 0xff) == SQLITE_BUSY) throw WriterBusy(msg);
  throw DbError(msg);
}

[[noreturn]] void raise(sqlite3* db, int rc, std::string_view what) {
  raise_code(rc, std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// Closes the handle however construction ends, so a failed PRAGMA leaks nothing.
struct HandleCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Handle = std::unique_ptr<sqlite3, HandleCloser>;

// Debian's SQLite keeps memory statistics, which puts one process-wide mutex
// on every allocation of every connection: readers on several threads queued
// on it. Nothing here reads the statistics. Must run before SQLite starts.
void configure_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

class SqliteConnection : public Connection {
 public:
  SqliteConnection(const std::string& path, Mode mode, int busy_ms) {
    configure_library_once();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
      std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
      throw DbError("unable to open database file " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(db(), 1);
    sqlite3_busy_timeout(db(), busy_ms);
    run("PRAGMA journal_mode=WAL");
    run("PRAGMA synchronous=FULL");
    run("PRAGMA foreign_keys=ON");
    // 8 MiB per connection, filled only as pages are read: four times
    // SQLite's 2 MB default, which made the register search two to three
    // times slower (bench/patient_search), while five connections of 32 MiB
    // each took a large clinic's server past 140 MiB. Pages beyond it come
    // from the operating system's file cache.
    run("PRAGMA cache_size=-8192");
    // Readers cannot write, whatever a route does by mistake.
    if (mode == Mode::Read) run("PRAGMA query_only=1");
  }

  ~SqliteConnection() override {
    for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  }

  Counted query_counted(std::string_view sql, const Params& params, std::size_t keep) override {
    Statement st(*this, sql, params);
    Counted out;
    for (;; ++out.total) {
      const int rc = sqlite3_step(st.stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) raise(db(), rc, "query failed");
      if (out.rows.size() >= keep) continue;  // counted only
      const int n = sqlite3_column_count(st.stmt);
      const auto& names = st.names();
      std::vector<Value> values;
      values.reserve(n);
      for (int i = 0; i < n; ++i) values.push_back(column(st.stmt, i));
      out.rows.emplace_back(names, std::move(values));
    }
    return out;
  }

  std::int64_t exec(std::string_view sql, const Params& params) override {
    Statement st(*this, sql, params);
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) raise(db(), rc, "statement failed");
    return sqlite3_changes(db());
  }

  void begin(Mode mode) override {
    wrote_ = false;
    run(mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
  }
  void commit() override {
    run("COMMIT");
    wrote_ = false;
  }
  void rollback() override {
    if (!sqlite3_get_autocommit(db())) run("ROLLBACK");
    wrote_ = false;
  }
  bool wrote() const override { return wrote_; }

 private:
  Handle db_;
  // Column names are kept with the statement, so rows share one list instead
  // of each query allocating its own.
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  bool wrote_ = false;

  sqlite3* db() const { return db_.get(); }

  // A cached prepared statement, bound for one run and reset afterwards.
  struct Statement {
    Cached& cached;
    sqlite3_stmt* stmt = nullptr;
    Statement(SqliteConnection& c, std::string_view sql, const Params& params)
        : cached(c.prepare(sql)), stmt(cached.stmt) {
      // An unbound placeholder would silently be NULL (a "clinic_id = ?" left
      // out matches nothing), and an extra value hides a mistake too.
      const int wanted = sqlite3_bind_parameter_count(stmt);
      if (static_cast<std::size_t>(wanted) != params.size())
        throw MisuseError("statement has " + std::to_string(wanted) + " placeholders but " +
                          std::to_string(params.size()) +
                          " values were bound: " + std::string(sql));
      for (std::size_t i = 0; i < params.size(); ++i)
        c.bind(stmt, static_cast<int>(i + 1), params[i]);
      if (!sqlite3_stmt_readonly(stmt)) c.wrote_ = true;
    }
    ~Statement() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    // SQLite prepares a statement again after a schema change, which can
    // change what "SELECT *" returns.
    const std::shared_ptr<const std::vector<std::string>>& names() {
      const int n = sqlite3_column_count(stmt);
      if (!cached.names || cached.names->size() != static_cast<std::size_t>(n)) {
        auto fresh = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < n; ++i) fresh->emplace_back(sqlite3_column_name(stmt, i));
        cached.names = std::move(fresh);
      }
      return cached.names;
    }
  };

  Cached& prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) raise(db(), rc, "prepare failed");
    // Results are read whole before the next statement runs, so no statement
    // is in use when the cache is emptied.
    if (cache_.size() > 256) {
      for (auto& [s, old] : cache_) sqlite3_finalize(old.stmt);
      cache_.clear();
    }
    return cache_.emplace(std::string(sql), Cached{stmt, nullptr}).first->second;
  }

  void bind(sqlite3_stmt* stmt, int i, const Value& v) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v))
      rc = sqlite3_bind_null(stmt, i);
    else if (auto* n = std::get_if<std::int64_t>(&v))
      rc = sqlite3_bind_int64(stmt, i, *n);
    else if (auto* d = std::get_if<double>(&v))
      rc = sqlite3_bind_double(stmt, i, *d);
    else if (auto* s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text(stmt, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) raise(db(), rc, "bind failed");
  }

  static Value column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
      case SQLITE_NULL:
        return std::monostate{};
      default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, i));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
  }

  void run(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db(), sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = std::string(sql) + ": " + (err ? err : sqlite3_errstr(rc));
      sqlite3_free(err);
      raise_code(rc, msg);
    }
  }
};

class SqliteStore : public Store {
 public:
  SqliteStore(std::string path, StoreOptions options) : path_(std::move(path)), options_(options) {
    if (options_.readers < 1) options_.readers = 1;
  }

  Dialect dialect() const override { return Dialect::Sqlite; }

  void ping() override {
    SqliteConnection c(path_, Mode::Read, busy_ms());
    c.query("SELECT 1", {});
  }

  void close() override {
    std::vector<std::shared_ptr<Connection>> doomed;
    std::unique_lock lock(mutex_);
    closed_ = true;
    freed_.notify_all();  // waiters give up at once
    const bool drained = freed_.wait_for(lock, options_.wait, [&] { return checked_out_ == 0; });
    open_readers_ -= static_cast<int>(idle_readers_.size());
    doomed.swap(idle_readers_);
    if (writer_) doomed.push_back(std::move(writer_));
    lock.unlock();
    doomed.clear();  // closes the handles outside the lock
    if (!drained) throw DbError("the store was closed while units of work were still open");
  }

  void reopen() override {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }

  std::shared_ptr<Connection> acquire(Mode mode) override {
    std::shared_ptr<Connection> conn;
    {
      std::unique_lock lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + options_.wait;
      if (mode == Mode::Write) {
        // One writer at a time inside this process; other processes meet the busy timeout.
        if (!freed_.wait_until(lock, deadline, [&] { return closed_ || !writer_busy_; }))
          throw WriterBusy("the database writer stayed busy");
        refuse_if_closed();
        writer_busy_ = true;
        conn = std::move(writer_);
      } else {
        if (!freed_.wait_until(lock, deadline, [&] {
              return closed_ || !idle_readers_.empty() || open_readers_ < options_.readers;
            }))
          throw WriterBusy("every database reader stayed busy");
        refuse_if_closed();
        if (!idle_readers_.empty()) {
          conn = std::move(idle_readers_.back());
          idle_readers_.pop_back();
        } else {
          ++open_readers_;
        }
      }
      ++checked_out_;
    }
    try {
      if (!conn) conn = std::make_shared<SqliteConnection>(path_, mode, busy_ms());
      conn->begin(mode);
    } catch (...) {
      release(std::move(conn), mode, false);
      throw;
    }
    return conn;
  }

  void release(std::shared_ptr<Connection> conn, Mode mode, bool healthy) override {
    std::shared_ptr<Connection> doomed;
    {
      std::lock_guard lock(mutex_);
      --checked_out_;
      if (!healthy || closed_) doomed = std::move(conn);
      if (mode == Mode::Write) {
        writer_ = std::move(conn);
        writer_busy_ = false;
      } else if (conn) {
        idle_readers_.push_back(std::move(conn));
      } else {
        --open_readers_;
      }
    }
    freed_.notify_all();
  }

 private:
  std::string path_;
  StoreOptions options_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::shared_ptr<Connection> writer_;
  bool writer_busy_ = false;
  std::vector<std::shared_ptr<Connection>> idle_readers_;
  int open_readers_ = 0;
  int checked_out_ = 0;
  bool closed_ = false;

  int busy_ms() const { return static_cast<int>(options_.wait.count()); }

  void refuse_if_closed() const {
    // Closed for a restore (or at shutdown): the request may be tried again.
    if (closed_) throw Unavailable("the store is closed");
  }
};

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, StoreOptions options) {
  return std::make_unique<SqliteStore>(path, options);
}

}  // namespace vc::db
