// Revenue and analytics through the real server: windows bounded by IST days
// to the second, ageing, rounding, and the generated sentences.
#include <gtest/gtest.h>

#include "tests/money/money_support.h"

namespace vc::insights {
namespace {

namespace json = boost::json;
using money::test::MoneyApi;
using money::test::pin_ist;

// Adds helpers over the money fixture: bills placed at chosen IST times, owner reads that must
// succeed, and due dates written straight to the database.
class InsightsApi : public MoneyApi {
 protected:
  // A bill issued at an IST time, paid in full at another (when given).
  std::string billed(std::int64_t amount, const std::string& issued, const std::string& paid = "",
                     const std::string& method = "cash") {
    const auto id = make_bill({amount}, 0, {{"issued_at", issued}});
    // An empty paid time leaves the bill unpaid, so its whole amount stays outstanding.
    if (!paid.empty()) {
      const auto r = server.post(
          "/bills/" + id + "/payments",
          json::object{{"amount", amount}, {"method", method}, {"received_at", paid}}, desk.auth());
      EXPECT_EQ(r.status, 201) << r.body;
    }
    return id;
  }
  json::value owner_get(const std::string& path) {
    const auto r = server.get(path, owner.auth());
    // A wrong status is recorded as a failure without stopping the test, and the parsed body is
    // still returned.
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.json();
  }
  void set_due(const std::string& bill, const std::string& due) {
    // Writes due_on directly, with no endpoint involved, so a test can give a bill an exact age.
    db::Unit u(server.app().store(), db::Mode::Write);
    u.exec("UPDATE bills SET due_on = ? WHERE id = ?", {due, bill});
    u.commit();
  }
};

TEST_F(InsightsApi, RevenueSummaryAgesDebtAndBoundsTheWindowAtIstMidnight) {
  pin_ist(2026, 3, 31, 12, 0);
  // Days 30: the window opens at 00:00 on 1 March.
  billed(100, "2026-02-28T10:00:00", "2026-02-28T23:59:59");
  billed(200, "2026-02-28T10:00:00", "2026-03-01T00:00:00", "upi");
  const auto due30 = billed(1000, "2026-01-01T10:00:00");
  const auto due31 = billed(2000, "2026-01-01T10:00:00");
  const auto due61 = billed(4000, "2026-01-01T10:00:00");
  const auto soon = billed(8000, "2026-03-30T10:00:00");
  // Ages count from the pinned 31 March. Due 1 March is 30 days old (0-30), 28 February is 31 days
  // (31-60) and 29 January is 61 days (60+). The 7 April bill is not yet due and sits in 0-30, so
  // 0-30 holds 1,000 + 8,000 = 9,000 of the 15,000 outstanding.
  set_due(due30, "2026-03-01");
  set_due(due31, "2026-02-28");
  set_due(due61, "2026-01-29");
  set_due(soon, "2026-04-07");
  const auto s = owner_get("/revenue/summary?days=30");
  // Only the 200 paid at 00:00:00 on 1 March is collected; the 100 paid one second earlier falls
  // before the window.
  EXPECT_EQ(s.at("collected").at("amount"), 200);
  EXPECT_EQ(s.at("collected").at("by_method"), json::parse(R"({"upi":200})"));
  EXPECT_EQ(s.at("collected").at("is_estimate"), false);
  EXPECT_EQ(s.at("outstanding").at("amount"), 15000);
  EXPECT_EQ(s.at("outstanding").at("display"), "₹15,000");
  EXPECT_EQ(s.at("outstanding").at("aged"),
            json::parse(R"({"0-30":9000,"31-60":2000,"60+":4000})"));
  EXPECT_EQ(s.at("scheduled").at("is_estimate"), true);
  EXPECT_EQ(s.at("as_of"), "2026-03-31");
  EXPECT_EQ(server.get("/revenue/summary?days=366", owner.auth()).status, 422);
  EXPECT_EQ(server.get("/revenue/summary", desk.auth()).status, 403);
}

TEST_F(InsightsApi, AverageBillRoundsHalfToEvenAndHidesSmallSamples) {
  pin_ist(2026, 3, 31, 12, 0);
  billed(1, "2026-03-30T10:00:00");
  billed(2, "2026-03-30T10:00:00");
  auto r = owner_get("/revenue/rates");
  EXPECT_EQ(r.at("average_bill").at("amount"), 2);  // 1.5 goes to the even rupee
  // At two bills the amount is still reported, but value is withheld as null.
  EXPECT_EQ(r.at("average_bill").at("value"), nullptr);
  EXPECT_EQ(r.at("no_show_pct").at("note"), "Not enough data yet — needs 8, has 0.");
  billed(1000, "2026-03-30T10:00:00");
  billed(1000, "2026-03-30T10:00:00");
  billed(1001, "2026-03-30T10:00:00");
  for (int i = 0; i < 3; ++i) billed(1000, "2026-03-30T10:00:00");
  r = owner_get("/revenue/rates");
  // Eight bills are enough for value to be filled in. The first two still count: 1 + 2 + 1,000 +
  // 1,000 + 1,001 + 3 × 1,000 = 6,004.
  EXPECT_EQ(r.at("average_bill").at("sample"), 8);
  EXPECT_EQ(r.at("average_bill").at("amount"), 750);  // 6,004 / 8 = 750.5: to the even 750
  EXPECT_EQ(r.at("average_bill").at("value"), 750);
}

TEST_F(InsightsApi, TheLabRegistersCasesAreInTheWindowTheyWereBilledIn) {
  pin_ist(2026, 3, 10, 10, 0);
  for (const auto& [label, cost] : {std::pair{"Crown", 1200}, {"Bridge", 0}}) {
    json::object body{{"patient_id", patient_id}, {"label", label}, {"lab_name", "Crown Lab"}};
    // A zero cost leaves lab_cost out of the body altogether rather than sending 0.
    if (cost) body["lab_cost"] = cost;
    const auto r = server.post("/lab-cases", body, owner.auth());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  auto lab = owner_get("/analytics?preset=30").at("lab");
  // Both hand-raised cases fall in the 30-day window ending 10 March, the day they were
  // registered.
  EXPECT_EQ(lab.at("raised"), 2);
  EXPECT_EQ(lab.at("margin_coverage").at("priced"), 0) << "no case was billed an amount";
  // From 10 May the last 30 days begin in April, after the cases' 10 March date, so none are
  // counted.
  pin_ist(2026, 5, 10, 10, 0);
  lab = owner_get("/analytics?preset=30").at("lab");
  EXPECT_EQ(lab.at("raised"), 0);
}

TEST_F(InsightsApi, AnalyticsWindowsAndTheirRefusals) {
  pin_ist(2026, 3, 31, 12, 0);
  // With nothing on file, the all-time window is just the pinned day itself, with no months,
  // monthly rows or facts.
  auto a = owner_get("/analytics?preset=all");
  EXPECT_EQ(a.at("window").at("from"), "2026-03-31");
  EXPECT_EQ(a.at("window").at("to"), "2026-03-31");
  EXPECT_EQ(a.at("window").at("is_all_time"), true);
  EXPECT_EQ(a.at("all_time").at("months"), 0);
  EXPECT_EQ(a.at("monthly"), json::array{});
  EXPECT_EQ(a.at("facts"), json::array{});

  struct Case {
    std::string query;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"preset=7", "Unknown preset. Use one of: 30, 90, 365, all."},
      {"from=2026-03-02&to=2026-03-01", "The end date is before the start date."},
      {"from=2016-03-22&to=2026-03-31", "That range is over 10 years. Check the year."},
  };
  for (const auto& c : cases) {
    const auto r = server.get("/analytics?" + c.query, owner.auth());
    EXPECT_EQ(r.status, 422) << c.query;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail)) << c.query;
  }
  // 3660 days apart is the longest allowed.
  EXPECT_EQ(server.get("/analytics?from=2016-03-23&to=2026-03-31", owner.auth()).status, 200);
  EXPECT_EQ(server.get("/analytics?days=3661", owner.auth()).status, 422);
  EXPECT_EQ(server.get("/analytics", dentist.auth()).status, 403);

  a = owner_get("/analytics");
  // With no parameters the window is 30 days ending today: 2 March through 31 March inclusive,
  // with the previous window ending on 1 March.
  EXPECT_EQ(a.at("window").at("from"), "2026-03-02");
  EXPECT_EQ(a.at("window").at("days"), 30);
  EXPECT_EQ(a.at("window").at("label"), "Last 30 days");
  EXPECT_EQ(a.at("previous").at("to"), "2026-03-01");
  EXPECT_EQ(a.at("daily").as_array().size(), 30u);
}

TEST_F(InsightsApi, IstDaysToTheSecondAndWhatCountsAsEarnedAndBilled) {
  pin_ist(2026, 3, 31, 12, 0);
  // Issued at 23:59 and paid at 23:59:59 on 10 March, both times still belong to that IST day.
  billed(500, "2026-03-10T23:59:00", "2026-03-10T23:59:59", "upi");
  // At exactly 00:00:00 on 11 March this bill belongs to the 11th, outside the first window.
  billed(700, "2026-03-11T00:00:00", "2026-03-11T00:00:00");
  const auto voided = billed(900, "2026-03-10T09:00:00", "2026-03-10T09:30:00");
  ASSERT_EQ(server
                .post("/bills/" + voided + "/void", json::object{{"reason", "wrong patient"}},
                      owner.auth())
                .status,
            200);
  // For 1–10 March, earned is 500 plus the voided bill's 900, giving 1,400, while billed keeps
  // only the 500. The 700 of the 11th is outside the window.
  auto a = owner_get("/analytics?from=2026-03-01&to=2026-03-10");
  EXPECT_EQ(a.at("earned").at("amount"), 1400);  // a voided bill's payment still came in
  EXPECT_EQ(a.at("billed").at("amount"), 500);   // but its total is not billed
  EXPECT_EQ(a.at("billed").at("bills"), 1);
  EXPECT_EQ(a.at("window").at("label"), "Sun, 1 Mar – Tue, 10 Mar");
  const auto& daily = a.at("daily").as_array();
  EXPECT_EQ(daily.back().at("date"), "2026-03-10");
  EXPECT_EQ(daily.back().at("amount"), 1400);
  EXPECT_EQ(daily.back().at("weekday"), "Tuesday");

  a = owner_get("/analytics?from=2026-03-11&to=2026-03-11");
  EXPECT_EQ(a.at("earned").at("amount"), 700);
  EXPECT_EQ(a.at("billed").at("amount"), 700);
  // The previous day earned 1,400: down 50%.
  EXPECT_EQ(a.at("earned").at("change_pct"), -50.0);
  ASSERT_FALSE(a.at("facts").as_array().empty());
  EXPECT_EQ(
      a.at("facts").at(0),
      json::parse(
          R"({"kind":"watch","text":"Takings are down 50.0% on the previous 1 days — ₹700 against ₹1,400."})"));
  EXPECT_EQ(a.at("facts").at(1).at("text"), "Best day was Wed, 11 Mar — ₹700.");

  a = owner_get("/analytics?preset=all");
  // All time starts at the earliest activity, 10 March, and spans one calendar month.
  EXPECT_EQ(a.at("all_time").at("since"), "2026-03-10");
  EXPECT_EQ(a.at("all_time").at("months"), 1);
  // March earned 500 + 700 + 900 = 2,100 and billed 500 + 700 = 1,200, with the voided 900 left
  // out.
  EXPECT_EQ(a.at("monthly"), json::parse(R"([{"month":"2026-03","label":"Mar 26","earned":2100,
                "earned_display":"₹2,100","billed":1200}])"));
  const auto& methods = a.at("methods").as_array();
  ASSERT_EQ(methods.size(), 2u);
  // Cash took 700 + 900 = 1,600 against 500 by UPI.
  EXPECT_EQ(methods[0].at("method"), "cash");
  EXPECT_EQ(methods[0].at("amount"), 1600);
}

}  // namespace
}  // namespace vc::insights
