// Declarative table definitions: one declaration creates missing tables and
// indexes, feeds the schema-drift check and gives inserts their defaults.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/store.h"

namespace vc::auth {
struct User;
}
namespace vc::db {
class Scope;
}
namespace vc::auth {
db::Scope scope(const User& user);
}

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

// The record struct a table maps to (its described members, in order).
struct RecordInfo {
  std::string name;
  std::vector<std::string> members;
};

struct Table {
  std::string name;
  // Ids of new rows are new_id(id_prefix, id_length); empty for tables whose
  // key is not made by the store (the clinic's own id, a user's security row).
  std::string id_prefix{};
  std::size_t id_length = 6;
  std::vector<Column> columns{};
  std::vector<Index> indexes{};
  // Text columns searched for fragments anywhere inside them (text_match);
  // the store keeps a trigram index over them.
  std::vector<std::string> text_search{};
  std::optional<RecordInfo> record{};

  const Column* column(std::string_view name) const;
  bool scoped() const { return column("clinic_id") != nullptr; }
};

// Problems with a table's record: members the table does not declare.
std::vector<std::string> record_problems(const Table& table);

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

// Clinic scoping: every query of clinic data names the caller's clinic. A
// scope comes only from the signed-in caller (auth::scope) or, for start-up
// and background steps, from the installation itself: never from input.
class Scope {
 public:
  const std::string& clinic_id() const { return clinic_id_; }
  static Scope installation();

 private:
  explicit Scope(std::string clinic_id) : clinic_id_(std::move(clinic_id)) {}
  friend Scope auth::scope(const auth::User& user);
  std::string clinic_id_;
};

using Values = std::vector<std::pair<std::string, Value>>;

// INSERT of a clinic table's row for the scope's clinic: clinic_id is set
// here (a different one in `values` is a MisuseError). auto_now columns not
// given get utcnow(). A table with an id prefix retries with a fresh id when
// the one drawn is taken; returns the id stored. Column names come from the
// declaration (never from input): an unknown name throws.
std::string insert(Unit& db, const Scope& scope, const Table& table, Values values);
// The same for a table that holds no clinic data (it has no clinic_id).
std::string insert_global(Unit& db, const Table& table, Values values);

// UPDATE table SET ... WHERE clinic_id = <scope> AND <key_column> = key;
// returns rows changed. A write made for one clinic's staff never reaches
// another clinic's row.
std::int64_t update(Unit& db, const Scope& scope, const Table& table, const std::string& key_column,
                    const Value& key, const Values& values);

// SELECT * FROM table WHERE clinic_id = ? [AND (where)] [tail]
Rows select(Unit& db, const Scope& scope, const Table& table, std::string_view where = {},
            Params params = {}, std::string_view tail = {});
std::optional<Row> select_one(Unit& db, const Scope& scope, const Table& table,
                              std::string_view where = {}, Params params = {});

// Substring search over a table's `text_search` columns. SQLite keeps an FTS5
// trigram table `<table>_search` in step by triggers; PostgreSQL a GIN trigram
// index (pg_trgm) per column. Both find the same rows: any listed column
// containing its fragment, ASCII letters in either case.
//
// Creates what the dialect needs when it is missing (and fills it).
void ensure_text_search(Unit& db, const Table& table);
bool has_text_search(Unit& db, const Table& table);

// Rows of `table` where any (column, fragment) pair matches: read them
// `FROM <from>` (the table itself, or the table joined to its index) and add
// `where` (when not empty) to the query's conditions. Parameters: `from_params`
// before any of the query's own, `where_params` at the condition's place.
struct TextMatch {
  std::string from;
  Params from_params;
  std::string where;
  Params where_params;
};
TextMatch text_match(Unit& db, const Table& table,
                     const std::vector<std::pair<std::string, std::string>>& any_of);

namespace detail {
// The insert beneath both kinds: for the store's own mechanisms (the audit
// trail records rows of every clinic and of none), never for feature code.
std::string insert_row(Unit& db, const Table& table, Values values);
}  // namespace detail

}  // namespace vc::db
