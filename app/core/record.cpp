/*
 * Parses a column's stored text as JSON for the record readers, turning malformed text into a
 * DbError naming the column.
 */
#include "app/core/record.h"

namespace vc::db::record_detail {

boost::json::value parse_json_column(std::string_view column, const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) throw DbError("column " + std::string(column) + " holds text that is not JSON");
  return v;
}

}  // namespace vc::db::record_detail
