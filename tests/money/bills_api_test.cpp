// Bills, payments and concessions through the real server: every step keeps
// the stored figures equal to what the rows give, and every refusal writes
// nothing.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "tests/money/money_support.h"

namespace vc::money {
namespace {

namespace json = boost::json;
using test::expect_bill_invariant;
using test::MoneyApi;
using test::pin_ist;

// Reads a string field by key; at() and as_string() throw on a missing key or a non-string value,
// failing the test.
std::string str(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

TEST_F(MoneyApi, PartAndFullPaymentsAndAConcessionSettleTheBill) {
  // The clock is pinned so displayed amounts and payment times do not depend on when the test
  // runs.
  pin_ist(2026, 8, 10, 10, 0);
  // Items of 1500 and 500 give a subtotal of 2000; the 200 taken off at issue gives a total of
  // 1800, yet concession_display stays empty, so that reduction is not reported as a concession.
  const auto id = make_bill({1500, 500}, 200);
  auto b = bill(id);
  EXPECT_EQ(b.at("subtotal"), 2000);
  EXPECT_EQ(b.at("total"), 1800);
  EXPECT_EQ(b.at("balance"), 1800);
  EXPECT_EQ(b.at("status"), "unpaid");
  EXPECT_EQ(b.at("total_display"), "₹1,800");
  EXPECT_EQ(b.at("concession_display"), "");

  // 1800 - 1000 leaves 800, so the bill becomes partial.
  auto r = pay(id, {{"amount", 1000}, {"method", "upi"}, {"reference", "UTR123"}}, desk);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("balance"), 800);
  EXPECT_EQ(r.json().at("balance_display"), "₹800");
  EXPECT_EQ(r.json().at("status"), "partial");

  // The owner concedes part, then the patient pays the rest.
  r = server.post("/bills/" + id + "/concession",
                  json::object{{"amount", 300}, {"reason", " loyal "}}, owner.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  expect_bill_invariant(server, id);
  EXPECT_EQ(r.json().at("reason"), "loyal");
  EXPECT_EQ(r.json().at("balance"), 500);
  EXPECT_EQ(r.json().at("status"), "partial");

  // Moving the clock five minutes on gives the second payment a later time, so the upi payment is
  // the first entry in the payments list.
  pin_ist(2026, 8, 10, 10, 5);
  r = pay(id, {{"amount", 500}}, desk);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("status"), "paid");
  b = bill(id);
  EXPECT_EQ(b.at("amount_paid"), 1500);  // a concession is not money received
  EXPECT_EQ(b.at("concession"), 300);
  EXPECT_EQ(b.at("concession_display"), "₹300");
  EXPECT_EQ(b.at("payments").as_array().size(), 2u);
  EXPECT_EQ(b.at("payments").as_array()[0].at("method"), "upi");

  // Nothing is left to concede once settled.
  const auto before = written();
  // With the balance at zero, even one rupee of concession is refused; the detail starts with the
  // bill id, and written() shows nothing was stored.
  r = server.post("/bills/" + id + "/concession", json::object{{"amount", 1}}, owner.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(
      r.json().at("detail"),
      json::value(id +
                  " is already settled in full. Money that has been taken and is going back is a "
                  "refund, not a concession."));
  EXPECT_EQ(written(), before);
}

// 1000 - 600 paid - 400 conceded leaves zero, which makes the bill paid while amount_paid stays
// 600.
TEST_F(MoneyApi, AConcessionOfTheRemainingBalanceClosesTheBill) {
  const auto id = make_bill({1000});
  ASSERT_EQ(pay(id, {{"amount", 600}}, desk).status, 201);
  auto r = server.post("/bills/" + id + "/concession", json::object{{"amount", 400}}, owner.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  expect_bill_invariant(server, id);
  EXPECT_EQ(r.json().at("status"), "paid");
  EXPECT_EQ(bill(id).at("amount_paid"), 600);
}

TEST_F(MoneyApi, PaymentRefusalsWriteNothing) {
  const auto id = make_bill({1000});
  struct Case {
    json::object body;
    std::string detail;
  };
  // Each case must be refused with exactly this detail; 1001 is one rupee over the 1000 owed, and
  // both figures are shown with Indian digit grouping.
  const std::vector<Case> cases = {
      {{{"amount", 0}}, "payment must be more than zero"},
      {{{"amount", 1001}}, "₹1,001 is more than the outstanding balance of ₹1,000"},
      {{{"amount", -5}}, "payment cannot be negative"},
      {{{"amount", 100}, {"method", "cheque"}},
       "Unknown payment method. Use one of: bank, card, card_emi, cash, upi"},
      {{{"amount", 100}, {"received_at", "2099-01-01T10:00:00"}},
       "The payment date is in the future."},
  };
  const auto before = written();
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.body));
    auto r = pay(id, c.body, desk);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
  }
  // The refusals of every case together left written() unchanged.
  EXPECT_EQ(written(), before);
  EXPECT_EQ(
      server.post("/bills/BIL-NOPE22/payments", json::object{{"amount", 1}}, desk.auth()).status,
      404);
}

// The recomputation sums the stored payment rows together with the new one: 1200 inserted directly
// plus 100 requested makes 1300 against a 1000 total, so the request is refused and its payment is
// not kept.
TEST_F(MoneyApi, ARecomputationTheRulesRefuseTakesItsPaymentBackWithIt) {
  const auto id = make_bill({1000});
  // An overpayment that reached the bill without going through the desk
  // leaves stored figures the rows no longer support.
  {
    // The row is committed before the request, so the server reads it as part of the bill's
    // payments.
    db::Unit u(server.app().store(), db::Mode::Write);
    u.exec(
        "INSERT INTO payments (id, clinic_id, bill_id, amount, method, received_at) VALUES "
        "('PAY-ONLINE', ?, ?, 1200, 'upi', '2026-01-01T10:00:00')",
        {owner.user.clinic_id, id});
    u.commit();
  }
  const auto before = written();
  auto r = server.post("/bills/" + id + "/payments", json::object{{"amount", 100}}, desk.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "Payments ₹1,300 exceed the bill total ₹1,000");
  EXPECT_EQ(written(), before);
}

TEST_F(MoneyApi, MoneyDatesAreBoundedByNowThreeYearsAndTheBill) {
  // With now at 14 Aug 2026 15:30, 15 Aug 2023 15:30 is exactly 1095 days back (2024 has 29
  // February), so it is the earliest accepted bill date.
  pin_ist(2026, 8, 14, 15, 30);
  // Exactly 1095 days back is accepted; a minute earlier is refused.
  auto r = server.post("/bills",
                       json::object{{"patient_id", patient_id},
                                    {"issued_at", "2023-08-15T15:30:00"},
                                    {"items", json::array{json::object{{"unit_price", 100}}}}},
                       desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  // Pinned today 14 Aug plus seven days gives 21 Aug.
  EXPECT_EQ(r.json().at("due_on"), "2026-08-21");  // from today, not from the issue time
  const auto before = written();
  r = server.post("/bills",
                  json::object{{"patient_id", patient_id},
                               {"issued_at", "2023-08-15T15:29:00"},
                               {"items", json::array{json::object{{"unit_price", 100}}}}},
                  desk.auth());
  // One minute past the three-year bound is refused, and nothing is written.
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "That bill date is more than 3 years ago. Check the year.");
  EXPECT_EQ(written(), before);

  // The bill is issued at 10:00 on the pinned day; a payment one minute earlier is refused, and
  // one at exactly 10:00 is accepted, so the bound is inclusive.
  const auto id = make_bill({1000}, 0, {{"issued_at", "2026-08-14T10:00:00"}});
  r = pay(id, {{"amount", 100}, {"received_at", "2026-08-14T09:59:00"}}, desk);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "A payment cannot be dated before the bill it pays.");
  r = pay(id, {{"amount", 100}, {"received_at", "2026-08-14T10:00:00"}}, desk);
  EXPECT_EQ(r.status, 201) << r.body;
}

TEST_F(MoneyApi, AZeroBillIsUnpaidAndAnOverlargeTotalIsRefusedAtIssue) {
  // A 1000 reduction on a 1000 item gives a total and balance of zero, and the status is still
  // unpaid rather than paid.
  const auto id = make_bill({1000}, 1000);
  auto b = bill(id);
  EXPECT_EQ(b.at("total"), 0);
  EXPECT_EQ(b.at("balance"), 0);
  EXPECT_EQ(b.at("status"), "unpaid");

  const auto before = written();
  // Two lines of 6,000,000 make 12,000,000, above one crore (10,000,000), so the bill is refused
  // at issue.
  auto r =
      server.post("/bills",
                  json::object{{"patient_id", patient_id},
                               {"items", json::array{json::object{{"unit_price", 6'000'000}},
                                                     json::object{{"unit_price", 6'000'000}}}}},
                  desk.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "total looks wrong — over ₹1 crore");
  // A bill with no items is refused, and so is a quantity of 33, one above the allowed maximum of
  // 32.
  r = server.post("/bills", json::object{{"patient_id", patient_id}}, desk.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "A bill needs at least one item");
  r = server.post(
      "/bills",
      json::object{{"patient_id", patient_id},
                   {"items", json::array{json::object{{"unit_price", 10}, {"qty", 33}}}}},
      desk.auth());
  EXPECT_EQ(r.json().at("detail"), "Quantity must be between 1 and 32");
  // None of the three refusals wrote anything.
  EXPECT_EQ(written(), before);
}

TEST_F(MoneyApi, TypedLinesAreComparedWithTheListedPrice) {
  // Both lines use the same rate code: 5000 matches the listed price, 4000 does not and reports
  // the list price of 5000 beside it.
  auto r = server.post(
      "/bills",
      json::object{{"patient_id", patient_id},
                   {"items", json::array{json::object{{"rate_code", "VC011"}, {"unit_price", 5000}},
                                         json::object{{"rate_code", "VC011"}, {"unit_price", 4000}},
                                         json::object{{"label", "Polish"}, {"unit_price", 100}}}}},
      desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  const auto items = r.json().at("items").as_array();
  EXPECT_EQ(items[0].at("off_list"), false);
  EXPECT_EQ(items[1].at("off_list"), true);
  EXPECT_EQ(items[1].at("list_price"), 5000);
  // A free-text line has no list price, so it comes back null and still counts as off list, which
  // makes two off-list lines in all.
  EXPECT_EQ(items[2].at("list_price"), nullptr);
  EXPECT_EQ(items[2].at("off_list"), true);
  EXPECT_EQ(r.json().at("off_list_lines"), 2);
}

TEST_F(MoneyApi, OwnerOnlyChangesAreRefusedToOtherRoles) {
  const auto id = make_bill({1000});
  // A real payment gives the delete-payment request an existing target, so a 403 comes from the
  // role check and not from a missing row.
  auto p = pay(id, {{"amount", 100}}, desk);
  const auto pid = str(p.json(), "payment_id");
  const auto before = written();
  // Both the desk and the dentist are refused each owner-only change: delete payment, concession,
  // void, delete bill and redate.
  for (const auto* who : {&desk, &dentist}) {
    EXPECT_EQ(server.del("/bills/" + id + "/payments/" + pid, who->auth()).status, 403);
    EXPECT_EQ(server.post("/bills/" + id + "/concession", json::object{{"amount", 1}}, who->auth())
                  .status,
              403);
    EXPECT_EQ(
        server.post("/bills/" + id + "/void", json::object{{"reason", "mistake"}}, who->auth())
            .status,
        403);
    EXPECT_EQ(server.del("/bills/" + id, who->auth()).status, 403);
    EXPECT_EQ(server
                  .patch("/bills/" + id + "/date",
                         json::object{{"issued_at", "2026-01-01T10:00:00"}}, who->auth())
                  .status,
              403);
  }
  EXPECT_EQ(written(), before);
}

TEST_F(MoneyApi, DeletingPaymentsAndConcessionsRecomputesButKeepsAVoid) {
  const auto id = make_bill({1000});
  // Deleting the single full payment takes the bill from paid back to unpaid with the whole 1000
  // owed.
  auto r = pay(id, {{"amount", 1000}}, desk);
  ASSERT_EQ(r.json().at("status"), "paid");
  r = server.del("/bills/" + id + "/payments/" + str(r.json(), "payment_id"), owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  expect_bill_invariant(server, id);
  EXPECT_EQ(r.json().at("status"), "unpaid");
  EXPECT_EQ(r.json().at("balance"), 1000);

  r = server.post("/bills/" + id + "/concession", json::object{{"amount", 250}}, owner.auth());
  const auto cid = str(r.json(), "concession_id");
  // An unknown concession id on this bill gives this detail.
  EXPECT_EQ(
      server.del("/bills/" + id + "/concessions/CON-NOPE22", owner.auth()).json().at("detail"),
      "Concession not found on this bill");
  // Removing the 250 concession puts the balance back to 1000.
  r = server.del("/bills/" + id + "/concessions/" + cid, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  expect_bill_invariant(server, id);
  EXPECT_EQ(r.json().at("balance"), 1000);

  // A payment of another bill is not this bill's to delete.
  const auto other = make_bill({500});
  const auto other_payment = str(pay(other, {{"amount", 100}}, desk).json(), "payment_id");
  // The payment exists, but on another bill, so the lookup is scoped to the bill in the path and
  // answers 404.
  r = server.del("/bills/" + id + "/payments/" + other_payment, owner.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "Payment not found on this bill");

  const auto pid = str(pay(id, {{"amount", 400}}, desk).json(), "payment_id");
  // The reason is trimmed before it is written into the notes after ": ".
  r = server.post("/bills/" + id + "/void", json::object{{"reason", "  wrong patient "}},
                  owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("status"), "voided");
  // The bill has no lab cases linked, so none are cancelled.
  EXPECT_EQ(r.json().at("lab_cases_cancelled"), 0);
  EXPECT_NE(str(r.json(), "notes").find(": wrong patient"), std::string::npos);
  // Deleting a payment from a voided bill recomputes the figures but leaves the status voided.
  r = server.del("/bills/" + id + "/payments/" + pid, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  expect_bill_invariant(server, id);
  EXPECT_EQ(r.json().at("status"), "voided");
  // A second void is refused, and a concession or payment on a voided bill answers 409.
  EXPECT_EQ(server.post("/bills/" + id + "/void", json::object{{"reason", "again"}}, owner.auth())
                .json()
                .at("detail"),
            "This bill is already voided.");
  r = server.post("/bills/" + id + "/concession", json::object{{"amount", 1}}, owner.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This bill is voided — there is nothing left to concede.");
  r = pay(id, {{"amount", 1}}, desk);
  EXPECT_EQ(r.status, 409) << r.body;
}

TEST_F(MoneyApi, VoidStampsTheNotesWithTheDayTheOwnerAndTheReason) {
  pin_ist(2026, 8, 5, 11, 0);
  // The trailing blank of "Crown 36 " is dropped before the void line is appended on a new line; 5
  // Aug 2026 falls on a Wednesday.
  const auto id = make_bill({1000}, 0, {{"notes", "Crown 36 "}});
  auto r =
      server.post("/bills/" + id + "/void", json::object{{"reason", "Billed twice"}}, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("notes"),
            json::value("Crown 36\nVOIDED Wed, 5 Aug by " + owner.user.name + ": Billed twice"));
  // "no" has two characters, one below the minimum of three.
  EXPECT_EQ(
      server.post("/bills/" + id + "/void", json::object{{"reason", "no"}}, owner.auth()).status,
      422);  // a reason of three characters at least
  // Counted after trimming: blanks around two letters are still two letters.
  const auto other = make_bill({500});
  // Each reason trims to fewer than three characters, so all are refused with a validation detail
  // that is a list of objects rather than a plain string.
  for (const char* reason : {"     ", " no  ", "\t\n  "}) {
    SCOPED_TRACE(reason);
    r = server.post("/bills/" + other + "/void", json::object{{"reason", reason}}, owner.auth());
    ASSERT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json().at("detail").at(0).at("msg"), "String should have at least 3 characters");
  }
  // None of the refused voids changed the bill.
  r = server.get("/bills/" + other, owner.auth());
  EXPECT_NE(r.json().at("status"), "voided");
}

TEST_F(MoneyApi, OnlyABillThatNeverLeftTheDeskCanBeDeleted) {
  const auto id = make_bill({1000});
  const auto pid = str(pay(id, {{"amount", 100}}, desk).json(), "payment_id");
  const auto before = written();
  // A recorded payment blocks deletion with 409.
  auto r = server.del("/bills/" + id, owner.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            "This bill cannot be deleted because a payment has been recorded against it. Void it "
            "instead — that keeps the record and the reason.");
  // A concession is still allowed on the undeletable bill, and the next refusal names both the
  // payment and the concession.
  ASSERT_EQ(server.post("/bills/" + id + "/concession", json::object{{"amount", 100}}, owner.auth())
                .status,
            201);
  r = server.del("/bills/" + id, owner.auth());
  EXPECT_EQ(r.json().at("detail"),
            "This bill cannot be deleted because a payment has been recorded against it and a "
            "concession has been given on it. Void it instead — that keeps the record and the "
            "reason.");
  // A silences the unused-variable warning for pid, which is only kept for clarity.
  EXPECT_GT(written(), before);  // the concession, and only that
  (void)pid;

  // An untouched bill goes with its lines and its still-queued message.
  const auto fresh = make_bill({700});
  // The message is only queued, so it does not count as the bill having left the desk.
  ASSERT_EQ(server.post("/bills/" + fresh + "/message", json::object{}, desk.auth()).status, 201);
  r = server.del("/bills/" + fresh, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("deleted"), json::value(fresh));
  db::Unit u(server.app().store(), db::Mode::Read);
  // Deleting the bill also removed its lines and its queued message, and one bill.delete audit row
  // records it.
  for (const char* sql : {"SELECT count(*) AS n FROM bills WHERE id = ?",
                          "SELECT count(*) AS n FROM bill_items WHERE bill_id = ?",
                          "SELECT count(*) AS n FROM messages WHERE related_id = ?"})
    EXPECT_EQ(u.query_one(sql, {fresh})->i64("n"), 0) << sql;
  EXPECT_EQ(u.query_one("SELECT count(*) AS n FROM audit_log WHERE action = 'bill.delete' AND "
                        "entity_id = ?",
                        {fresh})
                ->i64("n"),
            1);
}

TEST_F(MoneyApi, ASentMessageMarksTheBillAsHavingLeftTheDesk) {
  // Unlike the queued message above, one marked as sent makes the bill undeletable.
  const auto id = make_bill({700});
  auto r =
      server.post("/bills/" + id + "/message?kind=payment_reminder", json::object{}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  {
    db::Unit u(server.app().store(), db::Mode::Write);
    u.exec("UPDATE messages SET status = 'marked_sent' WHERE id = ?",
           {str(r.json(), "message_id")});
    u.commit();
  }
  r = server.del("/bills/" + id, owner.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(str(r.json(), "detail").find("because it has been sent to the patient."),
            std::string::npos);
}

TEST_F(MoneyApi, RedatingLaterStopsAtTheFirstPayment) {
  pin_ist(2026, 8, 20, 12, 0);
  // Issued 1 Aug with a payment on 5 Aug 09:00: moving the date later than that payment is refused
  // and the detail names the payment's day.
  const auto id = make_bill({1000}, 0, {{"issued_at", "2026-08-01T10:00:00"}});
  ASSERT_EQ(pay(id, {{"amount", 100}, {"received_at", "2026-08-05T09:00:00"}}, desk).status, 201);
  auto r = server.patch("/bills/" + id + "/date",
                        json::object{{"issued_at", "2026-08-06T10:00:00"}}, owner.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"),
            "A payment was taken on Wed, 5 Aug, so the bill cannot be dated after that. Change "
            "the payment's date first, or remove it.");
  // Moving the date earlier is always below the payment, so 20 Jul is accepted.
  r = server.patch("/bills/" + id + "/date", json::object{{"issued_at", "2026-07-20T10:00:00"}},
                   owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("issued_at"), "2026-07-20T10:00:00");
  r = server.patch("/bills/" + id + "/date", json::object{{"issued_at", "2026-08-05T09:00:00"}},
                   owner.auth());
  EXPECT_EQ(r.status, 200) << r.body;  // exactly at the payment is allowed
  expect_bill_invariant(server, id);
  db::Unit u(server.app().store(), db::Mode::Read);
  auto audit = u.query_one(
      "SELECT detail FROM audit_log WHERE action = 'bill.redate' ORDER BY at DESC, id LIMIT 1");
  ASSERT_TRUE(audit);
  EXPECT_NE(audit->str("detail").find("\"to\":\"2026-"), std::string::npos);
}

// The desk's list of what is owed names whose bill each one is.
TEST_F(MoneyApi, ListedBillsNameTheirPatient) {
  const auto first = make_bill({1000});
  const auto ravi = make_patient("Ravi Kumar", "9123456780");
  // Changing the fixture's patient_id makes the next make_bill belong to Ravi, so the list holds
  // one bill for each patient.
  patient_id = ravi;
  const auto second = make_bill({700});
  auto r = server.get("/bills", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, json::value> by_bill;
  const auto body = r.json();
  // Bills are keyed by id so the checks do not depend on list order.
  for (const auto& b : body.at("items").as_array()) by_bill[str(b, "id")] = b.at("patient");
  ASSERT_EQ(by_bill.size(), 2u);
  EXPECT_EQ(str(by_bill[first], "name"), "Asha Rao");
  EXPECT_EQ(str(by_bill[second], "name"), "Ravi Kumar");
  EXPECT_EQ(str(by_bill[second], "phone"), "9123456780");
  EXPECT_EQ(str(by_bill[second], "id"), ravi);
}

TEST_F(MoneyApi, TheOverdueListLeavesOutBillsDueToday) {
  // Each bill falls due seven days after it is made: the first on 8 Aug, the second on 9 Aug.
  pin_ist(2026, 8, 1, 10, 0);
  const auto old = make_bill({1000});
  pin_ist(2026, 8, 2, 10, 0);
  const auto due_today_later = make_bill({500});
  // On 9 Aug only the first is past its due day; outstanding sums only the listed bills, here
  // 1000.
  pin_ist(2026, 8, 9, 10, 0);  // the first is due 8 Aug, the second today
  auto r = server.get("/bills?overdue=true", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto items = r.json().at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("id"), json::value(old));
  EXPECT_EQ(r.json().at("outstanding"), 1000);
  // The patient filter lists both bills, newest first, and outstanding adds them to 1500.
  r = server.get("/bills?patient_id=" + patient_id, desk.auth());
  EXPECT_EQ(r.json().at("items").as_array().size(), 2u);
  EXPECT_EQ(r.json().at("items").as_array()[0].at("id"),
            json::value(due_today_later));  // newest first
  EXPECT_EQ(r.json().at("outstanding"), 1500);
}

TEST_F(MoneyApi, BillMessagesNeedAKnownKindConsentAndATemplate) {
  auto r = server.post("/bills/BIL-NOPE22/message?kind=hello", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 422);  // the kind is checked before the bill is looked up
  EXPECT_EQ(r.json().at("detail"), "kind must be bill_issued or payment_reminder");

  const auto id = make_bill({1200, 300});
  // With no kind given, a message is made for the bill and left queued.
  r = server.post("/bills/" + id + "/message", json::object{}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  {
    db::Unit u(server.app().store(), db::Mode::Read);
    auto m = u.query_one("SELECT * FROM messages WHERE id = ?", {str(r.json(), "message_id")});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str("related_type"), "bill");
    EXPECT_EQ(m->str("related_id"), id);
    EXPECT_EQ(m->str("status"), "queued");
    // The rendered text holds one bullet line for each item and the balance 1200 + 300 = 1500.
    EXPECT_NE(m->str("rendered").find("• Work — ₹1,200\n• Work — ₹300"), std::string::npos)
        << m->str("rendered");
    EXPECT_NE(m->str("rendered").find("Balance due: ₹1,500"), std::string::npos);
  }

  // The third argument false makes a patient without consent to be contacted.
  const auto quiet = make_patient("Ravi Kumar", "9812345678", false);
  auto made = server.post("/bills",
                          json::object{{"patient_id", quiet},
                                       {"items", json::array{json::object{{"unit_price", 100}}}}},
                          desk.auth());
  const auto before = written();
  r = server.post("/bills/" + str(made.json(), "id") + "/message", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json().at("detail"), "This patient has not consented to being contacted");
  {
    db::Unit u(server.app().store(), db::Mode::Write);
    // With the reminder template switched off, the reminder cannot be rendered and is refused with
    // 404.
    u.exec("UPDATE message_templates SET active = FALSE WHERE slug = 'payment_reminder'");
    u.commit();
  }
  r = server.post("/bills/" + id + "/message?kind=payment_reminder", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "payment_reminder template not found");
  // Neither refusal, for consent or for template, added anything counted by written().
  EXPECT_EQ(written(), before);
}

TEST_F(MoneyApi, ConcurrentPaymentsNeverTogetherExceedTheBalance) {
  const auto id = make_bill({1000});
  constexpr int DESKS = 8;
  std::vector<std::future<vc::test::HttpResult>> tries;
  // Eight desks each try 600 against 1000 at the same time; only one fits, and the rest must see
  // the balance after it, 400, so the checks do not all read the untouched 1000.
  for (int i = 0; i < DESKS; ++i)
    tries.push_back(std::async(std::launch::async, [&] {
      return server.post("/bills/" + id + "/payments", json::object{{"amount", 600}}, desk.auth());
    }));
  int accepted = 0;
  for (auto& t : tries) {
    const auto r = t.get();
    if (r.status == 201) {
      ++accepted;
    } else {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.json().at("detail"), "₹600 is more than the outstanding balance of ₹400");
    }
  }
  // Exactly one payment row exists and the balance is 1000 - 600 = 400.
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(count("payments"), 1);
  expect_bill_invariant(server, id);
  EXPECT_EQ(bill(id).at("balance"), 400);
}

TEST_F(MoneyApi, ConcurrentPaymentsThatFitAreAllCounted) {
  const auto id = make_bill({1000});
  std::vector<std::future<vc::test::HttpResult>> tries;
  // Ten payments of 100 fill the 1000 exactly; each one must be accepted and counted, with none
  // lost to the concurrency.
  for (int i = 0; i < 10; ++i)
    tries.push_back(std::async(std::launch::async, [&] {
      return server.post("/bills/" + id + "/payments", json::object{{"amount", 100}}, desk.auth());
    }));
  for (auto& t : tries) EXPECT_EQ(t.get().status, 201);
  expect_bill_invariant(server, id);
  const auto b = bill(id);
  EXPECT_EQ(b.at("amount_paid"), 1000);
  EXPECT_EQ(b.at("status"), "paid");
}

}  // namespace
}  // namespace vc::money
