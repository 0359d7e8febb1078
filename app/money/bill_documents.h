// Copies of bills as handed to patients: the exact HTML the console rendered,
// its SHA-256 (to tell copies apart and show a reprint identical, not as a
// security measure) and the bill's figures of that moment. A copy is never
// changed or deleted, and it is one of the marks that keep a bill from being
// deleted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/money/tables.h"

namespace vc::money {

inline constexpr std::size_t MIN_DOCUMENT_HTML = 50;
inline constexpr std::size_t MAX_DOCUMENT_HTML = 200000;

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

struct Stored {
  BillDocument document;
  bool duplicate = false;
};
// Stores the copy, or names the bill's existing copy of the same HTML (then
// nothing is written). Does not commit.
Stored store_document(db::Unit& db, const auth::User& by, const Bill& bill, const std::string& html,
                      const std::string& ip);

// The bill's copies, newest first.
std::vector<BillDocument> bill_documents(db::Unit& db, const db::Scope& scope,
                                         const std::string& bill_id);

bool has_printed_copy(db::Unit& db, const db::Scope& scope, const Bill& bill);

}  // namespace vc::money
