/*
 * Keeps the copies of bills handed to patients. store_document hashes the rendered HTML and
 * returns the bill's existing copy when that hash is already stored for the same bill; otherwise
 * it inserts a new row holding the bill's figures of that moment and writes an audit entry.
 * bill_documents lists a bill's copies, and has_printed_copy tells whether it has any.
 */
#include "app/money/bill_documents.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/core/audit.h"
#include "app/core/clock.h"
#include "app/core/record.h"

namespace vc::money {

// Digests in a single call and writes each byte as two lower-case hex digits, so a SHA-256 result
// is 64 characters; a failed digest throws rather than returning a partial string.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Stored store_document(db::Unit& db, const auth::User& by, const Bill& bill, const std::string& html,
                      const std::string& ip) {
  const auto scope = auth::scope(by);
  const auto digest = sha256_hex(html);
  // The match is per bill, so identical HTML stored for another bill does not count as a
  // duplicate.
  if (auto same = db::select_one(db, scope, bill_documents_table(), "bill_id = ? AND sha256 = ?",
                                 {bill.id, digest}))
    return {db::from_row<BillDocument>(*same), true};
  BillDocument d;
  d.bill_id = bill.id;
  d.patient_id = bill.patient_id;
  d.html = html;
  d.sha256 = digest;
  d.total_at_issue = bill.total;
  d.paid_at_issue = bill.amount_paid;
  d.balance_at_issue = bill.balance;
  d.status_at_issue = bill.status;
  d.created_at = core::iso_datetime(core::utcnow());
  d.created_by = by.id;
  db::insert(db, scope, bill_documents_table(), d);
  core::audit(db, by.actor(), "bill.document_stored", "bill", bill.id,
              {{"document_id", d.id}, {"sha256", digest.substr(0, 16)}}, ip);
  return {std::move(d), false};
}

std::vector<BillDocument> bill_documents(db::Unit& db, const db::Scope& scope,
                                         const std::string& bill_id) {
  return db::from_rows<BillDocument>(db::select(db, scope, bill_documents_table(), "bill_id = ?",
                                                {bill_id}, "ORDER BY created_at DESC, id DESC"));
}

bool has_printed_copy(db::Unit& db, const db::Scope& scope, const Bill& bill) {
  return db::select_one(db, scope, bill_documents_table(), "bill_id = ?", {bill.id}).has_value();
}

}  // namespace vc::money
