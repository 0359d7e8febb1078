// Declarative table definitions: one declaration creates missing tables and
// indexes, feeds the schema-drift check and gives inserts their defaults.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/store.h"

namespace vc::db {

enum class ColType { String, Integer, Float, Boolean, Date, DateTime, Json };

struct Column {
  std::string name;
  ColType type = ColType::String;
  bool is_nullable = true;
  bool is_primary = false;
  bool is_unique = false;
  bool is_indexed = false;
  bool auto_now = false;  // filled with utcnow() on insert when not given
  std::optional<Value> default_value;

  Column not_null() &&;
  Column primary() &&;
  Column unique() &&;
  Column indexed() &&;
  Column now() &&;         // not null, default the UTC time of insertion
  Column def(Value v) &&;  // not null with this default
};

namespace col {
Column str(std::string name);
Column integer(std::string name);
Column real(std::string name);
Column boolean(std::string name);
Column date(std::string name);
Column datetime(std::string name);
Column json(std::string name);
}  // namespace col

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::string where;  // partial index condition, portable SQL
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<Index> indexes;

  const Column* column(std::string_view name) const;
};

// The column's type as the database names it (used in DDL and drift hints).
std::string type_name(ColType type, Dialect dialect);
std::string create_table_sql(const Table& table, Dialect dialect);
std::vector<std::string> create_index_sql(const Table& table);

bool table_exists(Unit& db, const std::string& table);
std::vector<std::string> live_columns(Unit& db, const std::string& table);

// Creates every missing table and index; returns the names of the tables that
// existed already. Existing tables are never altered.
std::vector<std::string> create_missing(Unit& db, const std::vector<const Table*>& tables);

// Columns the declaration has and the live table lacks, in declaration order.
std::vector<const Column*> missing_columns(Unit& db, const Table& table);

// Clinic scoping: every query of clinic data names the caller's clinic.
struct Scope {
  std::string clinic_id;
};

using Values = std::vector<std::pair<std::string, Value>>;

// INSERT with the given values; auto_now columns not given get utcnow().
// Column names come from the declaration (never from input): an unknown name throws.
void insert(Unit& db, const Table& table, Values values);
// UPDATE table SET ... WHERE <key_column> = key; returns rows changed.
std::int64_t update(Unit& db, const Table& table, const std::string& key_column, const Value& key,
                    const Values& values);
// The same, restricted to rows of the scope's clinic: a write made for one
// clinic's staff never reaches another clinic's row.
std::int64_t update(Unit& db, const Scope& scope, const Table& table, const std::string& key_column,
                    const Value& key, const Values& values);

// SELECT * FROM table WHERE clinic_id = ? [AND (where)] [tail]
Rows select(Unit& db, const Scope& scope, const Table& table, std::string_view where = {},
            Params params = {}, std::string_view tail = {});
std::optional<Row> select_one(Unit& db, const Scope& scope, const Table& table,
                              std::string_view where = {}, Params params = {});

}  // namespace vc::db
