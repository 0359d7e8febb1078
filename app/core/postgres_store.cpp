// PostgreSQL dialect: a bounded pool of libpq connections behind the same
// units of work as SQLite. Feature SQL is written once with `?` placeholders;
// each statement is numbered once per connection and kept prepared.
//
// Values travel as text of unknown type, so the server reads each against the
// column it meets (a 0/1 flag into a boolean, "YYYY-MM-DD" into a date), and
// results are turned back into exactly the values SQLite gives: integers,
// reals, 0/1 flags, and dates and date-times as the same ISO text.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "app/core/connection.h"

namespace vc::db {

std::string numbered_placeholders(std::string_view sql, int& count) {
  std::string out;
  out.reserve(sql.size() + 16);
  count = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'' || c == '"') {
      // A doubled quote inside closes and reopens, which copies the same.
      const auto end = sql.find(c, i + 1);
      const auto stop = end == std::string_view::npos ? sql.size() : end + 1;
      out.append(sql.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '-' && next == '-') {
      const auto end = sql.find('\n', i);
      const auto stop = end == std::string_view::npos ? sql.size() : end;
      out.append(sql.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '/' && next == '*') {
      const auto end = sql.find("*/", i + 2);
      const auto stop = end == std::string_view::npos ? sql.size() : end + 2;
      out.append(sql.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++count);
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Type OIDs of the built-in types read back (fixed since PostgreSQL 7).
enum : Oid {
  BOOL_OID = 16,
  INT8_OID = 20,
  INT2_OID = 21,
  INT4_OID = 23,
  OID_OID = 26,
  FLOAT4_OID = 700,
  FLOAT8_OID = 701,
  TIMESTAMP_OID = 1114,
  NUMERIC_OID = 1700,
};

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Handle = std::unique_ptr<PGconn, ConnFree>;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A connection that failed at the socket, or whose server is shutting down
// or starting: the request may succeed on a fresh one.
bool lost(PGconn* conn, const char* state) {
  if (PQstatus(conn) == CONNECTION_BAD) return true;
  if (!state) return false;
  const std::string_view s = state;
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03";
}

[[noreturn]] void raise(PGconn* conn, const PGresult* res, std::string_view what) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string msg =
      std::string(what) + ": " +
      trimmed(res && *PQresultErrorMessage(res) ? PQresultErrorMessage(res) : PQerrorMessage(conn));
  if (lost(conn, state)) throw Unavailable(msg);
  const std::string_view s = state ? state : "";
  if (s == "23505") {
    const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    if (constraint && std::string_view(constraint).ends_with("_pkey")) throw PrimaryKeyError(msg);
  }
  if (s.starts_with("23")) throw ConstraintError(msg);
  // lock_not_available (the writer lock's deadline) and deadlock_detected.
  if (s == "55P03" || s == "40P01") throw WriterBusy(msg);
  throw DbError(msg);
}

bool starts_with_word(std::string_view sql, std::string_view word) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '('))
    sql.remove_prefix(1);
  if (sql.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(sql[i])) != word[i]) return false;
  return true;
}

// A statement kept prepared on its connection: DML is run often with other
// values; DDL and transaction control run once and are not kept.
bool worth_preparing(std::string_view sql) {
  return starts_with_word(sql, "SELECT") || starts_with_word(sql, "INSERT") ||
         starts_with_word(sql, "UPDATE") || starts_with_word(sql, "DELETE") ||
         starts_with_word(sql, "WITH");
}

Value integer_of(const char* text) {
  return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
}

// One result cell as SQLite would give it.
Value cell(const PGresult* res, int row, int col, Oid type) {
  if (PQgetisnull(res, row, col)) return std::monostate{};
  const char* text = PQgetvalue(res, row, col);
  switch (type) {
    case BOOL_OID:
      return static_cast<std::int64_t>(text[0] == 't' ? 1 : 0);
    case INT2_OID:
    case INT4_OID:
    case INT8_OID:
    case OID_OID:
      return integer_of(text);
    case FLOAT4_OID:
    case FLOAT8_OID:
      return std::strtod(text, nullptr);
    case NUMERIC_OID:
      // sum() of integers is numeric here and an integer in SQLite.
      if (!std::strpbrk(text, ".eEN")) return integer_of(text);
      return std::strtod(text, nullptr);
    case TIMESTAMP_OID: {
      std::string s(text, static_cast<std::size_t>(PQgetlength(res, row, col)));
      if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
      return s;
    }
    default:
      return std::string(text, static_cast<std::size_t>(PQgetlength(res, row, col)));
  }
}

class PgConnection : public Connection {
 public:
  explicit PgConnection(const std::string& url) {
    // Earlier keywords yield to the URL's own; later ones fix what results
    // look like, whatever the server's defaults.
    const char* keys[] = {"connect_timeout", "application_name", "dbname",
                          "client_encoding", "options",          nullptr};
    const char* values[] = {"10",
                            "vellumcrest-clinic",
                            url.c_str(),
                            "UTF8",
                            "-c DateStyle=ISO,YMD -c TimeZone=UTC -c IntervalStyle=iso_8601",
                            nullptr};
    conn_.reset(PQconnectdbParams(keys, values, 1));
    if (!conn_) throw Unavailable("out of memory opening a database connection");
    if (PQstatus(conn()) != CONNECTION_OK) throw Unavailable(trimmed(PQerrorMessage(conn())));
    // Notices ("already exists, skipping") are not errors and not for the log.
    PQsetNoticeProcessor(
        conn(), [](void*, const char*) {}, nullptr);
  }

  Counted query_counted(std::string_view sql, const Params& params, std::size_t keep) override {
    Prepared* st = nullptr;
    auto res = execute(sql, params, st);
    const int n = PQnfields(res.get());
    std::shared_ptr<const std::vector<std::string>> names;
    if (st && st->names && st->names->size() == static_cast<std::size_t>(n)) {
      names = st->names;
    } else {
      auto fresh = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) fresh->emplace_back(PQfname(res.get(), i));
      names = std::move(fresh);
      if (st) st->names = names;
    }
    std::vector<Oid> types(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) types[static_cast<std::size_t>(i)] = PQftype(res.get(), i);
    Counted out;
    out.total = PQntuples(res.get());
    const auto kept = std::min(static_cast<std::size_t>(out.total), keep);
    out.rows.reserve(kept);
    for (std::size_t r = 0; r < kept; ++r) {
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i)
        values.push_back(
            cell(res.get(), static_cast<int>(r), i, types[static_cast<std::size_t>(i)]));
      out.rows.emplace_back(names, std::move(values));
    }
    return out;
  }

  std::int64_t exec(std::string_view sql, const Params& params) override {
    Prepared* st = nullptr;
    auto res = execute(sql, params, st);
    const char* changed = PQcmdTuples(res.get());
    return changed && *changed ? std::strtoll(changed, nullptr, 10) : 0;
  }

  // The writer lock is waited for no longer than the unit may wait at all.
  void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ = wait; }

  void begin(Mode mode) override {
    wrote_ = false;
    if (mode == Mode::Read) {
      // One snapshot for the whole unit, as a SQLite read transaction has.
      run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      return;
    }
    // Every writer, in this process or another, takes the same lock first:
    // writes are serialised as SQLite serialises them.
    const auto ms = std::max<std::int64_t>(1, lock_wait_.count());
    run(fmt::format("BEGIN; SET LOCAL lock_timeout = {}; SELECT pg_advisory_xact_lock({})", ms,
                    WRITER_LOCK_KEY));
  }

  void commit() override {
    Result res(PQexec(conn(), "COMMIT"));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) raise(conn(), res.get(), "COMMIT");
    // A transaction that had failed answers COMMIT with ROLLBACK: nothing was kept.
    if (std::string_view(PQcmdStatus(res.get())) == "ROLLBACK")
      throw DbError("COMMIT: the transaction had failed and was rolled back");
    wrote_ = false;
  }

  void rollback() override {
    wrote_ = false;
    if (PQstatus(conn()) != CONNECTION_OK) throw Unavailable("connection lost");
    if (PQtransactionStatus(conn()) != PQTRANS_IDLE) run("ROLLBACK");
  }

  bool wrote() const override { return wrote_; }

  bool usable() const { return !stale_ && PQstatus(conn_.get()) == CONNECTION_OK; }

 private:
  struct Prepared {
    std::string name;
    int params = 0;
    bool reads_only = false;
    std::shared_ptr<const std::vector<std::string>> names;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Handle conn_;
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> cache_;
  int next_name_ = 0;
  bool wrote_ = false;
  bool stale_ = false;
  std::chrono::milliseconds lock_wait_{10'000};

  PGconn* conn() const { return conn_.get(); }

  void run(const std::string& sql) {
    Result res(PQexec(conn(), sql.c_str()));
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) raise(conn(), res.get(), sql);
  }

  static void check_count(int wanted, const Params& params, std::string_view sql) {
    // An unbound placeholder would be NULL (a "clinic_id = ?" left out matches
    // nothing), and an extra value hides a mistake too.
    if (static_cast<std::size_t>(wanted) != params.size())
      throw MisuseError("statement has " + std::to_string(wanted) + " placeholders but " +
                        std::to_string(params.size()) + " values were bound: " + std::string(sql));
  }

  Prepared& prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    if (cache_.size() > 256) {
      run("DEALLOCATE ALL");
      cache_.clear();
    }
    Prepared p;
    const auto text = numbered_placeholders(sql, p.params);
    p.name = "vc" + std::to_string(++next_name_);
    p.reads_only = starts_with_word(sql, "SELECT");
    Result res(PQprepare(conn(), p.name.c_str(), text.c_str(), 0, nullptr));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) raise(conn(), res.get(), "prepare failed");
    return cache_.emplace(std::string(sql), std::move(p)).first->second;
  }

  Result execute(std::string_view sql, const Params& params, Prepared*& st) {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const auto& v = params[i];
      if (std::holds_alternative<std::monostate>(v)) continue;
      if (auto* n = std::get_if<std::int64_t>(&v))
        texts[i] = std::to_string(*n);
      else if (auto* d = std::get_if<double>(&v))
        texts[i] = fmt::format("{}", *d);  // the shortest text that reads back the same
      else
        texts[i] = std::get<std::string>(v);
      if (texts[i].find('\0') != std::string::npos)
        throw DbError("a text value holds a NUL character, which the database cannot store");
      values[i] = texts[i].c_str();
    }
    PGresult* raw = nullptr;
    if (worth_preparing(sql)) {
      st = &prepare(sql);
      check_count(st->params, params, sql);
      if (!st->reads_only) wrote_ = true;
      raw = PQexecPrepared(conn(), st->name.c_str(), static_cast<int>(params.size()), values.data(),
                           nullptr, nullptr, 0);
    } else {
      int wanted = 0;
      const auto text = numbered_placeholders(sql, wanted);
      check_count(wanted, params, sql);
      // Savepoints change nothing by themselves (SQLite counts them read-only too).
      if (!starts_with_word(sql, "SAVEPOINT") && !starts_with_word(sql, "RELEASE") &&
          !starts_with_word(sql, "ROLLBACK"))
        wrote_ = true;
      raw = PQexecParams(conn(), text.c_str(), static_cast<int>(params.size()), nullptr,
                         values.data(), nullptr, nullptr, 0);
    }
    Result res(raw);
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // A kept "SELECT *" fails once its table gained a column (an operator
      // ran the drift statements): this connection's statements are stale.
      const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
      if (state && std::string_view(state) == "0A000") stale_ = true;
      raise(conn(), res.get(), "statement failed");
    }
    return res;
  }
};

class PgStore : public Store {
 public:
  PgStore(std::string url, StoreOptions options) : url_(std::move(url)), options_(options) {
    if (options_.pool < 2) options_.pool = 2;  // a writer and a reader
  }

  Dialect dialect() const override { return Dialect::Postgres; }

  void ping() override {
    PgConnection c(url_);
    c.query("SELECT 1", {});
  }

  void close() override {
    std::vector<std::shared_ptr<PgConnection>> doomed;
    std::unique_lock lock(mutex_);
    closed_ = true;
    freed_.notify_all();
    const bool drained = freed_.wait_for(lock, options_.wait, [&] { return checked_out_ == 0; });
    open_ -= static_cast<int>(idle_.size());
    doomed.swap(idle_);
    lock.unlock();
    doomed.clear();
    if (!drained) throw DbError("the store was closed while units of work were still open");
  }

  void reopen() override {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }

  std::shared_ptr<Connection> acquire(Mode mode) override {
    const auto deadline = Clock::now() + options_.wait;
    std::shared_ptr<PgConnection> conn;
    {
      std::unique_lock lock(mutex_);
      if (mode == Mode::Write) {
        // One writer per process waits for the lock at a time, so writers
        // queued behind it hold no connection readers could use.
        if (!freed_.wait_until(lock, deadline, [&] { return closed_ || !writer_busy_; }))
          throw WriterBusy("the database writer stayed busy");
        refuse_if_closed();
        writer_busy_ = true;
      }
      if (!freed_.wait_until(lock, deadline,
                             [&] { return closed_ || !idle_.empty() || open_ < options_.pool; })) {
        if (mode == Mode::Write) writer_busy_ = false;
        freed_.notify_all();
        throw WriterBusy(fmt::format("all {} database connections stayed busy", options_.pool));
      }
      if (closed_) {
        if (mode == Mode::Write) writer_busy_ = false;
        refuse_if_closed();
      }
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      } else {
        ++open_;
      }
      ++checked_out_;
    }
    try {
      conn = begin_on(std::move(conn), mode, deadline);
    } catch (...) {
      release(nullptr, mode, false);
      throw;
    }
    return conn;
  }

  void release(std::shared_ptr<Connection> conn, Mode mode, bool healthy) override {
    std::shared_ptr<Connection> doomed;
    {
      std::lock_guard lock(mutex_);
      --checked_out_;
      if (mode == Mode::Write) writer_busy_ = false;
      auto pg = std::static_pointer_cast<PgConnection>(std::move(conn));
      if (pg && healthy && !closed_ && pg->usable()) {
        idle_.push_back(std::move(pg));
      } else {
        doomed = std::move(pg);
        --open_;
      }
    }
    freed_.notify_all();
  }

 private:
  std::string url_;
  StoreOptions options_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::shared_ptr<PgConnection>> idle_;
  bool writer_busy_ = false;
  int open_ = 0;
  int checked_out_ = 0;
  bool closed_ = false;

  void refuse_if_closed() const {
    if (closed_) throw DbError("the store is closed");
  }

  // Begins the unit on `conn`, or on a fresh connection when that one turns
  // out dead: after a database restart every idle connection is, and only the
  // units already running should notice.
  std::shared_ptr<PgConnection> begin_on(std::shared_ptr<PgConnection> conn, Mode mode,
                                         Clock::time_point deadline) {
    const bool reused = conn != nullptr;
    try {
      if (!conn) conn = std::make_shared<PgConnection>(url_);
      start(*conn, mode, deadline);
      return conn;
    } catch (const Unavailable&) {
      if (!reused) throw;
    }
    drop_idle();
    conn = std::make_shared<PgConnection>(url_);
    start(*conn, mode, deadline);
    return conn;
  }

  void start(PgConnection& conn, Mode mode, Clock::time_point deadline) {
    conn.set_lock_wait(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    conn.begin(mode);
  }

  void drop_idle() {
    std::vector<std::shared_ptr<PgConnection>> doomed;
    {
      std::lock_guard lock(mutex_);
      open_ -= static_cast<int>(idle_.size());
      doomed.swap(idle_);
    }
    freed_.notify_all();
  }
};

}  // namespace

std::unique_ptr<Store> open_postgres_store(const std::string& url, StoreOptions options) {
  return std::make_unique<PgStore>(url, options);
}

}  // namespace vc::db
