// Substring search over declared text columns, on each dialect's own trigram
// index, behind one call, so feature code never learns the dialect.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>

#include "app/core/contains.h"
#include "app/core/table.h"

namespace vc::db {

namespace {

std::string search_table(const Table& table) { return table.name + "_search"; }

std::string trigram_index(const Table& table, const std::string& column) {
  return "ix_" + table.name + "_" + column + "_trgm";
}

// A fragment that must match literally inside LIKE '%...%'.
std::string like_contains(std::string_view fragment) {
  std::string out = "%";
  for (char c : fragment) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

// Trigrams find a fragment of three characters or more.
bool trigram_searchable(std::string_view fragment) {
  std::size_t chars = 0;
  for (unsigned char c : fragment)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars >= 3;
}

// A full-text phrase that matches `text` literally as a substring: inside
// double quotes nothing is an operator, and a quote is written twice.
std::string fts_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void ensure_sqlite(Unit& db, const Table& table) {
  // External content: the index holds trigrams only and reads the columns
  // from the table by rowid. A VACUUM may renumber those rowids, so anything
  // that ever runs one must rebuild this index afterwards.
  const auto fts = search_table(table);
  const auto& cols = table.text_search;
  const auto col_list = fmt::format("{}", fmt::join(cols, ", "));
  std::vector<std::string> news, olds;
  for (const auto& c : cols) {
    news.push_back("new." + c);
    olds.push_back("old." + c);
  }
  const auto new_vals = fmt::format("new.rowid, {}", fmt::join(news, ", "));
  const auto old_vals = fmt::format("old.rowid, {}", fmt::join(olds, ", "));
  db.exec(
      fmt::format("CREATE VIRTUAL TABLE {} USING fts5({}, content='{}', content_rowid='rowid', "
                  "tokenize='trigram')",
                  fts, col_list, table.name));
  db.exec(
      fmt::format("CREATE TRIGGER {0}_insert AFTER INSERT ON {1} BEGIN "
                  "INSERT INTO {0}(rowid, {2}) VALUES ({3}); END",
                  fts, table.name, col_list, new_vals));
  db.exec(
      fmt::format("CREATE TRIGGER {0}_delete AFTER DELETE ON {1} BEGIN "
                  "INSERT INTO {0}({0}, rowid, {2}) VALUES ('delete', {3}); END",
                  fts, table.name, col_list, old_vals));
  db.exec(
      fmt::format("CREATE TRIGGER {0}_update AFTER UPDATE OF {2} ON {1} BEGIN "
                  "INSERT INTO {0}({0}, rowid, {2}) VALUES ('delete', {3}); "
                  "INSERT INTO {0}(rowid, {2}) VALUES ({4}); END",
                  fts, table.name, col_list, old_vals, new_vals));
  db.exec(fmt::format("INSERT INTO {0}({0}) VALUES ('rebuild')", fts));
}

void ensure_postgres(Unit& db, const Table& table) {
  // pg_trgm is a trusted extension: the database's owner may create it.
  db.exec("CREATE EXTENSION IF NOT EXISTS pg_trgm");
  for (const auto& c : table.text_search)
    db.exec(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} USING gin ({} gin_trgm_ops)",
                        trigram_index(table, c), table.name, c));
}

}  // namespace

bool has_text_search(Unit& db, const Table& table) {
  if (table.text_search.empty()) return false;
  if (db.dialect() == Dialect::Sqlite) return table_exists(db, search_table(table));
  for (const auto& c : table.text_search)
    if (!db.query_one("SELECT 1 FROM pg_indexes WHERE schemaname = current_schema() AND "
                      "indexname = ?",
                      {trigram_index(table, c)}))
      return false;
  return true;
}

void ensure_text_search(Unit& db, const Table& table) {
  if (table.text_search.empty() || has_text_search(db, table)) return;
  if (db.dialect() == Dialect::Sqlite)
    ensure_sqlite(db, table);
  else
    ensure_postgres(db, table);
}

Contains contains(Unit& db, std::string_view column, std::string_view fragment) {
  // SQLite's LIKE ignores ASCII case already; PostgreSQL's ILIKE on a "C"
  // column does the same, and its trigram index serves it.
  const char* like =
      db.dialect() == Dialect::Sqlite ? " LIKE ? ESCAPE '\\'" : " ILIKE ? ESCAPE '\\'";
  return {std::string(column) + like, like_contains(fragment)};
}

TextMatch text_match(Unit& db, const Table& table,
                     const std::vector<std::pair<std::string, std::string>>& any_of) {
  for (const auto& [column, fragment] : any_of)
    if (std::find(table.text_search.begin(), table.text_search.end(), column) ==
        table.text_search.end())
      throw MisuseError("column " + column + " of " + table.name + " is not declared searchable");
  TextMatch out{.from = table.name, .from_params = {}, .where = {}, .where_params = {}};
  const bool sqlite = db.dialect() == Dialect::Sqlite;
  const bool trigrams = std::all_of(any_of.begin(), any_of.end(),
                                    [](const auto& p) { return trigram_searchable(p.second); });
  if (sqlite && trigrams && has_text_search(db, table)) {
    // The trigram index names the few rows that can match, and only those are
    // read (CROSS JOIN keeps SQLite from walking every row and probing the
    // index list instead).
    std::string match;
    for (const auto& [column, fragment] : any_of)
      match += (match.empty() ? "" : " OR ") + column + " : " + fts_phrase(fragment);
    const auto fts = search_table(table);
    out.from = fmt::format(
        "(SELECT rowid AS hit FROM {0} WHERE {0} MATCH ?) AS m CROSS JOIN {1} ON {1}.rowid = "
        "m.hit",
        fts, table.name);
    out.from_params.push_back(match);
    return out;
  }
  for (const auto& [column, fragment] : any_of) {
    auto c = contains(db, table.name + "." + column, fragment);
    out.where += (out.where.empty() ? "(" : " OR ") + c.sql;
    out.where_params.push_back(std::move(c.param));
  }
  if (!out.where.empty()) out.where += ")";
  return out;
}

}  // namespace vc::db
