// Records: a table's row as a struct described once (BOOST_DESCRIBE_STRUCT),
// from which reading a row and writing its values are generated, so no field
// list is ever written out twice by hand.
//
// Member types and their columns: std::string (text), std::int64_t
// (integer), double (real; an integer widens), bool (0/1), boost::json::object
// and boost::json::array and std::vector<std::string> (JSON text), and
// std::optional of any of these (NULL). Reading is strict: a null in a plain
// member, a value of another kind or unreadable JSON is a DbError.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/core/json.h"
#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::db {

namespace record_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

boost::json::value parse_json_column(std::string_view column, const std::string& text);

template <class M>
void read(const Row& row, std::string_view column, M& out) {
  if constexpr (is_optional<M>::value) {
    if (row.is_null(column)) {
      out.reset();
    } else {
      typename M::value_type inner{};
      read(row, column, inner);
      out = std::move(inner);
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = row.str(column);
  } else if constexpr (std::is_same_v<M, bool>) {
    out = row.flag(column);
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    out = row.i64(column);
  } else if constexpr (std::is_same_v<M, double>) {
    out = row.num(column);
  } else if constexpr (std::is_same_v<M, boost::json::object>) {
    auto v = parse_json_column(column, row.str(column));
    if (!v.is_object()) throw DbError("column " + std::string(column) + " holds no JSON object");
    out = std::move(v.as_object());
  } else if constexpr (std::is_same_v<M, boost::json::array>) {
    auto v = parse_json_column(column, row.str(column));
    if (!v.is_array()) throw DbError("column " + std::string(column) + " holds no JSON list");
    out = std::move(v.as_array());
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    auto v = parse_json_column(column, row.str(column));
    if (!v.is_array()) throw DbError("column " + std::string(column) + " holds no JSON list");
    out.clear();
    for (const auto& item : v.as_array()) {
      if (!item.is_string())
        throw DbError("column " + std::string(column) + " holds a list item that is not text");
      out.emplace_back(item.as_string());
    }
  } else {
    static_assert(sizeof(M) == 0, "no column mapping for this member type");
  }
}

template <class M>
Value write(const M& v) {
  if constexpr (is_optional<M>::value) {
    return v ? write(*v) : null();
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                       std::is_same_v<M, std::int64_t> || std::is_same_v<M, double>) {
    return val(v);
  } else if constexpr (std::is_same_v<M, boost::json::object> ||
                       std::is_same_v<M, boost::json::array>) {
    return core::serialize(v);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return core::serialize(boost::json::value_from(v));
  } else {
    static_assert(sizeof(M) == 0, "no column mapping for this member type");
  }
}

template <class T>
using members = boost::describe::describe_members<T, boost::describe::mod_public>;

}  // namespace record_detail

template <class T>
T from_row(const Row& row) {
  T out{};
  boost::mp11::mp_for_each<record_detail::members<T>>(
      [&](auto d) { record_detail::read(row, d.name, out.*d.pointer); });
  return out;
}

template <class T>
std::vector<T> from_rows(const Rows& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(from_row<T>(r));
  return out;
}

// Every member as a column value, in declaration order.
template <class T>
Values values_of(const T& record) {
  Values out;
  boost::mp11::mp_for_each<record_detail::members<T>>(
      [&](auto d) { out.emplace_back(d.name, record_detail::write(record.*d.pointer)); });
  return out;
}

// Only the named members (a partial update).
template <class T>
Values values_of(const T& record, const std::vector<std::string_view>& names) {
  Values all = values_of(record), out;
  for (auto& [k, v] : all)
    for (auto n : names)
      if (k == n) out.emplace_back(std::move(k), std::move(v));
  if (out.size() != names.size()) throw MisuseError("values_of names a member the record lacks");
  return out;
}

template <class T>
RecordInfo describe_record(std::string name) {
  RecordInfo info{std::move(name), {}};
  boost::mp11::mp_for_each<record_detail::members<T>>(
      [&](auto d) { info.members.emplace_back(d.name); });
  return info;
}

// Inserts `record` for the scope's clinic: sets its clinic_id, and its id to
// the one stored (a collision is retried with a fresh id). Empty text in a
// column with a creation-time default takes the time of insertion.
template <class T>
void insert(Unit& db, const Scope& scope, const Table& table, T& record) {
  record.clinic_id = scope.clinic_id();
  auto values = values_of(record);
  std::erase_if(values, [&](const auto& v) {
    const auto* c = table.column(v.first);
    const auto* text = std::get_if<std::string>(&v.second);
    return c && c->auto_now && text && text->empty();
  });
  record.id = insert(db, scope, table, std::move(values));
}

// The row of that id in the scope's clinic.
template <class T>
std::optional<T> find(Unit& db, const Scope& scope, const Table& table, const std::string& id) {
  auto row = select_one(db, scope, table, "id = ?", {id});
  if (!row) return std::nullopt;
  return from_row<T>(*row);
}

}  // namespace vc::db
