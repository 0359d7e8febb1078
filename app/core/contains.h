// A substring condition in the dialect's own words, for queries that filter
// by a fragment outside the trigram index (see text_match in table.h).
#pragma once

#include <string>
#include <string_view>

#include "app/core/store.h"

namespace vc::db {

// `column` containing `fragment` literally, ASCII letters in either case, as
// a condition with one placeholder and the value to bind to it.
struct Contains {
  std::string sql;
  Value param;
};
Contains contains(Unit& db, std::string_view column, std::string_view fragment);

}  // namespace vc::db
