// Quotations priced from the rate list, their moves, their message, and the
// one bill an accepted quotation may become.
#include <gtest/gtest.h>

#include "app/core/ids.h"
#include "app/money/quotations.h"
#include "app/money/rate_list.h"
#include "tests/money/money_support.h"

namespace vc::money {
namespace {

namespace json = boost::json;
using test::expect_bill_invariant;
using test::MoneyApi;

// Reads a string member by key. at() throws when the key is absent, so a response missing the
// field fails the test loudly instead of yielding an empty id.
std::string str(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

// The helpers wrap the three endpoints these tests drive. Each posts with the desk user's
// credentials for whatever patient_id currently holds, so a test that reassigns patient_id
// redirects every later call.
class Quotations : public MoneyApi {
 protected:
  // Posts a quotation. Items are either rate_code lines, priced from the current rate list, or
  // label plus unit_price lines; the discount defaults to 0.
  vc::test::HttpResult quote(json::array items, std::int64_t discount = 0) {
    return server.post(
        "/quotations",
        json::object{{"patient_id", patient_id}, {"items", items}, {"discount", discount}},
        desk.auth());
  }
  // Two VC011 lines at list price plus an off-list 2500 line, less a 500 discount. It goes draft,
  // then sent, then accepted, because a draft cannot jump straight to accepted (a 409 in the
  // lifecycle test). The checks use EXPECT rather than ASSERT because ASSERT cannot return from a
  // function that yields a value.
  std::string accepted_quotation() {
    auto r = quote({json::object{{"rate_code", "VC011"}, {"qty", 2}},
                    json::object{{"label", "Night guard"}, {"unit_price", 2500}}},
                   500);
    EXPECT_EQ(r.status, 201) << r.body;
    const auto id = str(r.json(), "id");
    EXPECT_EQ(move(id, "sent").status, 200);
    EXPECT_EQ(move(id, "accepted").status, 200);
    return id;
  }
  // Any caller fields travel in extra. The status key is written last, so it overrides a status
  // placed in extra.
  vc::test::HttpResult move(const std::string& id, const std::string& status,
                            json::object extra = {}) {
    extra["status"] = status;
    return server.post("/quotations/" + id + "/status", extra, desk.auth());
  }
  // The discount is always sent, defaulting to 0. As the billing test shows, a 0 leaves the
  // quotation's own discount in place, while a non-zero value replaces it.
  vc::test::HttpResult bill_from(const std::string& quotation_id, std::int64_t discount = 0) {
    return server.post(
        "/bills",
        json::object{
            {"patient_id", patient_id}, {"from_quotation", quotation_id}, {"discount", discount}},
        desk.auth());
  }
};

// The four lines cover each pricing case. A bare code takes the list price. A code at exactly the
// list price stays on list. A code below list price with its own label is off-list and keeps
// list_price. A label-only line is off-list with a null list_price. With a listed price of 6000
// the total is 6000+6000+5500+0 = 17500, that is 3*listed-500.
TEST_F(Quotations, LinesArePricedFromTheCurrentRateList) {
  const auto listed = *price("VC011");
  auto r =
      quote({json::object{{"rate_code", "VC011"}},
             json::object{{"rate_code", "VC011"}, {"unit_price", listed}},
             json::object{{"rate_code", "VC011"}, {"unit_price", listed - 500}, {"label", "Crown"}},
             json::object{{"label", "Goodwill check"}, {"unit_price", 0}}});
  ASSERT_EQ(r.status, 201) << r.body;
  const auto q = r.json();
  EXPECT_EQ(q.at("status"), "draft");
  // No version has been saved in this fixture, so the quotation records the shipped list's version
  // name.
  EXPECT_EQ(q.at("rate_list_version"), "default");
  const auto& items = q.at("items").as_array();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].at("unit_price"), listed);
  EXPECT_EQ(items[0].at("label"), "PFM crown");
  EXPECT_EQ(items[0].at("treatment_slug"), "crowns-and-bridges");
  EXPECT_EQ(items[0].at("off_list"), false);
  EXPECT_EQ(items[1].at("off_list"), false);
  EXPECT_EQ(items[2].at("off_list"), true);
  EXPECT_EQ(items[2].at("list_price"), listed);
  EXPECT_EQ(items[2].at("label"), "Crown");
  EXPECT_EQ(items[3].at("off_list"), true);
  EXPECT_EQ(items[3].at("list_price"), nullptr);
  EXPECT_EQ(q.at("off_list_lines"), 2);
  EXPECT_EQ(q.at("total"), 3 * listed - 500);
  // Read back in the order given.
  auto again = server.get("/quotations/" + str(q, "id"), desk.auth());
  EXPECT_EQ(again.json().at("items"), q.at("items"));
}

// Each refusal must come back as 422 with this exact detail text. An unknown label without
// unit_price is refused just like an unknown code, a qty of 33 falls outside 1 to 32, and a 1500
// discount on a 1000 subtotal is too large.
TEST_F(Quotations, RefusalsNameTheProblemAndWriteNothing) {
  const auto before = written();
  struct Case {
    json::array items;
    std::int64_t discount;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{}, 0, "A quotation needs at least one item"},
      {{json::object{{"rate_code", "VC999"}}},
       0,
       "'VC999' is not in rate list default. Pick a listed item, or pass unit_price deliberately."},
      {{json::object{{"label", "Bleaching"}}},
       0,
       "'Bleaching' is not in rate list default. Pick a listed item, or pass unit_price "
       "deliberately."},
      {{json::object{{"rate_code", "VC011"}, {"qty", 33}}}, 0, "Quantity must be between 1 and 32"},
      {{json::object{{"label", "X"}, {"unit_price", 1000}}},
       1500,
       "Discount ₹1,500 is more than the subtotal ₹1,000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = quote(c.items, c.discount);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
  }
  // The empty items would on their own earn a 422, so the 404 shows the patient is checked before
  // the items.
  auto r = server.post("/quotations",
                       json::object{{"patient_id", "PAT-NOPE22"}, {"items", json::array{}}},
                       desk.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "Patient not found");
  // A single count taken after every refusal proves that none of them wrote anything.
  EXPECT_EQ(written(), before);

  // A discount equal to the subtotal is accepted and gives a zero total, so only a discount above
  // the subtotal is refused.
  r = quote({json::object{{"label", "X"}, {"unit_price", 1000}}}, 1000);
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.json().at("total"), 0);
}

TEST_F(Quotations, StatusMovesFollowTheLifecycle) {
  const auto id = str(quote({json::object{{"rate_code", "VC001"}}}).json(), "id");
  struct Step {
    const char* to;
    int status;
  };
  // The table encodes the transitions. From draft only sent works. Sent can go to declined,
  // expired or accepted but not sent or paid. Declined and expired can go back to sent. Declined
  // cannot expire, and accepted cannot be re-sent.
  const std::vector<Step> steps = {{"accepted", 409}, {"draft", 409},    {"sent", 200},
                                   {"sent", 409},     {"declined", 200}, {"expired", 409},
                                   {"sent", 200},     {"expired", 200},  {"sent", 200},
                                   {"paid", 409},     {"accepted", 200}, {"sent", 409}};
  // Holds the last status the server accepted, used to build the expected refusal text "A
  // <current> quotation cannot become <to>."
  std::string current = "draft";
  for (const auto& s : steps) {
    SCOPED_TRACE(current + " -> " + s.to);
    const auto before = written();
    auto r = move(id, s.to);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status == 409) {
      EXPECT_EQ(r.json().at("detail"),
                json::value("A " + current + " quotation cannot become " + s.to + "."));
      EXPECT_EQ(written(), before);
    } else {
      EXPECT_EQ(r.json(), (json::object{{"ok", true}, {"status", s.to}}));
      current = s.to;
    }
  }
  // Acceptance through the status endpoint records accepted_via as in_person and a timestamp. It
  // leaves exactly one quotation.accepted audit row, even after the quotation has passed through
  // several other states.
  db::Unit u(server.app().store(), db::Mode::Read);
  auto row = u.query_one("SELECT * FROM quotations WHERE id = ?", {id});
  EXPECT_EQ(row->str("accepted_via"), "in_person");
  EXPECT_FALSE(row->is_null("accepted_at"));
  EXPECT_EQ(u.query_one("SELECT count(*) AS n FROM audit_log WHERE entity_id = ? AND action = "
                        "'quotation.accepted'",
                        {id})
                ->i64("n"),
            1);
}

// The rendered message has one bullet per line. The quantity appears for the line with qty 2 and
// is absent for the single Scaling line, and amounts are in rupee format. Messaging a draft moves
// it to sent and stamps sent_at.
TEST_F(Quotations, TheMessageSummarisesTheLinesAndSendsADraft) {
  auto made = quote({json::object{{"rate_code", "VC011"}, {"qty", 2}},
                     json::object{{"label", "Scaling"}, {"unit_price", 1200}}});
  const auto id = str(made.json(), "id");
  auto r = server.post("/quotations/" + id + "/message", json::object{}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("quotation_status"), "sent");
  // The chat link carries the patient's number with the country prefix, followed by the encoded
  // text.
  EXPECT_NE(str(r.json(), "wa_link").find("https://wa.me/919876543210?text="), std::string::npos);
  db::Unit u(server.app().store(), db::Mode::Read);
  auto m = u.query_one("SELECT * FROM messages WHERE id = ?", {str(r.json(), "message_id")});
  ASSERT_TRUE(m);
  const auto listed = *price("VC011");
  const auto text = m->str("rendered");
  EXPECT_NE(text.find("• PFM crown × 2 — " + inr(2 * listed) + "\n• Scaling — ₹1,200"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("Valid until " + day_month_year(made.json().at("valid_until").as_string().c_str())),
      std::string::npos);
  EXPECT_EQ(m->str("related_type"), "quotation");
  EXPECT_FALSE(
      u.query_one("SELECT sent_at FROM quotations WHERE id = ?", {id})->is_null("sent_at"));

  // A quotation already past draft stays where it is.
  ASSERT_EQ(move(id, "declined").status, 200);
  // The message is still created, but the reported status stays declined.
  r = server.post("/quotations/" + id + "/message", json::object{}, desk.auth());
  EXPECT_EQ(r.json().at("quotation_status"), "declined");
}

TEST_F(Quotations, NoMessageForAPatientWhoDidNotConsent) {
  // The false argument creates the patient with contact consent off, so messaging is refused with
  // 403 and nothing is written.
  patient_id = make_patient("Ravi Kumar", "9812345678", false);
  const auto id = str(quote({json::object{{"rate_code", "VC001"}}}).json(), "id");
  const auto before = written();
  auto r = server.post("/quotations/" + id + "/message", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json().at("detail"), "This patient has not consented to being contacted");
  EXPECT_EQ(written(), before);
}

TEST_F(Quotations, TheListIsNewestFirstAndAtMostTwoHundred) {
  {
    // 205 bare rows go straight into the table with fixed past timestamps; i%60 reuses minute
    // values, so several rows share a timestamp. Committing before the scope ends makes them
    // visible to the server's requests.
    db::Unit u(server.app().store(), db::Mode::Write);
    for (int i = 0; i < 205; ++i)
      u.exec("INSERT INTO quotations (id, clinic_id, patient_id, created_at) VALUES (?, ?, ?, ?)",
             {core::new_id("QUO"), owner.user.clinic_id, patient_id,
              "2026-01-01T10:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
                  ":00"});
    u.commit();
  }
  // Created now through the API, so it is newer than every inserted row and must head the list.
  const auto latest = str(quote({json::object{{"rate_code", "VC001"}}}).json(), "id");
  auto r = server.get("/quotations?patient_id=" + patient_id, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto answer = r.json();
  const auto& items = answer.at("items").as_array();
  EXPECT_EQ(items.size(), 200u);
  EXPECT_EQ(items[0].at("id"), json::value(latest));
  // Nothing in this test is sent, so the status filter returns an empty list.
  EXPECT_EQ(server.get("/quotations?status=sent", desk.auth()).json().at("items").as_array().size(),
            0u);
}

TEST_F(Quotations, AnAcceptedQuotationBecomesOneBill) {
  auto draft = str(quote({json::object{{"rate_code", "VC001"}}}).json(), "id");
  // A draft cannot be billed. The detail names the quotation and its current status.
  auto r = bill_from(draft);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(
      r.json().at("detail"),
      json::value("Quotation " + draft + " is draft. Only an accepted quotation can be billed."));

  const auto id = accepted_quotation();
  const auto quoted = server.get("/quotations/" + id, desk.auth()).json();
  // The bill copies the quotation's lines, discount and total. Bill lines drop rate_code but keep
  // the label, qty and off_list flag.
  r = bill_from(id);
  ASSERT_EQ(r.status, 201) << r.body;
  const auto first = str(r.json(), "id");
  expect_bill_invariant(server, first);
  EXPECT_EQ(r.json().at("quotation_id"), json::value(id));
  EXPECT_EQ(r.json().at("discount"), 500);  // the quotation's, as the body gave none
  EXPECT_EQ(r.json().at("total"), quoted.at("total"));
  const auto billed = r.json();
  const auto& lines = billed.at("items").as_array();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("label"), "PFM crown");
  EXPECT_EQ(lines[0].at("qty"), 2);
  EXPECT_EQ(lines[1].at("off_list"), true);
  EXPECT_FALSE(lines[0].as_object().contains("rate_code"));

  // Billed once, voided or not; deleting the bill frees it again.
  const auto before = written();
  // A second bill is refused with the first bill's id. Voiding does not free the quotation, but
  // deleting the bill does, and the new bill then takes the body's discount of 100.
  r = bill_from(id);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            json::value("Quotation " + id + " has already been billed as " + first));
  EXPECT_EQ(written(), before);
  ASSERT_EQ(server.post("/bills/" + first + "/void", json::object{{"reason", "redo"}}, owner.auth())
                .status,
            200);
  EXPECT_EQ(bill_from(id).json().at("detail"),
            json::value("Quotation " + id + " has already been billed as " + first));
  ASSERT_EQ(server.del("/bills/" + first, owner.auth()).status, 200);
  r = bill_from(id, 100);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("discount"), 100);  // a body discount replaces the quotation's
  expect_bill_invariant(server, str(r.json(), "id"));

  // The quotation belongs to the fixture patient, so billing it for a different patient is refused
  // with 422.
  const auto other = make_patient("Ravi Kumar", "9812345678");
  r = server.post("/bills", json::object{{"patient_id", other}, {"from_quotation", id}},
                  desk.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "That quotation belongs to another patient");
  r = bill_from("QUO-NOPE22");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "Quotation not found");
}

}  // namespace
}  // namespace vc::money
