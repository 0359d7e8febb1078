/*
 * Turns declarative Table and Column values into SQLite or PostgreSQL DDL, creates missing tables
 * and indexes, and runs INSERT, UPDATE and SELECT statements bound to one clinic. Columns start
 * from a col:: factory and are refined by chained rvalue builders; create_missing validates each
 * table's record, creates absent tables, then creates only the indexes whose columns the live
 * table has. insert and insert_global check whether the table carries clinic_id and then share
 * detail::insert_row, which fills auto_now columns, draws ids and retries when a drawn id is
 * taken. update and select always add a clinic_id condition taken from a Scope, whose constructor
 * is private.
 */
#include "app/core/table.h"

#include <fmt/format.h>

#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/core/settings.h"

namespace vc::db {

// Each builder can only be called on an rvalue and moves the column out, so a chain such as
// col::str("name").not_null().unique() yields one Column; primary, now and def also clear
// is_nullable, so a column given a default or made primary becomes NOT NULL.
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
// Only name and type are set; every flag keeps the struct's defaults (nullable, not primary, not
// unique, not indexed, no default).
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

// A linear scan in declaration order, returning the first match or nullptr; scoped() and
// known_column both depend on the nullptr for a missing name.
const Column* Table::column(std::string_view name) const {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

std::string type_name(ColType type, Dialect dialect) {
  if (dialect == Dialect::Postgres) {
    switch (type) {
      // Byte order, as SQLite compares text: names sort alike on both.
      case ColType::String:
        return "text COLLATE \"C\"";
      case ColType::Integer:
        return "bigint";
      case ColType::Float:
        return "double precision";
      case ColType::Boolean:
        return "boolean";
      case ColType::Date:
        return "date";
      case ColType::DateTime:
        return "timestamp";
      // json, not jsonb: jsonb reorders keys, and answers must keep the
      // order the record was written in.
      case ColType::Json:
        return "json";
    }
  }
  // Every dialect other than Postgres gets these generic names.
  switch (type) {
    case ColType::String:
      return "VARCHAR";
    case ColType::Integer:
      return "INTEGER";
    case ColType::Float:
      return "FLOAT";
    case ColType::Boolean:
      return "BOOLEAN";
    case ColType::Date:
      return "DATE";
    case ColType::DateTime:
      return "DATETIME";
    case ColType::Json:
      return "JSON";
  }
  // Reached only for a value outside the enum, since every case above returns.
  return "VARCHAR";
}

namespace {

// Renders a declared default as SQL text: monostate gives NULL, integers and doubles are written
// as numbers, and a string is single-quoted with each quote doubled, so O'Brien becomes
// 'O''Brien'. Outside Postgres a boolean 1 stays the number 1.
std::string sql_literal(const Value& v, ColType type, Dialect dialect) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  // Flags are 0/1 in code; a PostgreSQL boolean takes no integer default.
  if (type == ColType::Boolean && dialect == Dialect::Postgres)
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i ? "TRUE" : "FALSE";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  std::string out = "'";
  for (char c : std::get<std::string>(v)) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Columns flagged indexed come first, named ix_<table>_<column>. Primary columns are skipped
// because the primary key already indexes them. Declared indexes follow. create_missing pairs this
// list by position with create_index_sql's output, which is built from this same function.
std::vector<Index> all_indexes(const Table& table) {
  std::vector<Index> out;
  for (const auto& c : table.columns)
    if (c.is_indexed && !c.is_primary)
      out.push_back({fmt::format("ix_{}_{}", table.name, c.name), {c.name}, false, {}});
  out.insert(out.end(), table.indexes.begin(), table.indexes.end());
  return out;
}

}  // namespace

// For SQLite, a table pet with str("id").primary() and integer("age").def(0) gives CREATE TABLE
// pet (id VARCHAR NOT NULL, age INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (id)). Primary columns are
// gathered into one table constraint, so several of them form a composite key.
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
    if (c.default_value) sql += " DEFAULT " + sql_literal(*c.default_value, c.type, dialect);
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

// IF NOT EXISTS makes every statement safe to rerun at each start, and a non-empty where turns it
// into a partial index. The output order matches all_indexes.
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

// Postgres is searched only within current_schema() and SQLite through sqlite_master; the name is
// passed as a parameter, and the result is whether any row came back.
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

// Tables are handled in the order given. A record problem throws before that table or any later
// one is touched, but tables earlier in the list have already been created.
std::vector<std::string> create_missing(Unit& db, const std::vector<const Table*>& tables) {
  std::vector<std::string> existed;
  for (const auto* t : tables) {
    // A record member without a column would be written nowhere: refuse to start.
    if (auto problems = record_problems(*t); !problems.empty()) throw DbError(problems.front());
    // An existing table is left exactly as it is, even when its columns differ from the
    // declaration; only its name is recorded.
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
    // Both lists come from all_indexes(*t) in the same order, so sqls[i] is the statement for
    // ixs[i].
    const auto sqls = create_index_sql(*t);
    const auto ixs = all_indexes(*t);
    // An index on (owner, name) is skipped while the live table lacks name, and it is created at a
    // later run once both columns exist.
    for (std::size_t i = 0; i < ixs.size(); ++i)
      if (std::all_of(ixs[i].columns.begin(), ixs[i].columns.end(), have)) db.exec(sqls[i]);
  }
  return existed;
}

// Names are compared exactly, so a column that differs only in case counts as missing.
std::vector<const Column*> missing_columns(Unit& db, const Table& table) {
  const auto live = live_columns(db, table.name);
  std::vector<const Column*> out;
  for (const auto& c : table.columns)
    if (std::find(live.begin(), live.end(), c.name) == live.end()) out.push_back(&c);
  return out;
}

// A table without a record has no problems; otherwise there is one message per undeclared member,
// and create_missing reports only the first.
std::vector<std::string> record_problems(const Table& table) {
  std::vector<std::string> out;
  if (!table.record) return out;
  for (const auto& m : table.record->members)
    if (!table.column(m))
      out.push_back("record " + table.record->name + " has member " + m + " that table " +
                    table.name + " does not declare");
  return out;
}

Scope Scope::installation() { return Scope(core::settings()->clinic_id); }

namespace {

// A collision of new_id's six characters is rare but real under load; no
// caller should ever see one.
constexpr int ID_ATTEMPTS = 5;

// Column names are pasted into SQL text, so every name from values or from a key column must pass
// through here before a statement is built; an unknown name throws a DbError.
const Column& known_column(const Table& table, const std::string& name) {
  const auto* c = table.column(name);
  if (!c) throw DbError("table " + table.name + " has no column " + name);
  return *c;
}

// Returns a pointer into the vector, which a later emplace_back may invalidate, so insert_row
// looks its pointers up again after each append.
Value* find_value(Values& values, std::string_view name) {
  for (auto& [k, v] : values)
    if (k == name) return &v;
  return nullptr;
}

// Columns and ? marks follow the order of values, and insert_row pushes its params in that same
// order. For example, {("id",…),("name",…)} gives INSERT INTO pet (id, name) VALUES (?, ?).
std::string insert_sql(const Table& table, const Values& values) {
  std::string cols, marks;
  for (const auto& [name, value] : values) {
    known_column(table, name);
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += name;
    marks += "?";
  }
  return "INSERT INTO " + table.name + " (" + cols + ") VALUES (" + marks + ")";
}

}  // namespace

namespace detail {

std::string insert_row(Unit& db, const Table& table, Values values) {
  for (const auto& c : table.columns)
    if (c.auto_now && !find_value(values, c.name))
      values.emplace_back(c.name, core::iso_datetime(core::utcnow()));
  // The store draws the id when the caller gave none; only an id it drew
  // itself may be replaced after a collision.
  Value* id = find_value(values, "id");
  // The id lookup happens after the auto_now appends, so the pointer cannot be left dangling by
  // them.
  const auto* given = id ? std::get_if<std::string>(id) : nullptr;
  // The store draws an id only when the table has a prefix and the id is absent or an empty
  // string. A non-empty id, a non-string id, or an empty prefix means the row is inserted once as
  // given.
  const bool draws = !table.id_prefix.empty() && (!id || (given && given->empty()));
  if (draws && !id) {
    values.emplace_back("id", std::string());
    id = &values.back().second;
  }
  if (draws) *id = core::new_id(table.id_prefix, table.id_length);
  const auto sql = insert_sql(table, values);
  Params params;
  params.reserve(values.size());
  for (const auto& [name, value] : values) params.push_back(value);
  // Without a drawn id this is a single plain insert, so any conflict fails as exec reports it.
  // The result is the id when it is text, and an empty string otherwise.
  if (!draws) {
    db.exec(sql, params);
    const auto* text = id ? std::get_if<std::string>(id) : nullptr;
    return text ? *text : std::string();
  }
  // Params mirror values position by position, so this index also addresses the id inside params;
  // the loop always stops because a drawing insert always has an "id" entry.
  std::size_t index = 0;
  while (values[index].first != "id") ++index;
  // A taken id inserts nothing instead of failing, so the transaction goes on
  // without a savepoint (which also made SQLite flush the search index on
  // every registration); any other constraint still fails the statement.
  const auto skip_taken = sql + " ON CONFLICT (id) DO NOTHING";
  // exec returns the rows changed, and 1 means the row went in. There are at most five attempts
  // with four fresh draws between them, and then a PrimaryKeyError. The id returned is read from
  // params, because values still holds the first draw.
  for (int attempt = 1;; ++attempt) {
    if (db.exec(skip_taken, params) == 1) return std::get<std::string>(params[index]);
    if (attempt == ID_ATTEMPTS)
      throw PrimaryKeyError("no free id for " + table.name + " after " +
                            std::to_string(ID_ATTEMPTS) + " attempts");
    params[index] = core::new_id(table.id_prefix, table.id_length);
  }
}

}  // namespace detail

// The table must carry clinic_id. A clinic_id given in values must be a string equal to the
// scope's clinic; a missing one is appended, so no caller can insert for another clinic.
std::string insert(Unit& db, const Scope& scope, const Table& table, Values values) {
  if (!table.scoped())
    throw MisuseError("table " + table.name + " holds no clinic data: use insert_global");
  if (auto* given = find_value(values, "clinic_id")) {
    const auto* text = std::get_if<std::string>(given);
    if (!text || *text != scope.clinic_id())
      throw MisuseError("insert into " + table.name + " names another clinic than its scope");
  } else {
    values.emplace_back("clinic_id", scope.clinic_id());
  }
  return detail::insert_row(db, table, std::move(values));
}

// The mirror of insert: a table with clinic_id is refused here.
std::string insert_global(Unit& db, const Table& table, Values values) {
  if (table.scoped())
    throw MisuseError("table " + table.name + " holds clinic data: insert it with a scope");
  return detail::insert_row(db, table, std::move(values));
}

// The key column is checked before the empty-values shortcut, so an unknown key throws even when
// nothing would change. Params run SET values, then the clinic, then the key, matching the ?s;
// values {("name","Rex")} with key id gives UPDATE pet SET name = ? WHERE clinic_id = ? AND id =
// ?.
std::int64_t update(Unit& db, const Scope& scope, const Table& table, const std::string& key_column,
                    const Value& key, const Values& values) {
  known_column(table, key_column);
  if (values.empty()) return 0;
  std::string sets;
  Params params;
  for (const auto& [name, value] : values) {
    if (name == "clinic_id") throw MisuseError("a row never moves to another clinic");
    known_column(table, name);
    if (!sets.empty()) sets += ", ";
    sets += name + " = ?";
    params.push_back(value);
  }
  params.push_back(scope.clinic_id());
  params.push_back(key);
  return db.exec(
      "UPDATE " + table.name + " SET " + sets + " WHERE clinic_id = ? AND " + key_column + " = ?",
      params);
}

// The caller's condition is wrapped in parentheses so an OR inside it stays under the clinic
// filter. The clinic id is put first among the params because its ? comes first; where and tail
// are pasted in as raw SQL.
Rows select(Unit& db, const Scope& scope, const Table& table, std::string_view where, Params params,
            std::string_view tail) {
  std::string sql = "SELECT * FROM " + table.name + " WHERE clinic_id = ?";
  if (!where.empty()) sql += " AND (" + std::string(where) + ")";
  if (!tail.empty()) sql += " " + std::string(tail);
  params.insert(params.begin(), scope.clinic_id());
  return db.query(sql, params);
}

// There is no ORDER BY unless the where text carries one, so with several matches the database
// picks the row; no rows gives nullopt.
std::optional<Row> select_one(Unit& db, const Scope& scope, const Table& table,
                              std::string_view where, Params params) {
  auto rows = select(db, scope, table, where, std::move(params), "LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

}  // namespace vc::db
