// The store: one database per installation, reached through units of work.
// Feature code writes portable SQL with `?` placeholders and bound values only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);
  const Value& operator[](std::string_view column) const;  // throws DbError for an unknown column
  bool is_null(std::string_view column) const;
  std::string str(std::string_view column) const;   // "" when null
  std::int64_t i64(std::string_view column) const;  // 0 when null
  double num(std::string_view column) const;
  bool flag(std::string_view column) const;
  std::optional<std::string> opt_str(std::string_view column) const;
  std::optional<std::int64_t> opt_i64(std::string_view column) const;
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};
using Rows = std::vector<Row>;

enum class Dialect { Sqlite, Postgres };
enum class Mode { Read, Write };

class Connection;

class Store {
 public:
  // Opens the store named by a database URL ("sqlite:///path"). Connections
  // are made on demand; nothing is touched until the first unit of work.
  static std::unique_ptr<Store> open(const std::string& database_url, int readers = 4);
  virtual ~Store() = default;
  virtual Dialect dialect() const = 0;
  // Opens one connection and runs SELECT 1; throws DbError carrying the driver's text.
  virtual void ping() = 0;
  // Closes every pooled connection (shutdown).
  virtual void close() = 0;

  // Used by Unit: a connection for the mode, in a transaction of that mode.
  virtual std::shared_ptr<Connection> acquire(Mode mode) = 0;
  virtual void release(std::shared_ptr<Connection> conn, Mode mode) = 0;
};

// One unit of work: a transaction opened on first use, committed explicitly.
// Anything not committed is rolled back when the unit closes. Write units open
// with BEGIN IMMEDIATE so a read-then-write never fails on a lock upgrade.
class Unit {
 public:
  Unit(Store& store, Mode mode);
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  Rows query(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // Runs a statement; returns the number of rows it changed.
  std::int64_t exec(std::string_view sql, const Params& params = {});
  // Commit and rollback end the transaction and hand the connection back; a
  // later statement opens a new transaction.
  void commit();
  void rollback();

  Mode mode() const { return mode_; }
  Dialect dialect() const;
  Store& store() { return store_; }

 private:
  Connection& conn();
  Store& store_;
  Mode mode_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace vc::db
