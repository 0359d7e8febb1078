// The diary's guards against a wrong picture: chairs the clinic no longer has,
// dentists who are not the clinic's, dates no one meant, and messages that
// name a time the visit no longer has.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "app/core/settings.h"
#include "tests/diary/diary_support.h"

namespace vc::diary {
namespace {

namespace json = boost::json;
using test::DiaryFixture;

class DiaryGuardsApi : public DiaryFixture {
 protected:
  std::string detail(const test::HttpResult& r) {
    const auto d = r.json().at("detail");
    return d.is_string() ? std::string(d.as_string()) : json::serialize(d);
  }
  void set_chairs(long long n) {
    // Changes the chair count in the live settings, as a restart with a new count would, and
    // leaves the stored visits as they are.
    core::update_settings([n](core::Settings& s) { s.clinic_chairs = n; });
  }
  // Status and skip reason of every message about a visit, by template.
  std::map<std::string, std::pair<std::string, std::string>> messages_of(const std::string& id) {
    // Results are keyed by template slug, so a later message of the same template replaces an
    // earlier one in the map.
    db::Unit u(server->app().store(), db::Mode::Read);
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& row :
         u.query("SELECT template_slug, status, skipped_reason FROM messages WHERE related_id = ?",
                 {id}))
      out[row.str("template_slug")] = {row.str("status"), row.str("skipped_reason")};
    return out;
  }
};

TEST_F(DiaryGuardsApi, AVisitInAChairSinceRemovedStillOccupiesOne) {
  start(2);
  const auto asha = patient("Asha Rao");
  const auto ravi = patient("Ravi Kumar");
  // The visit is put in chair 2 on purpose, so that cutting the count to one leaves it in a chair
  // that no longer exists.
  auto r = book({{"patient_id", asha}, {"starts_at", "2026-08-11T11:00:00"}, {"chair", 2}});
  ASSERT_EQ(r.status, 201) << r.body;
  const auto in_chair_two = std::string(r.json().at("id").as_string());

  set_chairs(1);  // the clinic now has one chair, as after a restart with CLINIC_CHAIRS=1
  // 11:15 overlaps the 11:00 visit. It still clashes although that visit's chair is gone, and the
  // one-chair message names it.
  r = book({{"patient_id", ravi}, {"starts_at", "2026-08-11T11:15:00"}});
  ASSERT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(detail(r), "That clashes with " + in_chair_two +
                           " at 11 AM. The clinic has one chair — pick another time.");

  // A move or a patient's reschedule into that time is refused the same way.
  const auto later = booked({{"patient_id", ravi}, {"starts_at", "2026-08-11T12:00:00"}});
  r = server->patch("/appointments/" + later, json::object{{"starts_at", "2026-08-11T11:00:00"}},
                    desk.auth());
  EXPECT_EQ(r.status, 409) << r.body;
  const auto token = row("SELECT reschedule_token FROM appointments WHERE id = ?", {later})
                         .str("reschedule_token");
  // The public reschedule endpoint takes the token in the path and the new start as a query
  // parameter, and sends no auth headers.
  r = server->request("POST", "/public/reschedule/" + token + "?starts_at=2026-08-11T11:00:00");
  EXPECT_EQ(r.status, 409) << r.body;
  // Both refusals left the visits as they were, so only the two bookings exist.
  EXPECT_EQ(count("SELECT count(*) AS n FROM appointments"), 2);

  // Two chairs of three removed at once: both visits still need a chair of the two left.
  set_chairs(3);
  const auto third =
      booked({{"patient_id", ravi}, {"starts_at", "2026-08-12T11:00:00"}, {"chair", 3}});
  booked({{"patient_id", asha}, {"starts_at", "2026-08-12T11:00:00"}, {"chair", 2}});
  // Chairs 2 and 3 are taken at 11:00 and the count is cut to 2. The two existing visits use up
  // both remaining chairs, so a third booking at that time is refused as full.
  set_chairs(2);
  r = book({{"patient_id", asha}, {"starts_at", "2026-08-12T11:00:00"}});
  ASSERT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(detail(r), "All 2 chairs are booked at 11 AM. Pick another time.");
}

TEST_F(DiaryGuardsApi, TheDentistMustBeAnActiveDentistOrOwnerOfTheClinic) {
  start(2);
  const auto asha = patient("Asha Rao");
  const auto dentist = test::make_staff(*server, "dentist");
  const auto owner = test::make_staff(*server, "owner");
  const auto elsewhere = test::make_staff(*server, "dentist", "", "CLN-OTHER");
  const auto retired = test::make_staff(*server, "dentist");
  {
    db::Unit u(server->app().store(), db::Mode::Write);
    u.exec("UPDATE users SET active = ? WHERE id = ?", {db::val(false), retired.user.id});
    u.commit();
  }
  struct Case {
    std::string dentist_id;
    int status;
  };
  // Only an active dentist or owner of this clinic is accepted. The desk user, a dentist of
  // another clinic, an inactive dentist, an unknown id and a quoted SQL fragment all get the same
  // 404.
  const Case cases[] = {{dentist.user.id, 201},   {owner.user.id, 201},   {desk.user.id, 404},
                        {elsewhere.user.id, 404}, {retired.user.id, 404}, {"USR-NOSUCH", 404},
                        {"' OR 1=1 --", 404}};
  // Each case books its own hour, 11 through 17, so only the dentist rule can refuse it, never a
  // clash.
  int hour = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dentist_id);
    const auto r = book({{"patient_id", asha},
                         {"starts_at", fmt::format("2026-08-11T{}:00:00", hour++)},
                         {"dentist_id", c.dentist_id}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 404) {
      EXPECT_EQ(detail(r), "Dentist not found");
    }
  }
  // An empty dentist is the person booking, as before.
  const auto mine = booked({{"patient_id", asha}, {"starts_at", "2026-08-12T11:00:00"}});
  EXPECT_EQ(row("SELECT dentist_id FROM appointments WHERE id = ?", {mine}).str("dentist_id"),
            desk.user.id);

  // A patch may name another dentist of the clinic, never someone else.
  auto r = server->patch("/appointments/" + mine, json::object{{"dentist_id", elsewhere.user.id}},
                         desk.auth());
  ASSERT_EQ(r.status, 404) << r.body;
  // The refused patch leaves the stored dentist unchanged.
  EXPECT_EQ(row("SELECT dentist_id FROM appointments WHERE id = ?", {mine}).str("dentist_id"),
            desk.user.id);
  r = server->patch("/appointments/" + mine, json::object{{"dentist_id", dentist.user.id}},
                    desk.auth());
  EXPECT_EQ(r.status, 200) << r.body;
  // Keeping the dentist it has is no change, even once they have left.
  {
    db::Unit u(server->app().store(), db::Mode::Write);
    u.exec("UPDATE users SET active = ? WHERE id = ?", {db::val(false), dentist.user.id});
    u.commit();
  }
  // The dentist id sent is the one the visit already has, so the inactive account is not checked
  // again and the notes change goes through.
  r = server->patch("/appointments/" + mine,
                    json::object{{"dentist_id", dentist.user.id}, {"notes", "x"}}, desk.auth());
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(DiaryGuardsApi, BookingsAndListingsStayWithinSensibleDates) {
  start(4);
  const auto asha = patient("Asha Rao");
  constexpr const char* AHEAD = "That date is more than 5 years ahead. Check the year.";
  struct Case {
    const char* starts_at;
    int status;
  };
  // Now is 2026-08-10 12:00 IST; 1825 days on is 2031-08-09 12:00.
  const Case cases[] = {
      {"2031-08-09T12:00:00", 201}, {"2031-08-09T12:30:00", 422}, {"9999-12-31T12:00:00", 422}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts_at);
    const auto r = book({{"patient_id", asha}, {"starts_at", c.starts_at}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 422) {
      EXPECT_EQ(detail(r), AHEAD);
    }
  }
  // This visit is the target for the patch and reschedule checks that follow.
  const auto id = booked({{"patient_id", asha}, {"starts_at", "2026-08-11T11:00:00"}});
  auto r = server->patch("/appointments/" + id, json::object{{"starts_at", "9999-12-31T12:00:00"}},
                         desk.auth());
  ASSERT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(detail(r), AHEAD);
  // A start far in the past is also refused, but its message is not compared.
  r = server->patch("/appointments/" + id, json::object{{"starts_at", "0001-01-01T12:00:00"}},
                    desk.auth());
  EXPECT_EQ(r.status, 422) << r.body;
  const auto token =
      row("SELECT reschedule_token FROM appointments WHERE id = ?", {id}).str("reschedule_token");
  r = server->request("POST", "/public/reschedule/" + token + "?starts_at=9999-12-31T12:00:00");
  ASSERT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(detail(r), AHEAD);

  const auto list = [&](const char* from, const char* to) {
    return server->get(std::string("/appointments?date_from=") + from + "&date_to=" + to,
                       desk.auth());
  };
  // From one day's midnight to the same date a year on, across a leap day, is 366 days, the widest
  // window allowed. One second more is refused.
  r = list("2026-01-01T00:00:00", "2027-01-02T00:00:00");  // 366 days
  ASSERT_EQ(r.status, 200) << r.body;
  // Only one item is listed, because the far-future booking from the cases lies outside this
  // window.
  EXPECT_EQ(r.json().at("items").as_array().size(), 1u);
  r = list("2026-01-01T00:00:00", "2027-01-02T00:00:01");
  ASSERT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(detail(r), "Ask for at most 366 days of the diary at a time.");
  // A span of thousands of years is refused by the same limit.
  r = list("0001-01-01T00:00:00", "9999-12-31T00:00:00");
  EXPECT_EQ(r.status, 422) << r.body;
}

TEST_F(DiaryGuardsApi, MessagesNamingAnOldTimeAreWithdrawnWhenTheVisitChanges) {
  start(4);
  const auto confirm = "appointment_confirm";
  const auto day_before = "appointment_reminder_24h";
  const auto same_day = "appointment_reminder_2h";
  // Here the visit on the next day gets the 24-hour reminder and the visit later today gets the
  // 2-hour one.
  const auto remind = [&](const std::string& id) {
    const auto r = server->post("/appointments/" + id + "/remind", json::object{}, desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
  };
  const auto patch = [&](const std::string& id, json::object body) {
    const auto r = server->patch("/appointments/" + id, body, desk.auth());
    EXPECT_EQ(r.status, 200) << r.body;
  };
  // This is the expected state of an untouched message: queued, with an empty skip reason.
  const auto queued = std::make_pair(std::string("queued"), std::string());

  // Moved: the confirmation and the reminder both named 11 AM.
  const auto moved =
      booked({{"patient_id", patient("Asha Rao")}, {"starts_at", "2026-08-11T11:00:00"}});
  remind(moved);
  // Another patient's visit at the same time is untouched.
  const auto other =
      booked({{"patient_id", patient("Ravi Kumar")}, {"starts_at", "2026-08-11T11:00:00"}});
  remind(other);
  // Opened but not yet sent still counts as waiting.
  const auto opened_id =
      row("SELECT id FROM messages WHERE related_id = ? AND template_slug = ?", {moved, confirm})
          .str("id");
  ASSERT_EQ(server->post("/messages/" + opened_id + "/open", json::object{}, desk.auth()).status,
            200);
  // Moving the visit to 13:15 withdraws both messages, the opened confirmation included, each with
  // the same reason. The other visit at the old time keeps its messages queued.
  patch(moved, {{"starts_at", "2026-08-11T13:15:00"}});
  const auto moved_reason = "The visit was moved, and this message gave the old time.";
  EXPECT_EQ(messages_of(moved),
            (std::map<std::string, std::pair<std::string, std::string>>{
                {confirm, {"skipped", moved_reason}}, {day_before, {"skipped", moved_reason}}}));
  EXPECT_EQ(messages_of(other)[confirm], queued);
  EXPECT_EQ(messages_of(other)[day_before], queued);
  // Remind again gives a new reminder with the right time, not the withdrawn one.
  auto again = server->post("/appointments/" + moved + "/remind", json::object{}, desk.auth());
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.json().at("created"), true);
  EXPECT_NE(std::string(again.json().at("rendered").as_string()).find("1:15 PM"), std::string::npos)
      << again.body;
  // Only the new reminder is queued for this visit, and the two withdrawn ones stay skipped.
  EXPECT_EQ(count("SELECT count(*) AS n FROM messages WHERE related_id = ? AND status = 'queued'",
                  {moved}),
            1);
  // A patch that changes no time leaves the messages as they are.
  patch(other, {{"notes", "prefers mornings"}, {"starts_at", "2026-08-11T11:00:00"}});
  // The starts_at sent equals the stored one, so the confirmation stays queued.
  EXPECT_EQ(messages_of(other)[confirm], queued);

  // Cancelled: a confirmation already sent stays sent; a waiting one is withdrawn.
  const auto sent_first =
      booked({{"patient_id", patient("Meena Shah")}, {"starts_at", "2026-08-12T11:00:00"}});
  // The confirmation is this visit's only message so far, so the single row found is that
  // confirmation.
  const auto sent_id = row("SELECT id FROM messages WHERE related_id = ?", {sent_first}).str("id");
  ASSERT_EQ(server->post("/messages/" + sent_id + "/sent", json::object{}, desk.auth()).status,
            200);
  patch(sent_first, {{"status", "cancelled"}});
  // A message already marked sent keeps that status after the cancellation, with no skip reason
  // added.
  EXPECT_EQ(messages_of(sent_first)[confirm],
            std::make_pair(std::string("marked_sent"), std::string()));
  const auto cancelled =
      booked({{"patient_id", patient("Kiran Das")}, {"starts_at", "2026-08-12T12:00:00"}});
  // The cancelled_reason given is not copied into the message, which uses a fixed skip text.
  patch(cancelled, {{"status", "cancelled"}, {"cancelled_reason", "travelling"}});
  EXPECT_EQ(messages_of(cancelled)[confirm],
            std::make_pair(std::string("skipped"), std::string("The visit was cancelled.")));

  // No-show: today's "expecting you at" reminder and the confirmation are withdrawn.
  const auto missed =
      booked({{"patient_id", patient("Sunil Rao")}, {"starts_at", "2026-08-10T13:15:00"}});
  remind(missed);
  patch(missed, {{"status", "no_show"}});
  const auto no_show = std::make_pair(std::string("skipped"),
                                      std::string("The patient did not come to this visit."));
  EXPECT_EQ(messages_of(missed)[confirm], no_show);
  EXPECT_EQ(messages_of(missed)[same_day], no_show);

  // The patient moving it through their link withdraws them too.
  const auto self_moved =
      booked({{"patient_id", patient("Leela Iyer")}, {"starts_at", "2026-08-13T11:00:00"}});
  const auto token = row("SELECT reschedule_token FROM appointments WHERE id = ?", {self_moved})
                         .str("reschedule_token");
  // The patient's own reschedule through the token withdraws the waiting confirmation with the
  // same reason as a desk move.
  auto r =
      server->request("POST", "/public/reschedule/" + token + "?starts_at=2026-08-14T16:30:00");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(messages_of(self_moved)[confirm],
            std::make_pair(std::string("skipped"), std::string(moved_reason)));
}

}  // namespace
}  // namespace vc::diary
