// A database connection as the store sees it; one implementation per dialect.
#pragma once

#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/store.h"

namespace vc::db {

class Connection {
 public:
  virtual ~Connection() = default;
  // The first `keep` rows, and how many rows the query gives in all.
  virtual Counted query_counted(std::string_view sql, const Params& params, std::size_t keep) = 0;
  Rows query(std::string_view sql, const Params& params) {
    return query_counted(sql, params, std::numeric_limits<std::size_t>::max()).rows;
  }
  virtual std::int64_t exec(std::string_view sql, const Params& params) = 0;
  virtual void begin(Mode mode) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // A statement that may write has run since the transaction began.
  virtual bool wrote() const = 0;
};

std::unique_ptr<Store> open_sqlite_store(const std::string& path, StoreOptions options);
std::unique_ptr<Store> open_postgres_store(const std::string& url, StoreOptions options);

// The statement with each `?` outside quotes and comments numbered `$1`, `$2`,
// ... as PostgreSQL writes placeholders; `count` receives how many there were.
std::string numbered_placeholders(std::string_view sql, int& count);

// The advisory lock every PostgreSQL write unit holds until it ends.
inline constexpr std::int64_t WRITER_LOCK_KEY = 0x76632d7772697465;  // "vc-write"

}  // namespace vc::db
