#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/diary/diary.h"
#include "tests/diary/diary_support.h"

namespace vc::diary {
namespace {

namespace json = boost::json;

constexpr const char* DEAD = "This link is no longer valid";

class RescheduleApi : public test::DiaryFixture {
 protected:
  std::string asha, visit_id, token;

  void SetUp() override {
    start(1);
    asha = patient("Asha Rao");
    auto r = book({{"patient_id", asha},
                   {"starts_at", "2026-08-12T11:00:00"},
                   {"treatment_slug", "root-canal-treatment"},
                   {"notes", "nervous patient"}});
    ASSERT_EQ(r.status, 201) << r.body;
    visit_id = std::string(r.json().at("id").as_string());
    token = row("SELECT reschedule_token FROM appointments WHERE id = ?", {visit_id})
                .str("reschedule_token");
  }

  test::HttpResult show(const std::string& t) { return server->get("/public/reschedule/" + t); }
  test::HttpResult move(const std::string& t, const std::string& starts_at) {
    return server->request("POST", "/public/reschedule/" + t + "?starts_at=" + starts_at);
  }
  std::string starts_at() {
    return row("SELECT starts_at FROM appointments WHERE id = ?", {visit_id}).str("starts_at");
  }
};

TEST_F(RescheduleApi, TheLinkShowsOnlyTheTimeAndMovesTheVisitOnce) {
  auto r = show(token);
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing that names the patient or their treatment: the link may be forwarded.
  const auto s = core::settings();
  EXPECT_EQ(r.json(), (json::object{{"appointment_id", visit_id},
                                    {"starts_at", "2026-08-12T11:00:00"},
                                    {"duration_min", 30},
                                    {"open_time", "11:00"},
                                    {"close_time", "21:00"},
                                    {"clinic_name", s->clinic_name},
                                    {"clinic_name_hi", s->clinic_name_hi},
                                    {"lang", "en"}}));

  r = move(token, "2026-08-14T16:30:00");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(),
            (json::object{
                {"ok", true}, {"appointment_id", visit_id}, {"starts_at", "2026-08-14T16:30:00"}}));
  const auto a = row("SELECT * FROM appointments WHERE id = ?", {visit_id});
  EXPECT_EQ(a.str("rescheduled_from"), "2026-08-12T11:00:00");
  EXPECT_EQ(a.opt_str("reschedule_token_used_at"), "2026-08-10T06:30:00");  // UTC

  // Used once: both halves of the link are dead, and nothing moves again.
  EXPECT_EQ(show(token).status, 404);
  r = move(token, "2026-08-15T12:00:00");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), DEAD);
  EXPECT_EQ(starts_at(), "2026-08-14T16:30:00");
  EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log WHERE action LIKE 'appointment.%'"), 1);
  // A later reminder does not hand out the dead link.
  r = server->post("/appointments/" + visit_id + "/remind", json::object{}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(std::string(r.json().at("rendered").as_string()).find("/reschedule/"),
            std::string::npos);
}

// The times offered for a day are the ones the move would accept: every
// quarter hour within opening hours with a chair free for the whole visit,
// none in the next half hour, never the visit's own time; and nothing about
// the visits that take the other times.
TEST_F(RescheduleApi, ADaysFreeTimesAreTheOnesAMoveWouldAccept) {
  const auto ravi = patient("Ravi Kumar");
  visit(ravi, "2026-08-13T12:00:00");  // 12:00-12:30 in the one chair
  auto day = [&](const std::string& d) {
    auto r = server->get("/public/reschedule/" + token + "?day=" + d);
    EXPECT_EQ(r.status, 200) << r.body;
    const auto body = r.json();
    std::vector<std::string> times;
    for (const auto& t : body.at("free_times").as_array()) times.emplace_back(t.as_string());
    EXPECT_EQ(body.at("day"), json::value(d));
    EXPECT_EQ(r.body.find("Ravi"), std::string::npos);
    EXPECT_EQ(r.body.find(ravi), std::string::npos);
    return times;
  };
  const auto thirteenth = day("2026-08-13");
  const std::vector<std::string> morning(thirteenth.begin(), thirteenth.begin() + 4);
  EXPECT_EQ(morning, (std::vector<std::string>{"11:00", "11:15", "11:30", "12:30"}));
  EXPECT_EQ(thirteenth.back(), "20:30");  // a 30-minute visit ends at closing
  EXPECT_EQ(thirteenth.size(), 36u);      // 39 quarter hours from 11:00 to 20:30, less 3
  // Its own day: the visit does not clash with itself, but its own time is no move.
  const auto twelfth = day("2026-08-12");
  EXPECT_EQ(twelfth.front(), "11:15");
  // Today (noon): from half past twelve.
  EXPECT_EQ(day("2026-08-10").front(), "12:30");
  EXPECT_TRUE(day("2026-08-09").empty());
  for (const auto& t : thirteenth) {
    SCOPED_TRACE(t);
    // Each one offered is one the move accepts (checked without using the link).
    db::Unit u(server->app().store(), db::Mode::Read);
    const auto at = *core::parse_datetime("2026-08-13T" + t + ":00");
    EXPECT_TRUE(occupied_chairs(u, test::scope_of(core::settings()->clinic_id),
                                {at, 30, visit_id, false}, 1)
                    .empty());
  }
  EXPECT_EQ(server->get("/public/reschedule/" + token + "?day=13-08-2026").status, 422);
  // Every time of a full day is taken: none offered, and the move says so.
  EXPECT_EQ(move(token, "2026-08-13T12:15:00").status, 409);
  EXPECT_EQ(show("nosuchtoken").status, 404);
  EXPECT_EQ(server->get("/public/reschedule/nosuchtoken?day=2026-08-13").status, 404);
}

// A link sent in Hindi opens the page in Hindi.
TEST_F(RescheduleApi, ThePageOpensInTheLanguageTheLinkWentOutIn) {
  const auto sita = patient("Sita Devi", [](patients::Patient& p) { p.lang_pref = "hi"; });
  const auto id = booked({{"patient_id", sita}, {"starts_at", "2026-08-13T15:00:00"}});
  const auto link =
      row("SELECT reschedule_token FROM appointments WHERE id = ?", {id}).str("reschedule_token");
  EXPECT_EQ(show(link).json().at("lang"), "hi");
  EXPECT_EQ(show(token).json().at("lang"), "en");
}

TEST_F(RescheduleApi, RefusalsChangeNothingAndLeaveTheLinkUsable) {
  auto r = move(token, "2026-08-10T11:30:00");  // earlier today
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "Please choose a future time");
  r = move(token, "2026-08-14T21:00:00");
  EXPECT_EQ(r.status, 422);

  const auto other = patient("Ravi Kumar");
  visit(other, "2026-08-14T12:00:00");
  r = move(token, "2026-08-14T12:15:00");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "That slot has just been taken. Please pick another.");
  EXPECT_EQ(starts_at(), "2026-08-12T11:00:00");
  EXPECT_EQ(show(token).status, 200);

  for (const char* wrong : {"nosuchtoken", "x", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    r = show(wrong);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json().at("detail"), DEAD);
  }
}

TEST_F(RescheduleApi, ALinkDiesWithItsVisitAndStaysDeadIfTheVisitReopens) {
  const std::pair<const char*, const char*> cases[] = {{"cancelled", "2026-08-13T12:00:00"},
                                                       {"completed", "2026-08-13T14:00:00"}};
  for (const auto& [status, when] : cases) {
    SCOPED_TRACE(status);
    const auto id = booked({{"patient_id", asha}, {"starts_at", when}});
    const auto link =
        row("SELECT reschedule_token FROM appointments WHERE id = ?", {id}).str("reschedule_token");
    ASSERT_EQ(show(link).status, 200);
    auto r = server->patch("/appointments/" + id, json::object{{"status", status}}, desk.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(show(link).status, 404);
    EXPECT_EQ(move(link, "2026-08-14T12:00:00").status, 404);
    r = server->patch("/appointments/" + id, json::object{{"status", "scheduled"}}, desk.auth());
    EXPECT_EQ(show(link).status, 404);
    EXPECT_EQ(row("SELECT starts_at FROM appointments WHERE id = ?", {id}).str("starts_at"), when);
  }
}

TEST_F(RescheduleApi, AnotherClinicsLinkIsNotServedHere) {
  const auto elsewhere = patient("Asha Elsewhere", {}, "CLN-OTHER");
  const auto foreign = visit(elsewhere, "2026-08-12T12:00:00", "scheduled", "", "CLN-OTHER");
  const std::string foreign_token(32, 'F');
  {
    db::Unit u(server->app().store(), db::Mode::Write);
    u.exec("UPDATE appointments SET reschedule_token = ? WHERE id = ?", {foreign_token, foreign});
    u.commit();
  }
  EXPECT_EQ(show(foreign_token).status, 404);
  EXPECT_EQ(move(foreign_token, "2026-08-14T12:00:00").status, 404);
}

TEST_F(RescheduleApi, ALinkUsedTwiceAtOnceMovesTheVisitOnce) {
  std::atomic<int> moved{0}, dead{0};
  std::vector<std::thread> patients;
  for (int i = 0; i < 5; ++i)
    patients.emplace_back([&, i] {
      const auto r = test::http_request(
          "POST", server->url("/public/reschedule/" + token + "?starts_at=2026-08-1" +
                              std::to_string(3 + i % 3) + "T12:00:00"));
      if (r.status == 200) ++moved;
      if (r.status == 404) ++dead;
    });
  for (auto& t : patients) t.join();
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(dead, 4);
}

}  // namespace
}  // namespace vc::diary
