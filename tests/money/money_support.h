// Shared by the money API tests: the real server with an owner, a dentist and
// a front-desk login, a patient, and the bill invariant every step must keep.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/clock.h"
#include "app/core/store.h"
#include "app/money/money.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::money::test {

namespace json = boost::json;

// Runs a query with the one id as its parameter and collects the column aliased n from each row.
// Every query passed in must therefore alias its figure as n.
inline std::vector<std::int64_t> column_of(db::Unit& u, const std::string& sql,
                                           const std::string& id) {
  std::vector<std::int64_t> out;
  for (const auto& r : u.query(sql, {id})) out.push_back(r.i64("n"));
  return out;
}

// The bill's stored figures are what the arithmetic gives from its rows.
inline void expect_bill_invariant(vc::test::TestServer& server, const std::string& bill_id) {
  SCOPED_TRACE("bill invariant of " + bill_id);
  db::Unit u(server.app().store(), db::Mode::Read);
  const auto bill = u.query_one("SELECT * FROM bills WHERE id = ?", {bill_id});
  ASSERT_TRUE(bill) << "no bill " << bill_id;
  const auto lines =
      column_of(u, "SELECT line_total AS n FROM bill_items WHERE bill_id = ?", bill_id);
  const auto paid = column_of(u, "SELECT amount AS n FROM payments WHERE bill_id = ?", bill_id);
  const auto given =
      column_of(u, "SELECT amount AS n FROM bill_concessions WHERE bill_id = ?", bill_id);
  // Recomputes the figures from the stored rows. Line totals and the bill's discount give subtotal
  // and total, then payments and concessions settle that total, and each stored column must equal
  // the recomputed value.
  const auto t = totals(lines, bill->i64("discount"));
  const auto s = settle(t.total, paid, given);
  EXPECT_EQ(bill->i64("subtotal"), t.subtotal);
  EXPECT_EQ(bill->i64("total"), t.total);
  EXPECT_EQ(bill->i64("tax"), 0);
  EXPECT_EQ(bill->i64("amount_paid"), s.amount_paid);
  EXPECT_EQ(bill->i64("balance"), s.balance);
  const auto status = bill->str("status");
  // Voided and written-off bills keep their own status, which settle does not produce. Only the
  // status check is skipped for them; the figures are still compared.
  if (status != "voided" && status != "written_off") {
    EXPECT_EQ(status, s.status);
  }
}

// Members initialise in declaration order. The server exists before the logins are made, and
// make_patient runs last because it posts as owner. Reordering these members breaks the fixture.
class MoneyApi : public ::testing::Test {
 protected:
  vc::test::TestServer server;
  vc::test::StaffLogin owner = vc::test::make_staff(server, "owner");
  vc::test::StaffLogin dentist = vc::test::make_staff(server, "dentist");
  vc::test::StaffLogin desk = vc::test::make_staff(server, "front_desk");
  std::string patient_id = make_patient("Asha Rao", "9876543210");

  // Clears any clock pinned by pin_ist so a pinned time does not carry into later tests.
  ~MoneyApi() override { core::set_test_now(std::nullopt); }

  std::string make_patient(const std::string& name, const std::string& phone, bool consent = true) {
    auto r =
        server.post("/patients",
                    json::object{{"name", name}, {"phone", phone}, {"consent_to_contact", consent}},
                    owner.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }

  std::int64_t count(const std::string& table) {
    db::Unit u(server.app().store(), db::Mode::Read);
    // The table name is pasted into the SQL text, so only fixed names such as those in written()
    // belong here.
    return u.query_one("SELECT count(*) AS n FROM " + table)->i64("n");
  }

  // Rows of the tables a refusal must leave alone.
  std::vector<std::int64_t> written() {
    // A fixed order lets a snapshot taken before a refused request be compared as one vector with
    // one taken after.
    return {
        count("bills"),      count("bill_items"),      count("payments"), count("bill_concessions"),
        count("quotations"), count("quotation_items"), count("messages"), count("audit_log")};
  }

  json::value bill(const std::string& id) {
    auto r = server.get("/bills/" + id, owner.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // A bill of typed lines (unit prices), made by the desk.
  std::string make_bill(std::vector<std::int64_t> prices, std::int64_t discount = 0,
                        json::object extra = {}) {
    json::array items;
    for (auto p : prices) items.push_back(json::object{{"label", "Work"}, {"unit_price", p}});
    json::object body{{"patient_id", patient_id}, {"items", items}, {"discount", discount}};
    // Extra fields overwrite any body field of the same name, including items and patient_id.
    for (auto& [k, v] : extra) body[k] = v;
    auto r = server.post("/bills", body, desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id(r.json().at("id").as_string());
    expect_bill_invariant(server, id);
    return id;
  }

  vc::test::HttpResult pay(const std::string& bill_id, json::object body,
                           const vc::test::StaffLogin& who) {
    auto r = server.post("/bills/" + bill_id + "/payments", body, who.auth());
    // The invariant is checked whatever the response status, so refused payments must also leave
    // the bill consistent.
    expect_bill_invariant(server, bill_id);
    return r;
  }
};

// Pins the wall clock at an IST wall-clock time.
inline void pin_ist(int y, unsigned m, unsigned d, int hour, int minute) {
  using namespace std::chrono;
  // The arguments are read as an IST wall-clock time and IST_OFFSET is subtracted to get the
  // instant. With IST at +5:30, 09:00 becomes 03:30 UTC.
  core::set_test_now(core::make_datetime(year_month_day{year(y), month(m), day(d)}, hour, minute) -
                     core::IST_OFFSET);
}

}  // namespace vc::money::test
