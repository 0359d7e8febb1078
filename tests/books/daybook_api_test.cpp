// The day book through the real server: the cash tally, closings carried from
// day to day, what a closed day refuses and what it lets through, expenses.
#include <gtest/gtest.h>

#include <future>

#include "tests/money/money_support.h"

namespace vc::books {
namespace {

namespace json = boost::json;
using money::test::MoneyApi;
using money::test::pin_ist;

class DayBookApi : public MoneyApi {
 protected:
  // A cash payment (or another method) on a fresh bill, received at an IST time.
  void take(std::int64_t amount, const std::string& method = "cash", const std::string& at = "") {
    const auto bill =
        at.empty() ? make_bill({amount}) : make_bill({amount}, 0, {{"issued_at", at}});
    json::object body{{"amount", amount}, {"method", method}};
    if (!at.empty()) body["received_at"] = at;
    const auto r = server.post("/bills/" + bill + "/payments", body, desk.auth());
    ASSERT_EQ(r.status, 201) << r.body;
  }

  json::value day(const std::string& d, const vc::test::StaffLogin& who) {
    const auto r = server.get("/books/day?day=" + d, who.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  vc::test::HttpResult close(json::object body, const vc::test::StaffLogin& who) {
    return server.post("/books/day/close", body, who.auth());
  }

  vc::test::HttpResult spend(json::object body, const vc::test::StaffLogin& who) {
    return server.post("/expenses", body, who.auth());
  }
};

// Worked figures: collections are 4200 + 500 + 300 = 5000 across all methods, and expenses are 200
// + 900 = 1100. Only the cash payment counts as cash_in (4200), and only the desk's expense counts
// as cash_out (200), since the rent expense is paid by bank.
TEST_F(DayBookApi, TheTallyCountsCashOnlyAndTheFirstClosingTakesTheOpeningCash) {
  pin_ist(2026, 8, 10, 9, 0);
  take(4200);
  take(500, "upi");
  take(300, "card_emi");
  // The expense is sent with no method yet lands in cash_out, and its padded payee is listed
  // trimmed as "Milk".
  ASSERT_EQ(spend({{"amount", 200}, {"category", "office"}, {"paid_to", " Milk "}}, desk).status,
            201);
  // A bank expense adds to the expenses total but leaves the drawer untouched.
  ASSERT_EQ(spend({{"amount", 900}, {"method", "bank"}, {"category", "rent"}}, owner).status, 201);
  pin_ist(2026, 8, 10, 19, 0);

  // Fetched as the front desk, so is_owner is false.
  auto d = day("2026-08-10", desk);
  EXPECT_EQ(d.at("collections").at("total"), 5000);
  EXPECT_EQ(d.at("collections").at("by_method"),
            json::parse(R"({"cash":4200,"upi":500,"card":0,"card_emi":300,"bank":0})"));
  EXPECT_EQ(d.at("expenses").at("total"), 1100);
  std::vector<std::string> paid_to;
  for (const auto& e : d.at("expenses").at("items").as_array())
    paid_to.emplace_back(e.at("paid_to").as_string());
  EXPECT_NE(std::find(paid_to.begin(), paid_to.end(), "Milk"), paid_to.end());
  EXPECT_EQ(d.at("cash_in"), 4200);
  EXPECT_EQ(d.at("cash_out"), 200);
  EXPECT_EQ(d.at("cash").at("first_closing"), true);
  // With no earlier closing there is no carried opening, so expected is cash_in − cash_out = 4200
  // − 200 = 4000.
  EXPECT_EQ(d.at("cash").at("expected"), 4000);
  EXPECT_EQ(d.at("is_owner"), false);

  // With 1,000 in the drawer at the start: expected 5,000, counted 4,800.
  const auto before = count("day_closings");
  // Opening 1000 makes expected 5000, so counting 4800 leaves the drawer 200 short. A blank note,
  // "ab" and a padded "ab" are all refused for that shortfall, while "abc" at the successful close
  // is accepted.
  for (const std::string note : {"", "ab", " ab  "}) {
    auto r = close(
        {{"day", "2026-08-10"}, {"counted_cash", 4800}, {"opening_cash", 1000}, {"note", note}},
        desk);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json().at("detail"),
              "The drawer is ₹200 short. Add a note saying what happened before closing.");
  }
  // Depositing 4900 out of 4800 counted is refused, and the row count check after it shows nothing
  // was written.
  auto r = close({{"day", "2026-08-10"},
                  {"counted_cash", 4800},
                  {"deposited", 4900},
                  {"opening_cash", 1000},
                  {"note", "x"}},
                 desk);
  EXPECT_EQ(r.json().at("detail"), "More cannot be taken out than was counted");
  EXPECT_EQ(count("day_closings"), before);

  // Derived values: difference = counted − expected = 4800 − 5000 = −200, and kept_in_drawer =
  // counted − deposited = 4800 − 4000 = 800.
  r = close({{"day", "2026-08-10"},
             {"counted_cash", 4800},
             {"deposited", 4000},
             {"opening_cash", 1000},
             {"note", "abc"}},
            desk);
  ASSERT_EQ(r.status, 201) << r.body;
  const auto c = r.json();
  EXPECT_EQ(c.at("opening_cash"), 1000);
  EXPECT_EQ(c.at("expected_cash"), 5000);
  EXPECT_EQ(c.at("difference"), -200);
  EXPECT_EQ(c.at("kept_in_drawer"), 800);
  EXPECT_EQ(c.at("closed_by"), json::value(desk.user.name));

  // A second closing of an already closed day is a conflict, whatever figures are sent.
  EXPECT_EQ(close({{"day", "2026-08-10"}, {"counted_cash", 4800}}, desk).status, 409);
  // A closed day refuses expenses...
  r = spend({{"amount", 50}, {"spent_on", "2026-08-10"}}, owner);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "That day is closed. The owner can reopen it to add this.");

  // ...but not payments, which show up as a change since closing.
  take(700, "cash", "2026-08-10T18:30:00");
  d = day("2026-08-10", owner);
  EXPECT_EQ(d.at("changed_since_closing").at("cash_in"), 700);
  EXPECT_EQ(d.at("changed_since_closing").at("cash_out"), 0);
  EXPECT_EQ(d.at("closed").at("cash_in"), 4200);
  EXPECT_EQ(d.at("cash").at("opening"), 1000);

  // The next day opens with what was kept; a typed opening cash is ignored now.
  pin_ist(2026, 8, 11, 19, 0);
  d = day("2026-08-11", desk);
  EXPECT_EQ(d.at("cash").at("opening"), 800);
  EXPECT_EQ(d.at("cash").at("opening_from"), "2026-08-10");
  EXPECT_EQ(d.at("cash").at("first_closing"), false);
  r = close({{"day", "2026-08-11"}, {"counted_cash", 800}, {"opening_cash", 99999}}, desk);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("difference"), 0);
  EXPECT_EQ(r.json().at("deposited"), 0);
}

// Two settlements dated 08-10 (cash and upi) make a total of 3000. Only the cash one, 1500, leaves
// the drawer. The 08-11 settlement is left out of this day.
TEST_F(DayBookApi, APaymentToALabIsOnItsDayAndCashLeavesTheDrawer) {
  pin_ist(2026, 8, 10, 10, 0);
  take(4200);
  pin_ist(2026, 8, 11, 10, 0);
  for (const auto& [paid_on, method] :
       {std::pair{"2026-08-10", "cash"}, {"2026-08-10", "upi"}, {"2026-08-11", "cash"}}) {
    const auto r = server.post("/lab-settlements",
                               json::object{{"lab_name", "Crown Lab"},
                                            {"period", "2026-07"},
                                            {"amount", 1500},
                                            {"paid_on", paid_on},
                                            {"method", method}},
                               owner.auth());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  const auto d = day("2026-08-10", owner);
  EXPECT_EQ(d.at("lab_payments").at("total"), 3000);
  EXPECT_EQ(d.at("lab_payments").at("cash"), 1500);
  EXPECT_EQ(d.at("lab_payments").at("items").as_array().size(), 2u);
  EXPECT_EQ(d.at("cash_out"), 1500);
}

// Everything counted is deposited, so nothing is kept and 08-12 opens at 0.
TEST_F(DayBookApi, AReopenedDayClosedAgainCarriesTheNewCountForward) {
  pin_ist(2026, 8, 10, 9, 0);
  take(1000);
  ASSERT_EQ(
      close({{"day", "2026-08-10"}, {"counted_cash", 1000}, {"deposited", 1000}}, desk).status,
      201);
  pin_ist(2026, 8, 12, 10, 0);
  EXPECT_EQ(day("2026-08-12", owner).at("cash").at("opening"), 0);

  // The front desk may not reopen; the owner may, and the row stays.
  auto r = server.post("/books/day/reopen",
                       json::object{{"day", "2026-08-10"}, {"reason", "miscounted"}}, desk.auth());
  // Reopening is owner-only.
  EXPECT_EQ(r.status, 403);
  r = server.post("/books/day/reopen",
                  json::object{{"day", "2026-08-09"}, {"reason", "miscounted"}}, owner.auth());
  // A day with no closing cannot be reopened.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "That day is not closed");
  // The reason is sent padded; the stored reopen_reason read back below is "miscounted".
  r = server.post("/books/day/reopen",
                  json::object{{"day", "2026-08-10"}, {"reason", " miscounted "}}, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  // A reopened day reports no current closing.
  EXPECT_EQ(day("2026-08-10", owner).at("closed"), nullptr);
  // An open earlier day with no closing elsewhere: the desk is asked for the opening again.
  EXPECT_EQ(day("2026-08-12", owner).at("cash").at("opening"), 0);

  // The day counts as a first closing again, so opening_cash is taken. The new closing keeps 1000
  // − 600 = 400.
  r = close(
      {{"day", "2026-08-10"}, {"counted_cash", 1000}, {"deposited", 600}, {"opening_cash", 0}},
      owner);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string second(r.json().at("id").as_string());
  // The reopened closing stays as a row beside the new one, marked by reopened_at.
  EXPECT_EQ(count("day_closings"), 2);
  {
    db::Unit u(server.app().store(), db::Mode::Read);
    const auto old =
        u.query_one("SELECT reopen_reason FROM day_closings WHERE reopened_at IS NOT NULL", {});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->str("reopen_reason"), "miscounted");
  }
  // The day now points at the new closing, not the reopened one.
  EXPECT_EQ(day("2026-08-10", owner).at("closed").at("id"), json::value(second));
  const auto d = day("2026-08-12", owner);
  // 08-11 has no closing, so 08-12 opens with the 400 kept by the latest closing of 08-10.
  EXPECT_EQ(d.at("cash").at("opening"), 400);
  EXPECT_EQ(d.at("cash").at("opening_from"), "2026-08-10");
}

// The day boundary is exact to the second: 23:59:59 belongs to 08-10 and midnight belongs to
// 08-11.
TEST_F(DayBookApi, APaymentBelongsToItsIstDayToTheSecond) {
  pin_ist(2026, 8, 12, 10, 0);
  take(111, "cash", "2026-08-10T23:59:59");
  take(222, "cash", "2026-08-11T00:00:00");
  EXPECT_EQ(day("2026-08-10", owner).at("cash_in"), 111);
  const auto d = day("2026-08-11", owner);
  EXPECT_EQ(d.at("cash_in"), 222);
  // Item times are shown to the minute, and each item carries the patient name from its bill.
  EXPECT_EQ(d.at("collections").at("items").at(0).at("time"), "00:00");
  EXPECT_EQ(d.at("collections").at("items").at(0).at("patient_name"), "Asha Rao");
}

// The clock is at 08-12. The desk may see today and yesterday but not 08-10, while the owner may
// see 08-10. A future date gets 422 for both roles, so it is refused before the role rule applies.
TEST_F(DayBookApi, WhoMayLookAtWhichDay) {
  pin_ist(2026, 8, 12, 10, 0);
  struct Case {
    std::string day;
    const vc::test::StaffLogin* who;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"2026-08-11", &desk, 200, ""},
      {"2026-08-10", &desk, 403, "Only the owner can look at or change earlier days"},
      {"2026-08-10", &owner, 200, ""},
      {"2026-08-13", &owner, 422, "That date is in the future"},
      {"2026-08-13", &desk, 422, "That date is in the future"},
      {"12-08-2026", &owner, 422, "day must look like 2026-08-14"},
  };
  // SCOPED_TRACE labels any failure with the case's day and role.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day + " " + c.who->user.role);
    const auto r = server.get("/books/day?day=" + c.day, c.who->auth());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
    }
  }
  // With no day given, the endpoint uses today's IST date.
  EXPECT_EQ(server.get("/books/day", desk.auth()).json().at("day"), "2026-08-12");
  // Closing follows the same rule.
  EXPECT_EQ(close({{"day", "2026-08-10"}, {"counted_cash", 0}}, desk).status, 403);
}

// None of the refused bodies may write anything, checked both by written() and by the expenses row
// count.
TEST_F(DayBookApi, ExpenseRefusalsAndVoidingRules) {
  pin_ist(2026, 8, 10, 10, 0);
  const auto before = written();
  const auto expenses_before = count("expenses");
  struct Case {
    json::object body;
    std::string detail;
  };
  // An unknown category, an expense method outside the five listed (card_emi works for payments
  // but not here), zero, and just over ₹1 crore are each refused with 422.
  const std::vector<Case> cases = {
      {{{"amount", 10}, {"category", "snacks"}}, "Choose a category"},
      {{{"amount", 10}, {"method", "card_emi"}},
       "Paid by must be one of: cash, upi, card, bank, cheque"},
      {{{"amount", 0}}, "amount must be more than zero"},
      {{{"amount", 10000001}}, "amount looks wrong — over ₹1 crore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.body));
    const auto r = spend(c.body, desk);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
  }
  EXPECT_EQ(written(), before);
  EXPECT_EQ(count("expenses"), expenses_before);

  // The response carries the category's display label and the name of whoever entered it.
  auto r = spend({{"amount", 300}, {"category", "materials"}}, desk);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string desks(r.json().at("id").as_string());
  EXPECT_EQ(r.json().at("category_label"), "Dental materials & consumables");
  EXPECT_EQ(r.json().at("entered_by"), json::value(desk.user.name));
  r = spend({{"amount", 400}}, dentist);
  const std::string dentists(r.json().at("id").as_string());

  const auto void_it = [&](const std::string& id, const vc::test::StaffLogin& who) {
    return server.post("/expenses/" + id + "/void", json::object{{"reason", "typo"}}, who.auth());
  };
  // The desk cannot remove an expense another staff member entered.
  r = void_it(dentists, desk);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json().at("detail"), "Only the owner, or whoever entered it, can remove this");
  // Two days later the desk's own expense is out of reach; the owner's is not.
  pin_ist(2026, 8, 12, 10, 0);
  // Once the clock is two days on, the desk can no longer remove even its own expense, though the
  // owner can.
  EXPECT_EQ(void_it(desks, desk).status, 403);
  EXPECT_EQ(void_it(desks, owner).status, 200);
  // Removing twice is a conflict, not a silent success.
  r = void_it(desks, owner);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "Already removed");
  // An unknown id is 404.
  EXPECT_EQ(void_it("EXP-NOPE22", owner).status, 404);

  // A closed day's expense stays until the owner reopens the day.
  ASSERT_EQ(close({{"day", "2026-08-10"},
                   {"counted_cash", 0},
                   {"opening_cash", 400},
                   {"note", "owner check"}},
                  owner)
                .status,
            201);
  // After the owner closes 08-10, the dentist's expense on that day cannot be removed until the
  // day is reopened.
  r = void_it(dentists, owner);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "That day is closed. The owner can reopen it first.");

  // The listing keeps removed expenses, so the day shows two items, one voided and one not. The
  // desk may not list expenses at all.
  r = server.get("/expenses?date_from=2026-08-10&date_to=2026-08-10", owner.auth());
  ASSERT_EQ(r.status, 200);
  const auto body = r.json();
  const auto& listed = body.at("items").as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[0].at("voided"), listed[1].at("voided"));
  EXPECT_EQ(server.get("/expenses", desk.auth()).status, 403);
}

// December runs from 12-01 00:00 up to but not including 01-01 00:00. The 5000 at 23:59:59 counts;
// the 7000 at midnight and November's 100 do not. Net is 5000 − (150 + 800) − 0 = 4050.
TEST_F(DayBookApi, TheMonthlySummaryRunsToTheFirstOfTheNextMonth) {
  pin_ist(2026, 1, 1, 10, 0);
  take(5000, "upi", "2025-12-31T23:59:59");
  take(7000, "upi", "2026-01-01T00:00:00");
  take(100, "cash", "2025-11-30T23:59:59");
  ASSERT_EQ(
      spend({{"amount", 800}, {"category", "rent"}, {"spent_on", "2025-12-31"}}, owner).status,
      201);
  ASSERT_EQ(
      spend({{"amount", 150}, {"category", "materials"}, {"spent_on", "2025-12-01"}}, owner).status,
      201);
  auto r = server.get("/expenses/summary?month=2025-12", owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"month":"2025-12","collected":5000,"expenses":950,
      "lab_payments":0,"net":4050,"by_category":[
      {"key":"materials","label":"Dental materials & consumables","amount":150},
      {"key":"rent","label":"Rent","amount":800}],"count":2})"));
  // With no month given, the summary covers the current month, January, which holds the midnight
  // 7000.
  EXPECT_EQ(server.get("/expenses/summary", owner.auth()).json().at("collected"), 7000);
  // A month must be four digits, a dash and a two-digit month from 01 to 12.
  for (const auto* bad : {"2026-13", "2026-00", "26-12", "2026-1"})
    EXPECT_EQ(server.get(std::string("/expenses/summary?month=") + bad, owner.auth()).status, 422)
        << bad;
}

// Three logins close the same day at once. Exactly one gets 201, the others get 409, and only one
// row is written.
TEST_F(DayBookApi, TwoDesksClosingOneDayAtOnceOneWins) {
  pin_ist(2026, 8, 10, 19, 0);
  take(1000);
  const auto other = vc::test::make_staff(server, "front_desk");
  std::vector<std::future<vc::test::HttpResult>> tries;
  for (const vc::test::StaffLogin* who :
       std::vector<const vc::test::StaffLogin*>{&desk, &other, &owner})
    tries.push_back(std::async(std::launch::async, [&, who] {
      return close({{"day", "2026-08-10"}, {"counted_cash", 1000}}, *who);
    }));
  int won = 0;
  for (auto& t : tries) {
    const auto r = t.get();
    if (r.status == 201) {
      ++won;
    } else {
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(r.json().at("detail"), "This day is already closed");
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(count("day_closings"), 1);
}

}  // namespace
}  // namespace vc::books
