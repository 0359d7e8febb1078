// Instalment plans through the real server: creation and its refusals, the
// state worked out from the bill, cancelling, reminders and the due list.
#include <gtest/gtest.h>

#include <future>

#include "tests/money/money_support.h"

namespace vc::money {
namespace {

namespace json = boost::json;
using test::MoneyApi;
using test::pin_ist;

// Adds three helpers to the fixture: posting a plan as a chosen login, reading the current plan as
// the desk, and building an instalments array.
class PlanApi : public MoneyApi {
 protected:
  vc::test::HttpResult plan(const std::string& bill, json::object body,
                            const vc::test::StaffLogin& who) {
    return server.post("/bills/" + bill + "/plan", body, who.auth());
  }
  // Returns the "plan" field, which later tests expect to be null once the plan is cancelled.
  json::value state(const std::string& bill) {
    const auto r = server.get("/bills/" + bill + "/plan", desk.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().at("plan");
  }
  // Each pair becomes one instalment with its due date and amount.
  static json::array rows(std::vector<std::pair<std::string, std::int64_t>> in) {
    json::array out;
    for (const auto& [due, amount] : in) out.push_back({{"due_on", due}, {"amount", amount}});
    return out;
  }
};

TEST_F(PlanApi, CreationRefusalsWriteNothing) {
  pin_ist(2026, 1, 10, 10, 0);
  const auto bill = make_bill({10000});
  struct Case {
    json::object body;
    int status;
    std::string detail;
  };
  // At 10 Jan 2026 on a 10000 bill: a 9000 sum, a repeated date, dates out of order, a first date
  // in the past, a plan past three years, a zero amount, a single row, counts of 1 and 25, and an
  // unknown interval are each refused.
  const std::vector<Case> cases = {
      {{{"instalments", rows({{"2026-02-01", 5000}, {"2026-03-01", 4000}})}},
       422,
       "The instalments add up to ₹9,000 but ₹10,000 is owed on this bill"},
      {{{"instalments", rows({{"2026-02-01", 5000}, {"2026-02-01", 5000}})}},
       422,
       "Due dates must be different and in order"},
      {{{"instalments", rows({{"2026-03-01", 5000}, {"2026-02-01", 5000}})}},
       422,
       "Due dates must be different and in order"},
      {{{"instalments", rows({{"2026-01-09", 5000}, {"2026-02-01", 5000}})}},
       422,
       "The first instalment cannot be due in the past"},
      // 1098 days after 10 January 2026 is 12 January 2029.
      {{{"instalments", rows({{"2026-02-01", 5000}, {"2029-01-13", 5000}})}},
       422,
       "A plan cannot run longer than three years"},
      {{{"instalments", rows({{"2026-02-01", 10000}, {"2026-03-01", 0}})}},
       422,
       "instalment must be more than zero"},
      {{{"instalments", rows({{"2026-02-01", 10000}})}},
       422,
       "A plan has between 2 and 24 instalments"},
      {{{"count", 1}}, 422, "Split into at least 2 instalments"},
      {{{"count", 25}}, 422, "A plan has between 2 and 24 instalments"},
      {{{"count", 3}, {"every", "fortnight"}}, 422, "every must be week, 2weeks or month"},
  };
  // The summed counts of plans, instalments and audit rows must be the same after all the
  // refusals.
  const auto before = count("instalment_plans") + count("instalments") + count("audit_log");
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.body));
    const auto r = plan(bill, c.body, desk);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
  }
  EXPECT_EQ(count("instalment_plans") + count("instalments") + count("audit_log"), before);

  // The last day of three years is accepted.
  const auto r =
      plan(bill, {{"instalments", rows({{"2026-02-01", 5000}, {"2029-01-12", 5000}})}}, desk);
  EXPECT_EQ(r.status, 201) << r.body;
  // While one plan stands, a second is refused until the first is cancelled.
  EXPECT_EQ(plan(bill, {{"count", 2}}, desk).json().at("detail"),
            "This bill already has a payment plan. Cancel it to make a new one.");

  // Small balances: 1 rupee in two is refused, nothing owed is refused.
  const auto tiny = make_bill({1});
  // One rupee split in two leaves an instalment of zero, so it is refused; once the rupee is paid,
  // nothing is owed and the answer is 409.
  EXPECT_EQ(plan(tiny, {{"count", 2}}, desk).json().at("detail"),
            "Every instalment must be more than zero");
  ASSERT_EQ(pay(tiny, {{"amount", 1}}, desk).status, 201);
  auto refused = plan(tiny, {{"count", 2}}, desk);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json().at("detail"), "Nothing is owed on this bill");
  EXPECT_EQ(plan("BIL-NOPE22", {{"count", 2}}, desk).status, 404);
}

TEST_F(PlanApi, StateIsWorkedOutFromWhatWasSettledSinceThePlan) {
  pin_ist(2026, 1, 10, 10, 0);
  const auto bill = make_bill({12000});
  // 12000 - 2000 paid before the plan leaves 10000, which becomes the plan amount.
  ASSERT_EQ(pay(bill, {{"amount", 2000}}, desk).status, 201);  // before the plan: not counted
  // Monthly from 31 Jan goes to 28 Feb, the last day of that month, then to 31 Mar; the note comes
  // back trimmed.
  auto r = plan(bill, {{"count", 3}, {"first_due", "2026-01-31"}, {"note", " crown work "}}, desk);
  ASSERT_EQ(r.status, 201) << r.body;
  auto s = r.json();
  EXPECT_EQ(s.at("amount"), 10000);
  EXPECT_EQ(s.at("note"), "crown work");
  const auto& due = s.at("instalments").as_array();
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].at("due_on"), "2026-01-31");
  EXPECT_EQ(due[1].at("due_on"), "2026-02-28");
  EXPECT_EQ(due[2].at("due_on"), "2026-03-31");
  // The first of the three instalments is 3400 of the 10000.
  EXPECT_EQ(due[0].at("amount"), 3400);
  EXPECT_EQ(due[0].at("state"), "upcoming");

  // 5000 paid after the plan clears the first 3400 and puts the remaining 1600 on the second;
  // 10000 - 5000 leaves 5000 to go.
  ASSERT_EQ(pay(bill, {{"amount", 5000}}, desk).status, 201);
  // On 28 Feb the second falls due that day, so it is due, not overdue, and the next instalment is
  // number 2.
  pin_ist(2026, 2, 28, 9, 0);
  s = state(bill);
  const auto& after = s.at("instalments").as_array();
  EXPECT_EQ(after[0].at("state"), "paid");
  EXPECT_EQ(after[1].at("paid"), 1600);
  EXPECT_EQ(after[1].at("part_paid"), true);
  EXPECT_EQ(after[1].at("state"), "due");
  EXPECT_EQ(after[2].at("paid"), 0);
  EXPECT_EQ(after[2].at("state"), "upcoming");
  EXPECT_EQ(s.at("remaining"), 5000);
  EXPECT_EQ(s.at("next").at("seq"), 2);

  // A concession that settles the rest marks everything paid.
  ASSERT_EQ(
      server.post("/bills/" + bill + "/concession", json::object{{"amount", 5000}}, owner.auth())
          .status,
      201);
  // The 5000 concession covers everything left, so each instalment is paid and there is no next
  // one.
  s = state(bill);
  for (const auto& i : s.at("instalments").as_array()) EXPECT_EQ(i.at("state"), "paid");
  EXPECT_EQ(s.at("next"), nullptr);
  EXPECT_EQ(s.at("remaining"), 0);
}

TEST_F(PlanApi, CancellingRemindingAndTheDueList) {
  pin_ist(2026, 1, 10, 10, 0);
  const auto bill = make_bill({9000});
  // Three 3000 instalments due on 10 Jan, 15 Jan and 1 Mar; the first falls due on the pinned day.
  auto r = plan(
      bill,
      {{"instalments", rows({{"2026-01-10", 3000}, {"2026-01-15", 3000}, {"2026-03-01", 3000}})}},
      desk);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string plan_id(r.json().at("id").as_string());
  const std::string first(r.json().at("instalments").at(0).at("id").as_string());
  const std::string second(r.json().at("instalments").at(1).at("id").as_string());

  // A clinic without the reminder template gets it once, on first use.
  {
    // The reminder template is deleted to check that the first reminder creates it again.
    db::Unit u(server.app().store(), db::Mode::Write);
    u.exec("DELETE FROM message_templates WHERE slug = 'instalment_reminder'", {});
    u.commit();
  }
  const auto templates = [&] {
    db::Unit u(server.app().store(), db::Mode::Read);
    return u
        .query_one("SELECT count(*) AS n FROM message_templates WHERE slug = 'instalment_reminder'",
                   {})
        ->i64("n");
  };
  r = server.post("/instalments/" + first + "/remind", json::object{}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  // The reminder answers with a wa.me link and recreates the template; the second reminder uses it
  // without adding another.
  EXPECT_NE(std::string(r.json().at("wa_link").as_string()).find("wa.me"), std::string::npos);
  EXPECT_EQ(templates(), 1);
  const std::string message_id(r.json().at("message_id").as_string());
  ASSERT_EQ(server.post("/instalments/" + second + "/remind", json::object{}, desk.auth()).status,
            201);
  EXPECT_EQ(templates(), 1);
  {
    db::Unit u(server.app().store(), db::Mode::Read);
    const auto m = u.query_one(
        "SELECT rendered, related_type, related_id FROM messages WHERE id = ?", {message_id});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str("related_id"), bill);
    // The message names the instalment as 1 of 3 with its due date, and 9000 - 3000 leaves 6000
    // after it.
    EXPECT_NE(m->str("rendered").find("instalment 1 of 3 — ₹3,000"), std::string::npos)
        << m->str("rendered");
    EXPECT_NE(m->str("rendered").find("10 Jan 2026"), std::string::npos);
    EXPECT_NE(m->str("rendered").find("After this, ₹6,000 remains"), std::string::npos);
  }
  EXPECT_FALSE(state(bill).at("instalments").at(0).at("reminded_at").as_string().empty());

  pin_ist(2026, 1, 12, 10, 0);
  // On 12 Jan with a seven-day window, 10 Jan is overdue and 15 Jan is upcoming; 1 Mar is outside
  // the window, so two rows owe 6000.
  r = server.get("/instalments/due?days=7", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  auto listed = r.json();
  ASSERT_EQ(listed.at("items").as_array().size(), 2u);
  EXPECT_EQ(listed.at("items").at(0).at("state"), "overdue");
  EXPECT_EQ(listed.at("items").at(0).at("patient_name"), "Asha Rao");
  EXPECT_EQ(listed.at("items").at(1).at("state"), "upcoming");
  EXPECT_EQ(listed.at("overdue"), 1);
  EXPECT_EQ(listed.at("owed"), 6000);
  // A window of 61 days is refused.
  EXPECT_EQ(server.get("/instalments/due?days=61", desk.auth()).status, 422);

  // Paid: the reminder is refused.
  ASSERT_EQ(pay(bill, {{"amount", 3000}}, desk).status, 201);
  r = server.post("/instalments/" + first + "/remind", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This instalment is already paid");

  // Only the owner or the plan's maker cancels.
  const auto other = vc::test::make_staff(server, "front_desk");
  // Another front-desk user, who neither owns the clinic nor made the plan, is refused.
  r = server.post("/plans/" + plan_id + "/cancel", json::object{}, other.auth());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json().at("detail"), "Only the owner, or whoever made the plan, can cancel it");
  ASSERT_EQ(server.post("/plans/" + plan_id + "/cancel", json::object{}, owner.auth()).status, 200);
  // A second cancel answers 404; after cancelling, the plan reads as null and its instalments are
  // no longer found for reminders.
  EXPECT_EQ(server.post("/plans/" + plan_id + "/cancel", json::object{}, owner.auth()).status, 404);
  EXPECT_EQ(state(bill), nullptr);
  EXPECT_EQ(server.post("/instalments/" + second + "/remind", json::object{}, desk.auth()).status,
            404);
  // A new plan for what is owed now.
  r = plan(bill, {{"count", 2}, {"every", "2weeks"}}, other);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("amount"), 6000);
}

TEST_F(PlanApi, ReminderNeedsConsentToContact) {
  pin_ist(2026, 1, 10, 10, 0);
  patient_id = make_patient("Ravi Kumar", "9876500000", false);
  const auto bill = make_bill({2000});
  auto r = plan(bill, {{"count", 2}}, desk);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string first(r.json().at("instalments").at(0).at("id").as_string());
  const auto messages = count("messages");
  // A reminder for a patient without consent is refused with 403 and adds no message.
  r = server.post("/instalments/" + first + "/remind", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json().at("detail"), "This patient has not consented to being contacted");
  EXPECT_EQ(count("messages"), messages);
}

TEST_F(PlanApi, TwoPlansForOneBillAtOnceOneWins) {
  pin_ist(2026, 1, 10, 10, 0);
  const auto bill = make_bill({6000});
  std::vector<std::future<vc::test::HttpResult>> tries;
  // Four plans for the same bill are posted at once; one must win and the rest get 409, which
  // leaves a single plan with its three instalments.
  for (int i = 0; i < 4; ++i)
    tries.push_back(std::async(std::launch::async, [&] {
      return plan(bill, {{"count", 3}}, desk);
    }));
  int won = 0;
  for (auto& t : tries) {
    const auto r = t.get();
    if (r.status == 201) {
      ++won;
    } else {
      EXPECT_EQ(r.status, 409) << r.body;
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(count("instalment_plans"), 1);
  EXPECT_EQ(count("instalments"), 3);
}

}  // namespace
}  // namespace vc::money
