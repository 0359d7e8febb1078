// The dashboard through the real server, its figures worked by hand for a
// clock just after midnight IST, when the UTC date is still the day before.
#include <gtest/gtest.h>

#include "app/core/clock.h"
#include "app/core/record.h"
#include "app/diary/tables.h"
#include "app/messaging/tables.h"
#include "app/patients/tables.h"
#include "tests/support/staff.h"

namespace vc::test {
namespace {

namespace json = boost::json;

// Each test gets its own TestServer, so a fresh folder and database, plus a front-desk login.
// Patients, visits and messages are written straight into the store, while bills and payments go
// through the HTTP API.
class Dashboard : public ::testing::Test {
 protected:
  // Tuesday 11 August 2026, 00:20 IST (18:50 UTC on Monday the 10th).
  void SetUp() override {
    // The clock is pinned in UTC, so any figure worked from the UTC date would land on 10 August.
    // The expected values below only come out right when the dashboard turns the clock into the
    // IST date first.
    core::set_test_now(core::make_datetime(*core::parse_date("2026-08-10"), 18, 50));
    desk = make_staff(server, "front_desk");
  }
  // Clears the pinned time so it does not carry over into tests that run after this one.
  void TearDown() override { core::set_test_now(std::nullopt); }

  TestServer server;
  StaffLogin desk;

  // Every row written here goes under the clinic id of the installed settings. The desk login is
  // made on the same server, and the check at the end shows that a desk of another clinic sees
  // none of these rows.
  db::Scope scope() { return scope_of(core::settings()->clinic_id); }

  std::string patient(const std::string& name) {
    patients::Patient p;
    p.name = name;
    p.phone = "9876543210";
    // Each helper opens a write unit and commits it at once, so the row is stored before the next
    // request reads it.
    db::Unit u(server.app().store(), db::Mode::Write);
    patients::insert_patient(u, scope(), p);
    u.commit();
    return p.id;
  }

  std::string visit(const std::string& patient_id, const std::string& starts_at,
                    const std::string& status) {
    diary::Appointment a;
    a.patient_id = patient_id;
    a.starts_at = starts_at;
    a.status = status;
    db::Unit u(server.app().store(), db::Mode::Write);
    db::insert(u, scope(), diary::appointments_table(), a);
    u.commit();
    return a.id;
  }

  void message(const std::string& patient_id, const std::string& day, const std::string& status) {
    messaging::Message m;
    m.patient_id = patient_id;
    m.template_slug = "appointment_reminder";
    m.queued_for = day;
    m.status = status;
    db::Unit u(server.app().store(), db::Mode::Write);
    db::insert(u, scope(), messaging::messages_table(), m);
    u.commit();
  }

  // Bills are made through POST /bills, so they pass the server's own checks and totals. When
  // issued_at is empty the field is left out of the body and the server decides the issue time.
  std::string bill(const std::string& patient_id, std::int64_t amount,
                   const std::string& issued_at = "") {
    json::object body{
        {"patient_id", patient_id},
        {"items", json::array{json::object{{"label", "Work"}, {"unit_price", amount}}}}};
    if (!issued_at.empty()) body["issued_at"] = issued_at;
    auto r = server.post("/bills", body, desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }

  // received_at decides whether a payment counts as today's money. Before midnight IST it does
  // not; see the 23:50 payment below.
  void pay(const std::string& bill_id, std::int64_t amount, const std::string& at) {
    auto r = server.post("/bills/" + bill_id + "/payments",
                         json::object{{"amount", amount}, {"received_at", at}}, desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
  }
};

// Five patients: four have a visit today (11 August IST), and one has visits spread over this
// week, last week and next week. Bills, payments and messages are placed on both sides of
// midnight, so each figure has a case it must count and a case it must skip.
TEST_F(Dashboard, FiguresJustAfterMidnightIst) {
  const auto waiting = patient("Waiting Wanda"), chair = patient("Chair Chetan"),
             first = patient("Midnight Meena"), cancelled = patient("Cancelled Kavya"),
             yesterday = patient("Yesterday Yash");
  const auto w = visit(waiting, "2026-08-11T10:00:00", "arrived");
  const auto c = visit(chair, "2026-08-11T10:30:00", "in_chair");
  // A visit at exactly 00:00 on the 11th is today's, and it sorts first in today's list.
  const auto f = visit(first, "2026-08-11T00:00:00", "completed");
  const auto k = visit(cancelled, "2026-08-11T12:00:00", "cancelled");
  visit(yesterday, "2026-08-10T23:59:00", "completed");  // Monday: this week, not today
  visit(yesterday, "2026-08-12T00:00:00", "scheduled");  // tomorrow
  // The week runs from Monday 10 to Sunday 16 August: the 10th, today's four visits, and the 12th
  // to the 15th. That gives 9 booked, of which 4 are completed (the 10th, the 13th, the 14th and
  // f) and 1 is a no-show.
  visit(yesterday, "2026-08-13T11:00:00", "completed");
  visit(yesterday, "2026-08-14T11:00:00", "completed");
  visit(yesterday, "2026-08-15T11:00:00", "no_show");
  visit(yesterday, "2026-08-09T23:59:00", "no_show");  // last week (Sunday)
  visit(yesterday, "2026-08-17T00:00:00", "no_show");  // next week

  // Owed by today's patients: 1000 less 300 paid, and 500 from the patient
  // whose visit today was cancelled; a voided bill and yesterday's patient's
  // bill do not count.
  const auto partial = bill(waiting, 1000, "2026-08-11T00:05:00");
  // Due from today works out as 1000 − 300 = 700 here, plus 500 from the cancelled patient below,
  // for 1200 in all.
  pay(partial, 300, "2026-08-11T00:10:00");
  bill(cancelled, 500);
  const auto voided = bill(cancelled, 900);
  // The void is done with a separate owner login, not with the desk's.
  ASSERT_EQ(server
                .post("/bills/" + voided + "/void", json::object{{"reason", "Typed twice"}},
                      make_staff(server, "owner").auth())
                .status,
            200);
  const auto old = bill(yesterday, 700, "2026-08-10T20:00:00");
  pay(old, 200, "2026-08-10T23:50:00");  // before midnight: not today's money

  // Of these four messages the dashboard reports 2 pending. The mix of days and statuses fixes
  // which statuses and which dates it counts.
  message(waiting, "2026-08-11", "queued");
  message(chair, "2026-08-11", "opened");
  message(chair, "2026-08-11", "marked_sent");
  message(first, "2026-08-10", "queued");

  const auto r = server.get("/dashboard", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto d = r.json();
  EXPECT_EQ(d.at("date"), "2026-08-11");
  EXPECT_EQ(d.at("now"), "2026-08-11T00:20:00");
  // waiting, in_chair and done come from today's arrived, in_chair and completed visits. collected
  // is only the 300 received at 00:10 on the 11th; the 200 paid at 23:50 the night before is left
  // out.
  EXPECT_EQ(d.at("desk"), (json::object{{"waiting", 1},
                                        {"in_chair", 1},
                                        {"done", 1},
                                        {"collected", 300},
                                        {"payments", 1},
                                        {"due_from_today", 1200}}));
  std::vector<std::string> ids;
  for (const auto& a : d.at("today").at("appointments").as_array())
    ids.emplace_back(a.at("id").as_string());
  // Ordered by start time (00:00, 10:00, 10:30, 12:00), and the cancelled visit is still listed.
  EXPECT_EQ(ids, (std::vector<std::string>{f, w, c, k}));
  EXPECT_EQ(d.at("today").at("appointments").at(1).at("patient"),
            (json::object{{"id", waiting}, {"name", "Waiting Wanda"}, {"phone", "9876543210"}}));
  EXPECT_EQ(d.at("today").at("messages_pending"), 2);
  // Monday 10 to Sunday 16 August: 9 visits, 4 completed, 1 no-show.
  EXPECT_EQ(
      d.at("week"),
      (json::object{{"booked", 9}, {"completed", 4}, {"no_shows", 1}, {"no_show_rate", 20.0}}));
  // All five patients made above are counted, including the one with nothing today.
  EXPECT_EQ(d.at("totals").at("patients"), 5);

  // Another clinic's desk sees none of it.
  const auto stranger = make_staff(server, "front_desk", "", "CLN-OTHER");
  // The same dashboard is also served under the /api prefix.
  const auto theirs = server.get("/api/dashboard", stranger.auth()).json();
  EXPECT_EQ(theirs.at("today").at("appointments"), json::array{});
  EXPECT_EQ(theirs.at("desk").at("collected"), 0);
  // Without a login the dashboard refuses with 401.
  EXPECT_EQ(server.get("/dashboard").status, 401);
}

// The bill is owed, but its patient has no visit today, so nothing is due from today. The two
// Monday visits give a week of 2 booked, yet one completed plus one no-show is fewer than five
// decided visits, so the rate is null.
TEST_F(Dashboard, AQuietDay) {
  const auto p = patient("Asha Rao");
  bill(p, 400);
  visit(p, "2026-08-10T11:00:00", "completed");
  visit(p, "2026-08-10T12:00:00", "no_show");
  const auto d = server.get("/dashboard", desk.auth()).json();
  EXPECT_EQ(d.at("desk").at("due_from_today"), 0);
  EXPECT_EQ(d.at("today").at("appointments"), json::array{});
  EXPECT_EQ(d.at("week").at("booked"), 2);
  EXPECT_TRUE(d.at("week").at("no_show_rate").is_null());
}

}  // namespace
}  // namespace vc::test
