#include "app/core/table.h"

#include <fmt/format.h>

#include "app/core/clock.h"

namespace vc::db {

Column Column::not_null() && {
  is_nullable = false;
  return std::move(*this);
}
Column Column::primary() && {
  is_primary = true;
  is_nullable = false;
  return std::move(*this);
}
Column Column::unique() && {
  is_unique = true;
  return std::move(*this);
}
Column Column::indexed() && {
  is_indexed = true;
  return std::move(*this);
}
Column Column::now() && {
  auto_now = true;
  is_nullable = false;
  return std::move(*this);
}
Column Column::def(Value v) && {
  default_value = std::move(v);
  is_nullable = false;
  return std::move(*this);
}

namespace col {
namespace {
Column make(std::string name, ColType type) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}
}  // namespace
Column str(std::string name) { return make(std::move(name), ColType::String); }
Column integer(std::string name) { return make(std::move(name), ColType::Integer); }
Column real(std::string name) { return make(std::move(name), ColType::Float); }
Column boolean(std::string name) { return make(std::move(name), ColType::Boolean); }
Column date(std::string name) { return make(std::move(name), ColType::Date); }
Column datetime(std::string name) { return make(std::move(name), ColType::DateTime); }
Column json(std::string name) { return make(std::move(name), ColType::Json); }
}  // namespace col

const Column* Table::column(std::string_view name) const {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

std::string type_name(ColType type, Dialect dialect) {
  const bool pg = dialect == Dialect::Postgres;
  switch (type) {
    case ColType::String:
      return "VARCHAR";
    case ColType::Integer:
      return pg ? "BIGINT" : "INTEGER";
    case ColType::Float:
      return pg ? "DOUBLE PRECISION" : "FLOAT";
    case ColType::Boolean:
      return pg ? "INTEGER" : "BOOLEAN";
    case ColType::Date:
      return pg ? "VARCHAR(10)" : "DATE";
    case ColType::DateTime:
      return pg ? "VARCHAR(32)" : "DATETIME";
    case ColType::Json:
      return pg ? "TEXT" : "JSON";
  }
  return "VARCHAR";
}

namespace {

std::string sql_literal(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  std::string out = "'";
  for (char c : std::get<std::string>(v)) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::vector<Index> all_indexes(const Table& table) {
  std::vector<Index> out;
  for (const auto& c : table.columns)
    if (c.is_indexed && !c.is_primary)
      out.push_back({fmt::format("ix_{}_{}", table.name, c.name), {c.name}, false, {}});
  out.insert(out.end(), table.indexes.begin(), table.indexes.end());
  return out;
}

}  // namespace

std::string create_table_sql(const Table& table, Dialect dialect) {
  std::string sql = "CREATE TABLE " + table.name + " (";
  std::vector<std::string> primary;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const auto& c = table.columns[i];
    if (i > 0) sql += ", ";
    sql += c.name + " " + type_name(c.type, dialect);
    if (!c.is_nullable) sql += " NOT NULL";
    // Declared defaults are constants (the code supplies computed ones), so
    // every dialect reads them alike.
    if (c.default_value) sql += " DEFAULT " + sql_literal(*c.default_value);
    if (c.is_unique) sql += " UNIQUE";
    if (c.is_primary) primary.push_back(c.name);
  }
  if (!primary.empty()) {
    sql += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < primary.size(); ++i) sql += (i ? ", " : "") + primary[i];
    sql += ")";
  }
  return sql + ")";
}

std::vector<std::string> create_index_sql(const Table& table) {
  std::vector<std::string> out;
  for (const auto& ix : all_indexes(table)) {
    std::string sql = ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
    sql += "IF NOT EXISTS " + ix.name + " ON " + table.name + " (";
    for (std::size_t i = 0; i < ix.columns.size(); ++i) sql += (i ? ", " : "") + ix.columns[i];
    sql += ")";
    if (!ix.where.empty()) sql += " WHERE " + ix.where;
    out.push_back(std::move(sql));
  }
  return out;
}

bool table_exists(Unit& db, const std::string& table) {
  if (db.dialect() == Dialect::Postgres)
    return db
        .query_one(
            "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
            "AND table_name = ?",
            {table})
        .has_value();
  return db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table})
      .has_value();
}

std::vector<std::string> live_columns(Unit& db, const std::string& table) {
  std::vector<std::string> out;
  if (db.dialect() == Dialect::Postgres) {
    for (const auto& r :
         db.query("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                  "current_schema() AND table_name = ? ORDER BY ordinal_position",
                  {table}))
      out.push_back(r.str("column_name"));
    return out;
  }
  for (const auto& r : db.query("SELECT name FROM pragma_table_info(?)", {table}))
    out.push_back(r.str("name"));
  return out;
}

std::vector<std::string> create_missing(Unit& db, const std::vector<const Table*>& tables) {
  std::vector<std::string> existed;
  for (const auto* t : tables) {
    if (table_exists(db, t->name)) {
      existed.push_back(t->name);
    } else {
      db.exec(create_table_sql(*t, db.dialect()));
    }
    // Indexes are created only on the columns the live table has, so a table
    // missing a column still starts (the drift warning names it).
    const auto live = live_columns(db, t->name);
    const auto have = [&](const std::string& c) {
      return std::find(live.begin(), live.end(), c) != live.end();
    };
    const auto sqls = create_index_sql(*t);
    const auto ixs = all_indexes(*t);
    for (std::size_t i = 0; i < ixs.size(); ++i)
      if (std::all_of(ixs[i].columns.begin(), ixs[i].columns.end(), have)) db.exec(sqls[i]);
  }
  return existed;
}

std::vector<const Column*> missing_columns(Unit& db, const Table& table) {
  const auto live = live_columns(db, table.name);
  std::vector<const Column*> out;
  for (const auto& c : table.columns)
    if (std::find(live.begin(), live.end(), c.name) == live.end()) out.push_back(&c);
  return out;
}

namespace {
const Column& known_column(const Table& table, const std::string& name) {
  const auto* c = table.column(name);
  if (!c) throw DbError("table " + table.name + " has no column " + name);
  return *c;
}
}  // namespace

void insert(Unit& db, const Table& table, Values values) {
  for (const auto& c : table.columns) {
    if (!c.auto_now) continue;
    const bool given =
        std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == c.name; });
    if (!given) values.emplace_back(c.name, core::iso_datetime(core::utcnow()));
  }
  std::string cols, marks;
  Params params;
  for (auto& [name, value] : values) {
    known_column(table, name);
    if (!params.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += name;
    marks += "?";
    params.push_back(std::move(value));
  }
  db.exec("INSERT INTO " + table.name + " (" + cols + ") VALUES (" + marks + ")", params);
}

namespace {
std::int64_t update_where(Unit& db, const Table& table, const Values& values,
                          const std::string& where, const Params& where_params) {
  if (values.empty()) return 0;
  std::string sets;
  Params params;
  for (const auto& [name, value] : values) {
    known_column(table, name);
    if (!sets.empty()) sets += ", ";
    sets += name + " = ?";
    params.push_back(value);
  }
  params.insert(params.end(), where_params.begin(), where_params.end());
  return db.exec("UPDATE " + table.name + " SET " + sets + " WHERE " + where, params);
}
}  // namespace

std::int64_t update(Unit& db, const Table& table, const std::string& key_column, const Value& key,
                    const Values& values) {
  known_column(table, key_column);
  return update_where(db, table, values, key_column + " = ?", {key});
}

std::int64_t update(Unit& db, const Scope& scope, const Table& table, const std::string& key_column,
                    const Value& key, const Values& values) {
  known_column(table, key_column);
  return update_where(db, table, values, "clinic_id = ? AND " + key_column + " = ?",
                      {scope.clinic_id, key});
}

Rows select(Unit& db, const Scope& scope, const Table& table, std::string_view where, Params params,
            std::string_view tail) {
  std::string sql = "SELECT * FROM " + table.name + " WHERE clinic_id = ?";
  if (!where.empty()) sql += " AND (" + std::string(where) + ")";
  if (!tail.empty()) sql += " " + std::string(tail);
  params.insert(params.begin(), scope.clinic_id);
  return db.query(sql, params);
}

std::optional<Row> select_one(Unit& db, const Scope& scope, const Table& table,
                              std::string_view where, Params params) {
  auto rows = select(db, scope, table, where, std::move(params), "LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

}  // namespace vc::db
