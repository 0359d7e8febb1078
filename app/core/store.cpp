#include "app/core/store.h"

#include "app/core/connection.h"

namespace vc::db {

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const Value& Row::operator[](std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == column) return values_[i];
  throw DbError("no column " + std::string(column) + " in result");
}

bool Row::is_null(std::string_view column) const {
  return std::holds_alternative<std::monostate>((*this)[column]);
}

std::string Row::str(std::string_view column) const {
  const auto& v = (*this)[column];
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return {};
}

std::int64_t Row::i64(std::string_view column) const {
  const auto& v = (*this)[column];
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    try {
      return std::stoll(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

double Row::num(std::string_view column) const {
  const auto& v = (*this)[column];
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return 0;
}

bool Row::flag(std::string_view column) const { return i64(column) != 0; }

std::optional<std::string> Row::opt_str(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return str(column);
}

std::optional<std::int64_t> Row::opt_i64(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return i64(column);
}

std::unique_ptr<Store> Store::open(const std::string& database_url, int readers) {
  constexpr std::string_view sqlite_prefix = "sqlite:///";
  if (database_url.starts_with(sqlite_prefix)) {
    const auto path = database_url.substr(sqlite_prefix.size());
    if (path.empty()) throw DbError("DATABASE_URL names no SQLite file");
    return open_sqlite_store(path, readers);
  }
  throw DbError("unsupported DATABASE_URL scheme (expected sqlite:///path)");
}

Unit::Unit(Store& store, Mode mode) : store_(store), mode_(mode) {}

Unit::~Unit() {
  if (!conn_) return;
  try {
    conn_->rollback();
  } catch (...) {
    // The connection is handed back regardless; a broken one is replaced on next use.
  }
  store_.release(std::move(conn_), mode_);
}

Connection& Unit::conn() {
  if (!conn_) conn_ = store_.acquire(mode_);
  return *conn_;
}

Dialect Unit::dialect() const { return store_.dialect(); }

Rows Unit::query(std::string_view sql, const Params& params) { return conn().query(sql, params); }

std::optional<Row> Unit::query_one(std::string_view sql, const Params& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t Unit::exec(std::string_view sql, const Params& params) {
  return conn().exec(sql, params);
}

void Unit::commit() {
  if (!conn_) return;
  auto c = std::move(conn_);
  try {
    c->commit();
  } catch (...) {
    try {
      c->rollback();
    } catch (...) {
    }
    store_.release(std::move(c), mode_);
    throw;
  }
  store_.release(std::move(c), mode_);
}

void Unit::rollback() {
  if (!conn_) return;
  auto c = std::move(conn_);
  try {
    c->rollback();
  } catch (...) {
  }
  store_.release(std::move(c), mode_);
}

}  // namespace vc::db
