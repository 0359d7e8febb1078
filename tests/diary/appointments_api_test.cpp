/*
 * Exercises the appointments HTTP API through the diary test fixture: booking, moving and
 * completing visits, with their confirmation messages, recalls, audit rows and listings. Each test
 * calls begin to start the server with a chair count and a public-links switch, and to create the
 * one patient whose id every at_time body carries. Requests go through book, booked and
 * server->patch or get. Results are checked in the response and by querying tables directly with
 * row and count. The last two tests race real HTTP requests from threads to show that the clash
 * check lets exactly one through.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/diary/diary_support.h"

namespace vc::diary {
namespace {

namespace json = boost::json;
using test::DiaryFixture;

// These are the exact detail texts of the two 422 refusals below. They are compared in full, so
// any change in wording fails the test.
constexpr const char* OUTSIDE = "The clinic is open 11:00–21:00. That appointment falls outside.";
constexpr const char* TOO_OLD =
    "That date is more than 3 years ago. If it is right, enter the visit with today's date and "
    "put the real date in the note.";

class AppointmentsApi : public DiaryFixture {
 protected:
  std::string asha;

  void begin(long long chairs = 1, bool public_links = true) {
    start(chairs, public_links);
    asha = patient("Asha Rao");
  }

  // Builds a booking or patch body for the fixture's patient. Any extra fields are kept, but
  // patient_id and starts_at overwrite keys of the same name in extra.
  json::object at_time(const std::string& starts_at, json::object extra = {}) {
    extra["patient_id"] = asha;
    extra["starts_at"] = starts_at;
    return extra;
  }

  // A rule refusal gives a plain string detail and a validation error gives a structured list, so
  // non-strings are serialized and one comparison handles both.
  std::string detail(const test::HttpResult& r) {
    const auto d = r.json().at("detail");
    return d.is_string() ? std::string(d.as_string()) : json::serialize(d);
  }
};

TEST_F(AppointmentsApi, OpeningHoursAndBackDatingBoundaries) {
  begin(4);  // enough chairs that only the rule under test can refuse
  struct Case {
    const char* starts_at;
    int duration;
    int status;
    const char* detail;
  };
  // Opening is 11:00 and closing 21:00. So 20:30 plus 30 minutes ends exactly at 21:00 and passes,
  // while 20:31 ends at 21:01 and is refused. The back-dated cases sit on either side of the
  // 1095-day limit.
  const Case cases[] = {
      {"2026-08-11T20:30:00", 30, 201, ""},        // ends exactly at closing
      {"2026-08-11T20:31:00", 30, 422, OUTSIDE},   // a minute past closing
      {"2026-08-11T10:59:00", 30, 422, OUTSIDE},   // a minute before opening
      {"2026-08-11T14:00:00", 480, 422, OUTSIDE},  // the longest visit, ending too late
      {"2026-08-11T11:00:00", 5, 201, ""},
      {"2023-08-11T12:00:00", 30, 201, ""},       // exactly 1095 days ago
      {"2023-08-11T11:30:00", 30, 422, TOO_OLD},  // half an hour more than that
      {"2023-08-10T12:00:00", 30, 422, TOO_OLD},  // 1096 days ago
      {"2023-08-10T09:00:00", 30, 422, OUTSIDE},  // hours are checked first, back-dated or not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts_at);
    const auto r = book(at_time(c.starts_at, {{"duration_min", c.duration}}));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 422) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  // 4 and 481 lie just outside the 5 to 480 range. They fail field validation, so detail is a list
  // whose first entry holds msg.
  for (int duration : {4, 481}) {
    const auto r = book(at_time("2026-08-12T12:00:00", {{"duration_min", duration}}));
    ASSERT_EQ(r.status, 422);
    EXPECT_EQ(r.json().at("detail").at(0).at("msg"), "Duration must be between 5 and 480 minutes");
  }
  // Only the three 201 cases were stored; every refused request, including the two bad durations,
  // stored nothing.
  EXPECT_EQ(count("SELECT count(*) AS n FROM appointments"), 3);
}

TEST_F(AppointmentsApi, AFutureBookingIsConfirmedWithItsRescheduleLink) {
  begin();
  auto r = book(at_time("2026-08-12T11:30:00", {{"treatment_slug", "root-canal-treatment"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto out = r.json().as_object();
  EXPECT_EQ(out.at("status"), "scheduled");
  EXPECT_EQ(out.at("backdated"), false);
  EXPECT_EQ(out.at("dentist_id"), json::value(desk.user.id));  // the caller when none is named
  // No duration was sent, so the default length applies: 11:30 plus 30 minutes gives 12:00.
  EXPECT_EQ(out.at("ends_at"), "2026-08-12T12:00:00");
  EXPECT_EQ(out.at("chair"), 1);
  EXPECT_EQ(out.at("patient"),
            (json::object{
                {"id", asha}, {"name", "Asha Rao"}, {"phone", "9876543210"}, {"lang_pref", "en"}}));
  const auto id = std::string(out.at("id").as_string());
  const auto token =
      row("SELECT reschedule_token FROM appointments WHERE id = ?", {id}).str("reschedule_token");
  // The 32-character token stored on the row is the one the confirmation's link must carry.
  EXPECT_EQ(token.size(), 32u);
  const auto msg = row("SELECT * FROM messages WHERE id = ?",
                       {std::string(out.at("confirmation_message_id").as_string())});
  EXPECT_EQ(msg.str("template_slug"), "appointment_confirm");
  EXPECT_EQ(msg.str("related_id"), id);
  EXPECT_EQ(msg.str("queued_for"), "2026-08-10");
  EXPECT_NE(msg.str("rendered").find("Wed, 12 Aug at 11:30 AM for root canal treatment."),
            std::string::npos)
      << msg.str("rendered");
  EXPECT_NE(msg.str("rendered").find("https://clinic.example.test/reschedule/?t=" + token),
            std::string::npos)
      << msg.str("rendered");
  const auto audit = row("SELECT * FROM audit_log WHERE action = 'appointment.create'");
  // The audit detail records only the patient and the treatment, not the whole request body.
  EXPECT_EQ(json::parse(audit.str("detail")),
            (json::object{{"patient_id", asha}, {"treatment_slug", "root-canal-treatment"}}));

  // A patient who has not consented gets no confirmation: an empty id.
  const auto quiet = patient("Ravi Kumar", [](auto& p) { p.consent_to_contact = false; });
  r = book({{"patient_id", quiet}, {"starts_at", "2026-08-13T12:00:00"}});
  // A future visit that sends no confirmation gives an empty string. The back-dated booking below
  // gives null instead.
  EXPECT_EQ(r.json().at("confirmation_message_id"), "");
}

TEST_F(AppointmentsApi, WithoutPublicLinksTheConfirmationCarriesNoLink) {
  begin(1, false);
  auto r = book(at_time("2026-08-12T11:30:00"));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto msg = row("SELECT rendered FROM messages WHERE id = ?",
                       {std::string(r.json().at("confirmation_message_id").as_string())});
  // With public links off, the message asks for a reply instead of giving a reschedule URL.
  EXPECT_EQ(msg.str("rendered").find("/reschedule/"), std::string::npos) << msg.str("rendered");
  EXPECT_NE(msg.str("rendered").find("Just reply to this message."), std::string::npos);
}

TEST_F(AppointmentsApi, BookingYesterdayRecordsACompletedVisitAndOpensItsRecall) {
  begin();
  const auto older = row("SELECT count(*) AS n FROM recalls").i64("n");
  EXPECT_EQ(older, 0);
  // The start is before the fixture's current time, so the booking is back-dated. It is stored as
  // completed, with no reschedule token and no confirmation.
  auto r = book(at_time("2026-08-09T12:00:00", {{"treatment_slug", "root-canal-treatment"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("status"), "completed");
  EXPECT_EQ(r.json().at("backdated"), true);
  EXPECT_TRUE(r.json().at("confirmation_message_id").is_null());
  const auto id = std::string(r.json().at("id").as_string());
  const auto a = row("SELECT * FROM appointments WHERE id = ?", {id});
  EXPECT_TRUE(a.is_null("reschedule_token"));
  EXPECT_EQ(a.opt_str("completed_at"), "2026-08-09T12:00:00");
  const auto recall = row("SELECT * FROM recalls WHERE source_appointment_id = ?", {id});
  EXPECT_EQ(recall.str("kind"), "rct_crown");
  EXPECT_EQ(recall.str("due_on"), "2026-09-08");  // 30 days from the visit's own day
  EXPECT_EQ(recall.str("status"), "pending");
  // The patient row carries the same due day as the new recall.
  EXPECT_EQ(row("SELECT recall_due_on FROM patients WHERE id = ?", {asha}).opt_str("recall_due_on"),
            "2026-09-08");
  EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log WHERE action = 'appointment.backdated'"), 1);
  // The back-dated booking queued no message of any kind.
  EXPECT_EQ(count("SELECT count(*) AS n FROM messages"), 0);

  // A completed visit blocks only another back-dated booking in its chair.
  r = book(at_time("2026-08-09T12:15:00"));
  EXPECT_EQ(r.status, 409) << r.body;
  // The next day's 12:15 has nothing in its chair, so it is accepted.
  EXPECT_EQ(book(at_time("2026-08-10T12:15:00")).status, 201);
}

TEST_F(AppointmentsApi, OneChairRefusesAnOverlapButNotTheNextSlot) {
  begin(1);
  const auto first = booked(at_time("2026-08-11T11:00:00"));
  booked(at_time("2026-08-11T11:30:00"));
  // 11:15 to 11:45 overlaps both bookings, and the refusal names first.
  auto r = book(at_time("2026-08-11T11:15:00"));
  ASSERT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "That clashes with " + first +
                           " at 11 AM. The clinic has one chair — pick another time.");
  // Naming a chair beyond the configured count is a 422 validation refusal, not a 409 clash.
  r = book(at_time("2026-08-11T12:00:00", {{"chair", 2}}));
  ASSERT_EQ(r.status, 422);
  EXPECT_EQ(detail(r), "The clinic has 1 chair; chair 2 does not exist.");
}

TEST_F(AppointmentsApi, SeveralChairsFillInOrderAndClashOnlyInTheSameChair) {
  begin(2);
  const auto dentist = test::make_staff(*server, "dentist");
  // first takes chair 1. The 11:10 booking for the same dentist takes chair 2, the free one.
  const auto first = booked(at_time("2026-08-11T11:00:00", {{"dentist_id", dentist.user.id}}));
  auto r = book(at_time("2026-08-11T11:10:00", {{"dentist_id", dentist.user.id}}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("chair"), 2);
  // The same dentist across two chairs is only a warning.
  EXPECT_EQ(r.json().at("warnings"),
            (json::array{dentist.user.name + " is also booked at 11 AM (" + first + ")."}));
  {  // a dentist whose account is gone is still warned about, without a name
    db::Unit u(server->app().store(), db::Mode::Write);
    // Points every appointment at a user id with no account, so the warning on the next patch has
    // no name to look up.
    u.exec("UPDATE appointments SET dentist_id = ?", {"USR-GONE"});
    u.commit();
  }
  const auto second = std::string(r.json().at("id").as_string());
  // A patch that changes only notes still returns the dentist double-booking warning.
  r = server->patch("/appointments/" + second, json::object{{"notes", "x"}}, desk.auth());
  EXPECT_EQ(r.json().at("warnings"),
            (json::array{"This dentist is also booked at 11 AM (" + first + ")."}));

  // The 11:00 and 11:10 visits both cover 11:20. With no chair named, the refusal counts all
  // chairs. Naming chair 1 names its occupant instead.
  r = book(at_time("2026-08-11T11:20:00"));
  ASSERT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "All 2 chairs are booked at 11:20 AM. Pick another time.");
  r = book(at_time("2026-08-11T11:20:00", {{"chair", 1}}));
  ASSERT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "Chair 1 is taken by " + first + " at 11 AM. Pick another chair or time.");
  r = book(at_time("2026-08-11T11:20:00", {{"chair", 3}}));
  ASSERT_EQ(r.status, 422);
  EXPECT_EQ(detail(r), "The clinic has 2 chairs; chair 3 does not exist.");

  // Cancelled and no-show visits free their chair.
  for (const char* status : {"cancelled", "no_show"}) {
    // Each round books chair 1 at 11:20 and then cancels that booking, so the no_show round also
    // starts from a chair freed only by first's status.
    r = server->patch("/appointments/" + first, json::object{{"status", status}}, desk.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    r = book(at_time("2026-08-11T11:20:00", {{"chair", 1}}));
    ASSERT_EQ(r.status, 201) << status << r.body;
    server->patch("/appointments/" + std::string(r.json().at("id").as_string()),
                  json::object{{"status", "cancelled"}}, desk.auth());
  }
  // The four rows are first, the 11:10 booking and the two 11:20 bookings. Cancelled rows are
  // kept, not deleted.
  EXPECT_EQ(count("SELECT count(*) AS n FROM appointments"), 4);
}

TEST_F(AppointmentsApi, AMoveKeepsItsChairAndOnlyTimeChangesAreChecked) {
  begin(3);
  const auto first = booked(at_time("2026-08-11T11:00:00"));
  const auto later = booked(at_time("2026-08-11T12:00:00"));
  const auto path = "/appointments/" + later;
  auto r = server->patch(path, json::object{{"starts_at", "2026-08-11T11:00:00"}}, desk.auth());
  ASSERT_EQ(r.status, 409) << r.body;  // chairs 2 and 3 are free, but it stays in chair 1
  EXPECT_EQ(detail(r), "Chair 1 is taken by " + first + " at 11 AM. Pick another chair or time.");
  // The refused move leaves the stored start unchanged.
  EXPECT_EQ(row("SELECT starts_at FROM appointments WHERE id = ?", {later}).str("starts_at"),
            "2026-08-11T12:00:00");

  r = server->patch(path, json::object{{"starts_at", "2026-08-11T11:00:00"}, {"chair", 2}},
                    desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("chair"), 2);
  EXPECT_EQ(r.json().at("starts_at"), "2026-08-11T11:00:00");
  auto audit = row("SELECT detail FROM audit_log WHERE action = 'appointment.update'");
  // The audit lists only the fields that changed, plus the status after the change.
  EXPECT_EQ(json::parse(audit.str("detail")),
            (json::object{{"fields", json::array{"starts_at", "chair"}}, {"status", "scheduled"}}));

  // Notes alone run no hours or clash check, even outside today's hours.
  {
    // Closing at 11:00 would put the 11:00 visit outside hours. The setting is restored right
    // after the call so the rest of the test runs with normal hours.
    core::update_settings([](core::Settings& s) { s.clinic_close_time = "11:00"; });
    r = server->patch(path, json::object{{"notes", "prefers mornings"}}, desk.auth());
    core::update_settings([](core::Settings& s) { s.clinic_close_time = "21:00"; });
  }
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("notes"), "prefers mornings");

  // A negative length would never overlap anything and so slip past the clash check.
  r = server->patch(path, json::object{{"duration_min", -30}}, desk.auth());
  ASSERT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail").at(0).at("msg"), "Duration must be between 5 and 480 minutes");
  // Zero is accepted and treated as no length: the visit now starts at 11:00, and the 30-minute
  // default ends it at 11:30.
  r = server->patch(path, json::object{{"duration_min", 0}}, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("ends_at"), "2026-08-11T11:30:00");  // no length counts as 30 minutes

  // Both an unknown word and an empty string are rejected, and the message quotes the value
  // exactly as sent.
  for (const char* status : {"finished", ""}) {
    r = server->patch(path, json::object{{"status", status}}, desk.auth());
    ASSERT_EQ(r.status, 422);
    EXPECT_EQ(detail(r), std::string("Unknown status '") + status + "'");
  }
  r = server->patch("/appointments/APT-NOSUCH", json::object{{"notes", "x"}}, desk.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Appointment not found");
}

TEST_F(AppointmentsApi, CompletingSupersedesOlderRecallsAndOpensOneFromTheIstDay) {
  begin();
  // Completing this consultation opens a recall due 180 days later. The recall posted by hand just
  // below is the older one it supersedes.
  const auto visit_id =
      booked(at_time("2026-08-11T12:00:00", {{"treatment_slug", "consultation"}}));
  ASSERT_EQ(server
                ->post("/recalls", json::object{{"patient_id", asha}, {"due_on", "2026-09-01"}},
                       desk.auth())
                .status,
            201);
  // 01:00 IST on 12 August is still 11 August in UTC.
  at(core::make_datetime(*core::parse_date("2026-08-11"), 19, 30));
  for (int i = 0; i < 2; ++i) {  // completing twice earns one recall
    auto r = server->patch("/appointments/" + visit_id, json::object{{"status", "completed"}},
                           desk.auth());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Only the hand-made recall was superseded, and the second completion opened no further recall.
  EXPECT_EQ(count("SELECT count(*) AS n FROM recalls WHERE status = 'superseded'"), 1);
  const auto recall = row("SELECT * FROM recalls WHERE status = 'pending'");
  EXPECT_EQ(count("SELECT count(*) AS n FROM recalls WHERE status = 'pending'"), 1);
  EXPECT_EQ(recall.str("source_appointment_id"), visit_id);
  EXPECT_EQ(recall.str("due_on"), "2027-02-08");  // 180 days from 12 August
  const auto p = row("SELECT * FROM patients WHERE id = ?", {asha});
  // last_seen_at keeps the clock time in UTC, while the recall counts from the IST day.
  EXPECT_EQ(p.opt_str("last_seen_at"), "2026-08-11T19:30:00");
  EXPECT_EQ(p.opt_str("recall_due_on"), "2027-02-08");

  // A voided visit is final.
  {
    db::Unit u(server->app().store(), db::Mode::Write);
    // The status is written straight to the table. Once voided, even a notes-only patch is refused
    // with 409.
    u.exec("UPDATE appointments SET status = 'voided' WHERE id = ?", {visit_id});
    u.commit();
  }
  auto r = server->patch("/appointments/" + visit_id, json::object{{"notes", "x"}}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "This visit has been voided and cannot be changed. Book a new one.");
}

TEST_F(AppointmentsApi, TheDiaryListsADayWithPatientsAndThePatientShowsTheirVisits) {
  begin(2);
  // The second patient and their visit belong to another clinic id, so they must not appear in
  // this clinic's listing.
  const auto other = patient("Ravi Kumar", {}, "CLN-OTHER");
  const auto dentist = test::make_staff(*server, "dentist", "dr@example.test");
  const auto late = booked(at_time("2026-08-11T15:00:00"));
  const auto early = booked(at_time("2026-08-11T11:00:00"));
  booked(at_time("2026-08-12T11:00:00"));
  visit(other, "2026-08-11T12:00:00", "scheduled", "", "CLN-OTHER");
  auto r = server->get("/appointments?date_from=2026-08-11T00:00:00&date_to=2026-08-12T00:00:00",
                       desk.auth());
  // The one-day window leaves out the next day's booking and the other clinic's visit. The two
  // remaining items are sorted by start, so early comes before late even though late was booked
  // first.
  ASSERT_EQ(r.status, 200) << r.body;
  const auto items = r.json().at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("id"), json::value(early));
  EXPECT_EQ(items[1].at("id"), json::value(late));
  EXPECT_EQ(items[0].at("patient").at("name"), "Asha Rao");

  r = server->get("/appointments/config", desk.auth());
  EXPECT_EQ(r.json().at("chairs"), 2);
  EXPECT_EQ(r.json().at("open_time"), "11:00");
  std::vector<std::string> dentist_ids;
  const auto config = r.json();
  for (const auto& d : config.at("dentists").as_array())
    dentist_ids.emplace_back(d.at("id").as_string());
  EXPECT_NE(std::find(dentist_ids.begin(), dentist_ids.end(), dentist.user.id), dentist_ids.end());
  // The config lists dentists only, and the desk user who books is not one of them.
  EXPECT_EQ(std::find(dentist_ids.begin(), dentist_ids.end(), desk.user.id), dentist_ids.end());

  r = server->get("/patients/" + asha, desk.auth());
  const auto visits = r.json().at("appointments").as_array();
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[0].at("starts_at"), "2026-08-12T11:00:00");  // newest first
}

// Two desks booking one chair and slot at the same moment: exactly one wins.
TEST_F(AppointmentsApi, ConcurrentBookingsOfOneSlotLetExactlyOneThrough) {
  begin(1);
  // All six threads send the same serialized body. The raw http_request helper is used, so the
  // JSON content type is added to the auth headers by hand.
  const auto body = json::serialize(at_time("2026-08-11T12:00:00"));
  auto headers = desk.auth();
  headers.emplace_back("Content-Type", "application/json");
  std::atomic<int> created{0}, clashed{0};
  std::vector<std::thread> desks;
  for (int i = 0; i < 6; ++i)
    desks.emplace_back([&] {
      const auto r = test::http_request("POST", server->url("/appointments"), body, headers);
      if (r.status == 201) ++created;
      if (r.status == 409) ++clashed;
    });
  for (auto& t : desks) t.join();
  // Every thread that did not win must have been refused as a clash, not failed some other way.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(clashed, 5);
  EXPECT_EQ(count("SELECT count(*) AS n FROM appointments"), 1);
}

TEST_F(AppointmentsApi, ConcurrentMovesIntoOneSlotLetExactlyOneThrough) {
  begin(1);
  std::vector<std::string> ids;
  // Four visits fill 11:00 to 14:30 in the one chair. Each thread then moves a different one to
  // 16:00.
  for (const char* at :
       {"2026-08-11T11:00:00", "2026-08-11T12:00:00", "2026-08-11T13:00:00", "2026-08-11T14:00:00"})
    ids.push_back(booked(at_time(at)));
  auto headers = desk.auth();
  headers.emplace_back("Content-Type", "application/json");
  const auto body = json::serialize(json::object{{"starts_at", "2026-08-11T16:00:00"}});
  std::atomic<int> moved{0}, clashed{0};
  std::vector<std::thread> desks;
  for (const auto& id : ids)
    desks.emplace_back([&, id] {
      const auto r = test::http_request("PATCH", server->url("/appointments/" + id), body, headers);
      if (r.status == 200) ++moved;
      if (r.status == 409) ++clashed;
    });
  for (auto& t : desks) t.join();
  // Only one move may take 16:00, and the other three are refused as clashes.
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(clashed, 3);
  EXPECT_EQ(count("SELECT count(*) AS n FROM appointments WHERE starts_at = '2026-08-11T16:00:00'"),
            1);
}

}  // namespace
}  // namespace vc::diary
