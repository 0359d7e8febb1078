// A database connection as the store sees it; one implementation per dialect.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/core/store.h"

namespace vc::db {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Rows query(std::string_view sql, const Params& params) = 0;
  virtual std::int64_t exec(std::string_view sql, const Params& params) = 0;
  virtual void begin(Mode mode) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // A statement that may write has run since the transaction began.
  virtual bool wrote() const = 0;
};

std::unique_ptr<Store> open_sqlite_store(const std::string& path, StoreOptions options);

}  // namespace vc::db
