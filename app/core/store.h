// The store: one database per installation, reached through units of work.
// Feature code writes portable SQL with `?` placeholders and bound values only.
//
// The store makes misuse loud: waiting for the writer has a deadline, a second
// write unit on one thread is refused, a closed unit refuses further use, a
// statement's placeholders must all be bound, and reader connections cannot
// write.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vc::db {

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Params = std::vector<Value>;

inline Value null() { return std::monostate{}; }
inline Value val(bool b) { return static_cast<std::int64_t>(b ? 1 : 0); }
inline Value val(int v) { return static_cast<std::int64_t>(v); }
inline Value val(std::int64_t v) { return v; }
inline Value val(double v) { return v; }
inline Value val(std::string v) { return v; }
inline Value val(const char* v) { return std::string(v); }
template <class T>
Value val(const std::optional<T>& v) {
  return v ? val(*v) : null();
}

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A unique, primary-key, foreign-key or not-null constraint refused the write.
struct ConstraintError : DbError {
  using DbError::DbError;
};
// The row's primary key is taken (the store's insert retries with a fresh id).
struct PrimaryKeyError : ConstraintError {
  using ConstraintError::ConstraintError;
};
// The writer stayed busy past the deadline; the request may be tried again.
struct WriterBusy : DbError {
  using DbError::DbError;
};
// The database server cannot be reached or dropped the connection; the
// request may be tried again once it is back.
struct Unavailable : DbError {
  using DbError::DbError;
};
// The program used the store wrongly (a fault in our code, never in the input).
struct MisuseError : std::logic_error {
  using std::logic_error::logic_error;
};

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);
  // Every accessor throws DbError for an unknown column, and the plain ones
  // for a null or a value of another kind: a wrong row is never read as 0 or "".
  const Value& operator[](std::string_view column) const;
  bool is_null(std::string_view column) const;
  const std::string& str(std::string_view column) const;
  std::int64_t i64(std::string_view column) const;
  double num(std::string_view column) const;  // a real, or an integer widened
  bool flag(std::string_view column) const;   // 0 or 1 only
  std::optional<std::string> opt_str(std::string_view column) const;
  std::optional<std::int64_t> opt_i64(std::string_view column) const;
  std::optional<double> opt_num(std::string_view column) const;
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};
using Rows = std::vector<Row>;

// The first rows of a query and the number of rows it gives in all.
struct Counted {
  Rows rows;
  std::int64_t total = 0;
};

enum class Dialect { Sqlite, Postgres };
enum class Mode { Read, Write };

class Connection;

struct StoreOptions {
  int readers = 4;  // SQLite: reader connections beside the one writer
  int pool = 10;    // PostgreSQL: connections, readers and the writer together
  // How long a unit waits for the writer (or a free reader) before giving up.
  std::chrono::milliseconds wait{10'000};
};

class Store {
 public:
  // Opens the store named by a database URL ("sqlite:///path" or
  // "postgresql://user:password@host/db?..."). Connections
  // are made on demand; nothing is touched until the first unit of work.
  static std::unique_ptr<Store> open(const std::string& database_url, StoreOptions options = {});
  virtual ~Store() = default;
  virtual Dialect dialect() const = 0;
  // Opens one connection and runs SELECT 1; throws DbError carrying the driver's text.
  virtual void ping() = 0;
  // Refuses new units at once, waits (within the store's wait) for units in
  // use to end, then closes every connection. Throws DbError, leaving the store
  // closed, when units are still out at the deadline.
  virtual void close() = 0;
  // Accepts units again after close(), on fresh connections (the file may
  // have been replaced meanwhile).
  virtual void reopen() = 0;

  // Used by Unit: a connection for the mode, in a transaction of that mode.
  virtual std::shared_ptr<Connection> acquire(Mode mode) = 0;
  // `healthy` false: the connection may be mid-transaction; it is closed, never reused.
  virtual void release(std::shared_ptr<Connection> conn, Mode mode, bool healthy) = 0;
};

// Whether this thread holds the writer. Nothing that waits on the network may
// run then: every other write in the clinic would wait behind it.
bool writer_held();
// Throws MisuseError naming `what` when this thread holds the writer.
void forbid_while_writer_held(std::string_view what);

// One unit of work: a transaction opened on first use, committed explicitly
// once. Anything not committed is rolled back when the unit goes. Write units
// are serialised database-wide from their start (SQLite: BEGIN IMMEDIATE;
// PostgreSQL: one advisory lock), so a read-then-write never fails on a lock
// upgrade and clash checks see every earlier write.
class Unit {
 public:
  Unit(Store& store, Mode mode);
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  Rows query(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // Keeps the first `keep` rows and counts the rest in the same pass: a page
  // and its total from one walk instead of a second, counting query.
  Counted query_counted(std::string_view sql, const Params& params, std::size_t keep);
  // Runs a statement; returns the number of rows it changed.
  std::int64_t exec(std::string_view sql, const Params& params = {});
  // Commit and rollback end the unit: any later use is a MisuseError.
  void commit();
  void rollback();

  // Runs `step` inside a savepoint: its writes are undone when it throws,
  // and the rest of the unit stays intact.
  template <class F>
  decltype(auto) savepoint(F&& step);

  Mode mode() const { return mode_; }
  Dialect dialect() const;
  Store& store() { return store_; }
  bool closed() const { return state_ == State::Closed; }
  // Wrote something that is neither committed nor rolled back.
  bool dirty() const;

 private:
  enum class State { Fresh, Open, Closed };
  Connection& conn();
  void end(bool commit);
  void release(bool healthy);
  Store& store_;
  Mode mode_;
  State state_ = State::Fresh;
  std::shared_ptr<Connection> conn_;
  int savepoints_ = 0;
};

template <class F>
decltype(auto) Unit::savepoint(F&& step) {
  const std::string name = "vc_sp" + std::to_string(++savepoints_);
  exec("SAVEPOINT " + name);
  try {
    if constexpr (std::is_void_v<decltype(step())>) {
      step();
      exec("RELEASE SAVEPOINT " + name);
      --savepoints_;
    } else {
      decltype(auto) out = step();
      exec("RELEASE SAVEPOINT " + name);
      --savepoints_;
      return out;
    }
  } catch (...) {
    --savepoints_;
    if (!closed()) {
      exec("ROLLBACK TO SAVEPOINT " + name);
      exec("RELEASE SAVEPOINT " + name);
    }
    throw;
  }
}

}  // namespace vc::db
