#include "app/core/store.h"

#include "app/core/connection.h"

namespace vc::db {

namespace {

thread_local int writers_held = 0;

const char* kind_of(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "null";
  if (std::holds_alternative<std::int64_t>(v)) return "an integer";
  if (std::holds_alternative<double>(v)) return "a real number";
  return "text";
}

[[noreturn]] void wrong_kind(std::string_view column, const Value& v, const char* wanted) {
  throw DbError("column " + std::string(column) + " holds " + kind_of(v) + ", not " + wanted);
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const Value& Row::operator[](std::string_view column) const {
  // The first column of that name, as a join that repeats a name expects.
  for (std::size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == column) return values_[i];
  throw DbError("no column " + std::string(column) + " in result");
}

bool Row::is_null(std::string_view column) const {
  return std::holds_alternative<std::monostate>((*this)[column]);
}

const std::string& Row::str(std::string_view column) const {
  const auto& v = (*this)[column];
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  wrong_kind(column, v, "text");
}

std::int64_t Row::i64(std::string_view column) const {
  const auto& v = (*this)[column];
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  wrong_kind(column, v, "an integer");
}

double Row::num(std::string_view column) const {
  const auto& v = (*this)[column];
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  wrong_kind(column, v, "a number");
}

bool Row::flag(std::string_view column) const {
  const auto& v = (*this)[column];
  if (auto* i = std::get_if<std::int64_t>(&v); i && (*i == 0 || *i == 1)) return *i == 1;
  wrong_kind(column, v, "a boolean 0 or 1");
}

std::optional<std::string> Row::opt_str(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return str(column);
}

std::optional<std::int64_t> Row::opt_i64(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return i64(column);
}

std::optional<double> Row::opt_num(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return num(column);
}

std::unique_ptr<Store> Store::open(const std::string& database_url, StoreOptions options) {
  constexpr std::string_view sqlite_prefix = "sqlite:///";
  if (database_url.starts_with(sqlite_prefix)) {
    const auto path = database_url.substr(sqlite_prefix.size());
    if (path.empty()) throw DbError("DATABASE_URL names no SQLite file");
    return open_sqlite_store(path, options);
  }
  if (database_url.starts_with("postgresql://") || database_url.starts_with("postgres://"))
    return open_postgres_store(database_url, options);
  throw DbError(
      "unsupported DATABASE_URL scheme (expected sqlite:///path or postgresql://user@host/db)");
}

bool writer_held() { return writers_held > 0; }

void forbid_while_writer_held(std::string_view what) {
  if (writer_held())
    throw MisuseError(std::string(what) +
                      " may wait on the network and must not run while the database writer is "
                      "held: commit first");
}

Unit::Unit(Store& store, Mode mode) : store_(store), mode_(mode) {}

Unit::~Unit() {
  if (state_ != State::Open) return;
  try {
    conn_->rollback();
    release(true);
  } catch (...) {
    release(false);
  }
}

Connection& Unit::conn() {
  if (state_ == State::Closed)
    throw MisuseError("unit of work used after commit or rollback: open a new one");
  if (state_ == State::Fresh) {
    if (mode_ == Mode::Write && writer_held())
      throw MisuseError(
          "a second write unit on one thread would wait for itself: use the unit already open");
    conn_ = store_.acquire(mode_);
    if (mode_ == Mode::Write) ++writers_held;
    state_ = State::Open;
  }
  return *conn_;
}

void Unit::release(bool healthy) {
  if (mode_ == Mode::Write) --writers_held;
  state_ = State::Closed;
  store_.release(std::move(conn_), mode_, healthy);
}

Dialect Unit::dialect() const { return store_.dialect(); }

bool Unit::dirty() const { return state_ == State::Open && conn_->wrote(); }

Rows Unit::query(std::string_view sql, const Params& params) { return conn().query(sql, params); }

Counted Unit::query_counted(std::string_view sql, const Params& params, std::size_t keep) {
  return conn().query_counted(sql, params, keep);
}

std::optional<Row> Unit::query_one(std::string_view sql, const Params& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t Unit::exec(std::string_view sql, const Params& params) {
  return conn().exec(sql, params);
}

void Unit::end(bool commit) {
  if (state_ == State::Closed)
    throw MisuseError(std::string(commit ? "commit" : "rollback") +
                      " of a unit of work already ended");
  if (state_ == State::Fresh) {
    state_ = State::Closed;
    return;
  }
  try {
    if (commit)
      conn_->commit();
    else
      conn_->rollback();
  } catch (...) {
    // A failed commit leaves the transaction open: roll it back, and never
    // hand out a connection whose state is unknown.
    bool healthy = false;
    try {
      conn_->rollback();
      healthy = true;
    } catch (...) {
    }
    release(healthy);
    throw;
  }
  release(true);
}

void Unit::commit() { end(true); }
void Unit::rollback() { end(false); }

}  // namespace vc::db
