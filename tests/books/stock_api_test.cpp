// The stock register through the real server: deliveries (with and without
// an expense), uses, counts, write-offs and the last units raced for.
#include <gtest/gtest.h>

#include <future>

#include "tests/money/money_support.h"

namespace vc::books {
namespace {

namespace json = boost::json;
using money::test::MoneyApi;
using money::test::pin_ist;

// add checks the expected status and returns the new id only on 201, otherwise an empty string.
// act posts a stock action as the front desk.
class StockApi : public MoneyApi {
 protected:
  std::string add(json::object body, int status = 201) {
    const auto r = server.post("/stock", body, desk.auth());
    EXPECT_EQ(r.status, status) << r.body;
    return r.status == 201 ? std::string(r.json().at("id").as_string()) : "";
  }
  vc::test::HttpResult act(const std::string& id, const std::string& what, json::object body = {}) {
    return server.post("/stock/" + id + "/" + what, body, desk.auth());
  }
};

// Five boxes at 400 each become one 2000 materials expense dated today. Its note is built from
// qty, unit and the trimmed name, the supplier becomes paid_to, and the stock move stores the
// expense's id.
TEST_F(StockApi, ADeliveryBookedAsAnExpenseAndRefusedOnAClosedDay) {
  pin_ist(2026, 1, 10, 10, 0);
  const auto id = add({{"name", " Gloves "}, {"unit", "box"}, {"supplier", "Medi Supplies"}});
  auto r = act(id, "in",
               {{"qty", 5},
                {"unit_cost", 400},
                {"record_expense", true},
                {"expires_on", "2026-06-30"},
                {"lot", "L1"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("on_hand"), 5);
  EXPECT_EQ(r.json().at("last_cost"), 400);
  EXPECT_EQ(r.json().at("next_expiry"), "2026-06-30");
  {
    db::Unit u(server.app().store(), db::Mode::Read);
    const auto e = u.query_one("SELECT * FROM expenses", {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->i64("amount"), 2000);
    EXPECT_EQ(e->str("category"), "materials");
    EXPECT_EQ(e->str("note"), "5 box Gloves");
    EXPECT_EQ(e->str("paid_to"), "Medi Supplies");
    EXPECT_EQ(e->str("spent_on"), "2026-01-10");
    const auto m = u.query_one("SELECT expense_id FROM stock_moves", {});
    EXPECT_EQ(m->str("expense_id"), e->str("id"));
  }

  struct Case {
    json::object body;
    int status;
    std::string detail;
  };
  // Refused deliveries: zero or over a million units, a negative cost, an expiry before today
  // (01-10), an expense with no price, and card_emi as the payment method.
  const std::vector<Case> cases = {
      {{{"qty", 0}}, 422, "quantity must be more than zero"},
      {{{"qty", 1000001}}, 422, "quantity looks wrong"},
      {{{"qty", 1}, {"unit_cost", -1}}, 422, "unit cost must be more than zero"},
      {{{"qty", 1}, {"expires_on", "2026-01-09"}}, 422, "That expiry date has already passed"},
      {{{"qty", 1}, {"record_expense", true}}, 422, "Enter the price to record it as an expense"},
      {{{"qty", 1}, {"unit_cost", 5}, {"record_expense", true}, {"method", "card_emi"}},
       422,
       "Choose how it was paid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.body));
    r = act(id, "in", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
  }

  // Today closed: neither the movement nor the expense is written.
  ASSERT_EQ(server
                .post("/books/day/close",
                      json::object{{"day", "2026-01-10"}, {"counted_cash", 0}, {"note", "none"}},
                      owner.auth())
                .status,
            201);
  // The refusal below must leave stock moves, expenses and the audit log all untouched.
  const auto moves = count("stock_moves"), expenses = count("expenses"),
             audits = count("audit_log");
  r = act(id, "in", {{"qty", 2}, {"unit_cost", 400}, {"record_expense", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            "Today is closed in the day book. Record the stock without the expense, or ask the "
            "owner to reopen the day.");
  EXPECT_EQ(count("stock_moves"), moves);
  EXPECT_EQ(count("expenses"), expenses);
  EXPECT_EQ(count("audit_log"), audits);
  // Without the expense the delivery goes in.
  EXPECT_EQ(act(id, "in", {{"qty", 2}}).status, 201);
}

// Two lots of 10 expire in March and June. Using 12 empties the March lot first and takes 2 from
// June's, leaving 8 with next expiry 06-30, so a use of 9 is refused.
TEST_F(StockApi, UsesCountsAndWriteOffs) {
  pin_ist(2026, 1, 10, 10, 0);
  const auto id = add({{"name", "Lignocaine"},
                       {"unit", "bottle"},
                       {"reorder_level", 4},
                       {"category", "medicines"}});
  ASSERT_EQ(act(id, "in", {{"qty", 10}, {"expires_on", "2026-03-31"}}).status, 201);
  ASSERT_EQ(act(id, "in", {{"qty", 10}, {"expires_on", "2026-06-30"}}).status, 201);
  auto r = act(id, "out", {{"qty", 12}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("next_expiry"), "2026-06-30");
  r = act(id, "out", {{"qty", 9}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "Only 8 bottle on hand. Count the shelf if that is wrong.");

  // A count: the same as the books writes nothing; a shortfall needs a reason.
  const auto moves = count("stock_moves");
  EXPECT_EQ(act(id, "count", {{"counted", 8}}).status, 201);
  EXPECT_EQ(count("stock_moves"), moves);
  // Counting 5 against 8 is 3 short, and a two-letter reason is refused.
  r = act(id, "count", {{"counted", 5}, {"reason", "ok"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "The shelf is 3 short. Say why.");
  // At 3 on hand the item is at or below its reorder level of 4, so it is low.
  r = act(id, "count", {{"counted", 3}, {"reason", "broken bottles"}});
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.json().at("on_hand"), 3);
  EXPECT_EQ(r.json().at("low"), true);

  // Nothing expired yet; in July the June lot's 3 are written off, once.
  r = act(id, "expire");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "Nothing here has expired");
  // In July only the June lot's remaining 3 are still on hand, and they are written off. A second
  // write-off finds nothing.
  pin_ist(2026, 7, 2, 10, 0);
  r = act(id, "expire");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("on_hand"), 0);
  EXPECT_EQ(act(id, "expire").status, 409);

  r = server.get("/stock/" + id + "/moves", desk.auth());
  ASSERT_EQ(r.status, 200);
  const auto body = r.json();
  const auto& listed = body.at("moves").as_array();
  // Five moves are listed, newest first: two deliveries, one use, the short count and the
  // write-off. The matching count added none.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].at("kind"), "expired");
  EXPECT_EQ(listed[0].at("qty"), -3);
  EXPECT_EQ(listed[0].at("note"), "Expired stock written off");
  EXPECT_EQ(listed[0].at("by"), json::value(desk.user.name));
  EXPECT_EQ(server.get("/stock/STK-NOPE22/moves", desk.auth()).status, 404);
}

// Masks hold 50 against a reorder level of 10, and their 03-11 expiry falls within the 60 warning
// days from 01-10. The two items with nothing on hand are low. The deactivated item is left out of
// the three counted.
TEST_F(StockApi, TheListAndItsWarnings) {
  pin_ist(2026, 1, 10, 10, 0);
  const auto empty = add({{"name", "Cotton rolls"}, {"unit", "roll"}});
  const auto full = add({{"name", "Masks"}, {"reorder_level", 10}});
  ASSERT_EQ(act(full, "in", {{"qty", 50}, {"expires_on", "2026-03-11"}}).status, 201);
  const auto gone = add({{"name", "Old burs"}});
  ASSERT_EQ(server.patch("/stock/" + gone, json::object{{"active", false}}, desk.auth()).status,
            200);
  // Names clash with active items in any letter case, not with inactive ones.
  auto r = server.post("/stock", json::object{{"name", "MASKS"}}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "MASKS is already in the list");
  add({{"name", "old BURS"}});
  // metre is not an accepted unit.
  EXPECT_EQ(server.post("/stock", json::object{{"name", "Tape"}, {"unit", "metre"}}, desk.auth())
                .json()
                .at("detail"),
            "Choose a unit");

  r = server.get("/stock", desk.auth());
  ASSERT_EQ(r.status, 200);
  const auto all = r.json();
  EXPECT_EQ(all.at("counts"), json::parse(R"({"items":3,"low":2,"expiring":1,"expired":0})"));
  EXPECT_EQ(all.at("warn_days"), 60);
  const auto names = [&](const std::string& show) {
    std::vector<std::string> out;
    const auto body = server.get("/stock?show=" + show, desk.auth()).json();
    for (const auto& i : body.at("items").as_array()) out.emplace_back(i.at("name").as_string());
    return out;
  };
  EXPECT_EQ(names("all"), (std::vector<std::string>{"Cotton rolls", "Masks", "old BURS"}));
  EXPECT_EQ(names("low"), (std::vector<std::string>{"Cotton rolls", "old BURS"}));
  EXPECT_EQ(names("expiring"), (std::vector<std::string>{"Masks"}));
  EXPECT_EQ(names("inactive"), (std::vector<std::string>{"Old burs"}));
  EXPECT_EQ(server.get("/stock?show=soon", desk.auth()).status, 422);
  (void)empty;
}

// Four concurrent uses of all 5 syringes: only one succeeds, the rest see 0 on hand, and the item
// ends at 0.
TEST_F(StockApi, TwoUsesOfTheLastUnitsAtOnceOneWins) {
  const auto id = add({{"name", "Composite A2"}, {"unit", "syringe"}});
  ASSERT_EQ(act(id, "in", {{"qty", 5}}).status, 201);
  std::vector<std::future<vc::test::HttpResult>> tries;
  for (int i = 0; i < 4; ++i)
    tries.push_back(std::async(std::launch::async, [&] { return act(id, "out", {{"qty", 5}}); }));
  int won = 0;
  for (auto& t : tries) {
    const auto r = t.get();
    if (r.status == 201) {
      ++won;
    } else {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.json().at("detail"), "Only 0 syringe on hand. Count the shelf if that is wrong.");
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(server.get("/stock/" + id + "/moves", desk.auth()).json().at("item").at("on_hand"), 0);
}

}  // namespace
}  // namespace vc::books
