// SQLite dialect: one writer connection (SQLite has one writer anyway) and a
// small pool of readers. WAL lets readers work beside the writer.
#include <sqlite3.h>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "app/core/connection.h"

namespace vc::db {

namespace {

[[noreturn]] void raise(sqlite3* db, int rc, std::string_view what) {
  std::string msg = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(msg);
  throw DbError(msg);
}

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(const std::string& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DbError("unable to open database file " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 10000);
    run("PRAGMA journal_mode=WAL");
    run("PRAGMA synchronous=FULL");
    run("PRAGMA foreign_keys=ON");
    // 32 MiB, filled only as pages are read: the register search reads whole
    // indexes, and bench/patient_search showed it two to three times faster
    // than with the 2 MB default.
    run("PRAGMA cache_size=-32768");
  }

  ~SqliteConnection() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  Rows query(std::string_view sql, const Params& params) override {
    Statement st(*this, sql, params);
    Rows rows;
    std::shared_ptr<std::vector<std::string>> names;
    for (;;) {
      const int rc = sqlite3_step(st.stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) raise(db_, rc, "query failed");
      const int n = sqlite3_column_count(st.stmt);
      if (!names) {
        names = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(st.stmt, i));
      }
      std::vector<Value> values;
      values.reserve(n);
      for (int i = 0; i < n; ++i) values.push_back(column(st.stmt, i));
      rows.emplace_back(names, std::move(values));
    }
    return rows;
  }

  std::int64_t exec(std::string_view sql, const Params& params) override {
    Statement st(*this, sql, params);
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) raise(db_, rc, "statement failed");
    return sqlite3_changes(db_);
  }

  void begin(Mode mode) override { run(mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  void commit() override { run("COMMIT"); }
  void rollback() override {
    if (!sqlite3_get_autocommit(db_)) run("ROLLBACK");
  }
  bool alive() override { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;

  // A cached prepared statement, bound for one run and reset afterwards.
  struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement(SqliteConnection& c, std::string_view sql, const Params& params)
        : stmt(c.prepare(sql)) {
      for (std::size_t i = 0; i < params.size(); ++i)
        c.bind(stmt, static_cast<int>(i + 1), params[i]);
    }
    ~Statement() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  };

  sqlite3_stmt* prepare(std::string_view sql) {
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) raise(db_, rc, "prepare failed");
    if (cache_.size() > 256) {
      for (auto& [s, old] : cache_) sqlite3_finalize(old);
      cache_.clear();
    }
    cache_.emplace(std::move(key), stmt);
    return stmt;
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
    if (rc != SQLITE_OK) raise(db_, rc, "bind failed");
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
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(msg);
      throw DbError(std::string(sql) + ": " + msg);
    }
  }
};

class SqliteStore : public Store {
 public:
  SqliteStore(std::string path, int readers) : path_(std::move(path)), max_readers_(readers) {
    if (max_readers_ < 1) max_readers_ = 1;
  }

  Dialect dialect() const override { return Dialect::Sqlite; }

  void ping() override {
    SqliteConnection c(path_);
    c.query("SELECT 1", {});
  }

  void close() override {
    std::lock_guard lock(mutex_);
    idle_readers_.clear();
    if (!writer_busy_) writer_.reset();
  }

  std::shared_ptr<Connection> acquire(Mode mode) override {
    std::shared_ptr<Connection> conn;
    {
      std::unique_lock lock(mutex_);
      if (mode == Mode::Write) {
        // One writer at a time inside this process; other processes meet the busy timeout.
        freed_.wait(lock, [&] { return !writer_busy_; });
        writer_busy_ = true;
        conn = writer_;
      } else {
        freed_.wait(lock, [&] { return !idle_readers_.empty() || open_readers_ < max_readers_; });
        if (!idle_readers_.empty()) {
          conn = std::move(idle_readers_.back());
          idle_readers_.pop_back();
        } else {
          ++open_readers_;
        }
      }
    }
    try {
      if (!conn || !conn->alive()) conn = std::make_shared<SqliteConnection>(path_);
      conn->begin(mode);
    } catch (...) {
      give_back(nullptr, mode);
      throw;
    }
    return conn;
  }

  void release(std::shared_ptr<Connection> conn, Mode mode) override {
    give_back(std::move(conn), mode);
  }

 private:
  std::string path_;
  int max_readers_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::shared_ptr<Connection> writer_;
  bool writer_busy_ = false;
  std::vector<std::shared_ptr<Connection>> idle_readers_;
  int open_readers_ = 0;

  void give_back(std::shared_ptr<Connection> conn, Mode mode) {
    {
      std::lock_guard lock(mutex_);
      if (mode == Mode::Write) {
        if (conn) writer_ = std::move(conn);
        writer_busy_ = false;
      } else if (conn) {
        idle_readers_.push_back(std::move(conn));
      } else {
        --open_readers_;
      }
    }
    freed_.notify_all();
  }
};

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, int readers) {
  return std::make_unique<SqliteStore>(path, readers);
}

}  // namespace vc::db
