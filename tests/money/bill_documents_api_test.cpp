// Copies of bills handed to patients: stored byte for byte with the figures of
// their moment, recognised when stored again, and a mark that keeps the bill
// from being deleted.
#include <gtest/gtest.h>

#include <map>

#include "app/core/settings.h"
#include "app/money/bill_documents.h"
#include "tests/money/money_support.h"

namespace vc::money {
namespace {

namespace json = boost::json;
using test::MoneyApi;

// Reads a string field by key and copies it out; a missing key or a non-string value throws, so a
// malformed response fails the test instead of comparing as an empty string.
std::string str(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

// Wraps the body in a small HTML page with a Devanagari heading and a rupee figure, so every
// stored copy holds multibyte UTF-8 and the byte-for-byte checks cover non-ASCII text.
std::string sheet(const std::string& body) {
  return "<!doctype html><html lang=\"hi\"><body><h1>क्लिनिक</h1><p>" + body +
         "</p><p>₹1,00,000</p></body></html>";
}

// Two fixed inputs, one of them empty, pin the digest format: 64 lower-case hex digits computed
// over the raw bytes.
TEST(BillDocumentDigest, IsTheLowerCaseHexSha256OfTheUtf8Bytes) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(MoneyApi, ACopyIsStoredOnceReprintedByteForByteAndKeepsItsMomentsFigures) {
  const auto id = make_bill({1000});
  // The CRLF and trailing blank are left in on purpose: the reprint must come back equal, so the
  // server may not trim or normalise line ends.
  const auto html = sheet("Bill " + id + "\r\n  with a trailing blank ");
  auto r = server.post("/bills/" + id + "/document", json::object{{"html", html}}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("duplicate"), false);
  const auto first = str(r.json(), "id");
  // rfind at position 0 is a prefix test: the copy id must start with "BDC-".
  EXPECT_EQ(first.rfind("BDC-", 0), 0u);

  // A duplicate is recognised from the html alone, whoever posts it: the desk stored it, the owner
  // re-posts it and gets the same id back.
  const auto before = written();
  r = server.post("/bills/" + id + "/document", json::object{{"html", html}}, owner.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("duplicate"), true);
  EXPECT_EQ(r.json().at("id"), json::value(first));
  EXPECT_EQ(written(), before);  // no row, no audit
  EXPECT_EQ(count("bill_documents"), 1);

  ASSERT_EQ(pay(id, {{"amount", 400}}, desk).status, 201);
  // One extra blank changes the digest, so this is a new copy, taken after the 400 payment:
  // balance 1000 - 400 = 600, status partial.
  r = server.post("/bills/" + id + "/document", json::object{{"html", html + " "}}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("duplicate"), false);
  const auto second = str(r.json(), "id");

  r = server.get("/bills/" + id + "/documents", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto listed = r.json();
  const auto& items = listed.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // Keying by id keeps the checks independent of the order the list returns.
  std::map<std::string, json::object> by_id;
  for (const auto& i : items) by_id[str(i, "id")] = i.as_object();
  EXPECT_EQ(by_id.at(first).at("balance_at_issue"), 1000);
  EXPECT_EQ(by_id.at(first).at("status_at_issue"), "unpaid");
  EXPECT_EQ(by_id.at(second).at("balance_at_issue"), 600);
  EXPECT_EQ(by_id.at(second).at("paid_at_issue"), 400);
  EXPECT_EQ(by_id.at(second).at("status_at_issue"), "partial");
  EXPECT_EQ(by_id.at(second).at("total_at_issue"), 1000);
  // The list carries only the first 16 hex characters of the digest and leaves the html out; the
  // full digest and the html come only from the single-copy request.
  EXPECT_EQ(str(by_id.at(first), "sha256"), sha256_hex(html).substr(0, 16));
  EXPECT_FALSE(by_id.at(first).contains("html"));

  r = server.get("/bill-documents/" + first, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(r.json(), "html"), html);
  EXPECT_EQ(str(r.json(), "sha256"), sha256_hex(html));
  EXPECT_EQ(r.json().at("bill_id"), json::value(id));
  EXPECT_EQ(server.get("/bill-documents/BDC-NOPE22", desk.auth()).json().at("detail"),
            "No such copy");

  // The same sheet for another bill is a copy of its own.
  const auto other = make_bill({500});
  // Duplicates are matched per bill: the same html under another bill is stored as a new copy.
  r = server.post("/bills/" + other + "/document", json::object{{"html", html}}, desk.auth());
  EXPECT_EQ(r.json().at("duplicate"), false);
}

TEST_F(MoneyApi, ACopyMustHoldFiftyCharactersAndNameABillOfTheClinic) {
  const auto id = make_bill({1000});
  // 48 ASCII letters plus two ₹ make 50 characters but 54 bytes, since ₹ takes three bytes in
  // UTF-8; cutting the last three bytes drops one ₹ and leaves 49 characters, which must be
  // refused.
  const std::string fifty = std::string(48, 'x') + "₹₹";  // characters, not bytes
  auto r = server.post("/bills/" + id + "/document",
                       json::object{{"html", fifty.substr(0, fifty.size() - 3)}}, desk.auth());
  EXPECT_EQ(r.status, 422) << r.body;
  r = server.post("/bills/" + id + "/document", json::object{{"html", fifty}}, desk.auth());
  EXPECT_EQ(r.status, 201) << r.body;
  // Valid html for an unknown bill is refused with 404 and the detail "Bill not found".
  r = server.post("/bills/BIL-NOPE22/document", json::object{{"html", fifty}}, desk.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "Bill not found");
}

TEST_F(MoneyApi, APrintedCopyIsAMarkAgainstDeletingTheBill) {
  const auto id = make_bill({1000});
  ASSERT_EQ(
      server.post("/bills/" + id + "/document", json::object{{"html", sheet(id)}}, desk.auth())
          .status,
      201);
  // The refusal names the printed copy as the reason; once a payment exists, the two reasons are
  // joined with "and" in the order payment, copy.
  auto r = server.del("/bills/" + id, owner.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            "This bill cannot be deleted because a copy has been printed. Void it instead — that "
            "keeps the record and the reason.");
  ASSERT_EQ(pay(id, {{"amount", 100}}, desk).status, 201);
  r = server.del("/bills/" + id, owner.auth());
  EXPECT_EQ(r.json().at("detail"),
            "This bill cannot be deleted because a payment has been recorded against it and a copy "
            "has been printed. Void it instead — that keeps the record and the reason.");
  // Both refused deletes left the copy row in place.
  EXPECT_EQ(count("bill_documents"), 1);
}

TEST_F(MoneyApi, ThePrintSheetCarriesTheLetterheadAndThePatientsLanguage) {
  const auto id = make_bill({1000});
  auto r = server.get("/bills/" + id + "/sheet", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  // The letterhead name must equal the clinic name in the running settings, not a fixed string.
  EXPECT_EQ(r.json().at("clinic").at("name"), json::value(core::settings()->clinic_name));
  EXPECT_EQ(r.json().at("patient").at("name"), "Asha Rao");
  EXPECT_EQ(r.json().at("patient").at("lang_pref"), "en");
}

}  // namespace
}  // namespace vc::money
