/*
 * Drives the daily message build and the per-appointment remind endpoint over HTTP against a
 * DiaryFixture server, then reads the messages, recalls and appointments tables to check what was
 * queued. QueueApi adds build(), which posts the build request and turns its created object into a
 * slug-to-count map, plus lookups of one message by patient and template; RemindApi adds remind()
 * on top of that. The scenarios cover which patients and visits each template reaches, the
 * rendered English and Hindi text, rebuilding without duplicates, concurrent builds, recall
 * dismissal by a crown bill, and remind refusals. Every build is expected to run for 2026-08-10.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/messaging/recall_tables.h"
#include "app/messaging/visit_prep.h"
#include "tests/diary/diary_support.h"

namespace vc::messaging {
namespace {

namespace json = boost::json;

using Counts = std::map<std::string, std::int64_t>;

class QueueApi : public test::DiaryFixture {
 protected:
  void SetUp() override { start(2); }

  // Posts an empty body to the build endpoint and requires status 200 and the day 2026-08-10, so
  // every test using it runs on that day. A slug absent from the result means nothing of that kind
  // was created, so an empty map means the build made nothing.
  Counts build() {
    auto r = server->post("/messages/build-today", json::object{}, desk.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("date"), "2026-08-10");
    Counts out;
    // The parsed body is held in a local so the iterated object stays alive for the whole loop; a
    // range-for straight over r.json().at(...) would not keep alive a temporary returned by
    // json().
    const auto answer = r.json();
    for (const auto& [slug, n] : answer.at("created").as_object())
      out[std::string(slug)] = n.as_int64();
    return out;
  }

  // Reads the one message of a template for a patient; tests call it only where that pair is
  // expected to be unique.
  db::Row message(const std::string& patient_id, const std::string& slug) {
    return row("SELECT * FROM messages WHERE patient_id = ? AND template_slug = ?",
               {patient_id, slug});
  }

  std::int64_t messages() { return count("SELECT count(*) AS n FROM messages"); }
};

TEST_F(QueueApi, ADayIsBuiltOnceWithEveryGateApplied) {
  const auto asha = patient("Asha Rao", [](auto& p) {
    p.marketing_opt_in = true;
    p.dob = "1990-08-10";
    p.anniversary_date = "2025-08-10";
  });
  // The Hindi preference is what sets lang_used and selects the Hindi preparation block checked
  // below.
  const auto ravi = patient("Ravi Kumar", [](auto& p) { p.lang_pref = "hi"; });
  const auto meera = patient("Meera Shah", [](auto& p) {
    p.marketing_opt_in = true;
    p.dob = "2000-02-29";
    p.anniversary_date = "2026-08-10";  // this year: no anniversary yet
  });
  const auto closed = patient("Closed Record", [](auto& p) {
    p.active = false;
    p.marketing_opt_in = true;
    p.dob = "1980-08-10";
  });
  const auto quiet = patient("No Contact", [](auto& p) { p.consent_to_contact = false; });

  visit(asha, "2026-08-11T11:30:00", "scheduled", "wisdom-tooth-removal");
  visit(ravi, "2026-08-11T12:00:00", "confirmed", "root-canal-treatment");
  visit(closed, "2026-08-11T13:00:00");
  visit(quiet, "2026-08-11T14:00:00");
  visit(meera, "2026-08-11T15:00:00", "cancelled");
  visit(asha, "2026-08-10T15:00:00");  // today: the 2h reminder
  visit(asha, "2026-08-09T12:00:00", "completed", "teeth-cleaning-scaling");
  visit(ravi, "2026-08-09T12:00:00", "completed", "consultation");  // not opted in: no review
  visit(ravi, "2026-08-08T12:00:00", "completed", "tooth-extraction");
  visit(asha, "2026-08-08T12:00:00", "completed", "dental-fillings");  // not surgical
  visit(asha, "2026-08-09T16:00:00", "no_show");
  const auto recall = [&] {
    auto r = server->post("/recalls", json::object{{"patient_id", ravi}, {"due_on", "2026-08-01"}},
                          desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }();

  // Trace: the 24h reminders go to Asha's and Ravi's visits tomorrow but not to the inactive,
  // no-consent or cancelled ones; the 2h reminder goes to Asha's visit today; the review goes only
  // to opted-in Asha; the post-op check goes only to Ravi's extraction; the recall message goes to
  // Ravi's overdue recall; the birthday and the anniversary go only to Asha, born and married on
  // 10 August. The comparison is of whole maps, so the build reports exactly these eight kinds.
  EXPECT_EQ(build(), (Counts{{"appointment_reminder_24h", 2},
                             {"appointment_reminder_2h", 1},
                             {"review_request", 1},
                             {"post_op_check", 1},
                             {"reschedule_offer", 1},
                             {"recall_due", 1},
                             {"birthday", 1},
                             {"anniversary", 1}}));
  // Neither the inactive record nor the patient without contact consent gets any message, not even
  // Closed Record's birthday today.
  EXPECT_EQ(count("SELECT count(*) AS n FROM messages WHERE patient_id IN (?, ?)", {closed, quiet}),
            0);
  // The review request is tied to Asha's completed visit, not to the patient.
  EXPECT_EQ(message(asha, "review_request").str("related_type"), "appointment");
  // Ravi's post-op check is rendered from the Hindi text, with the English treatment word placed
  // inside it.
  EXPECT_NE(message(ravi, "post_op_check").str("rendered").find("आपके extraction के बाद"),
            std::string::npos);
  // Asha married on 2025-08-10, so on 2026-08-10 the count is 1.
  EXPECT_NE(message(asha, "anniversary").str("rendered").find("it has been 1 year(s)"),
            std::string::npos);

  // The visit-preparation block closes the reminder, in the language it was written in.
  const auto wisdom = message(asha, "appointment_reminder_24h").str("rendered");
  // Everything from the heading to the end must match exactly, so the wisdom-tooth block ends the
  // reminder and has these five bullets in this order.
  EXPECT_EQ(wisdom.substr(wisdom.find("\n\nBefore you come:")),
            "\n\nBefore you come:\n"
            "• Please eat a proper meal before you come — do not arrive on an empty stomach.\n"
            "• Allow about an hour at the clinic.\n"
            "• Please bring someone with you. Do not plan to drive or ride yourself home.\n"
            "• Keep the rest of the day free — this is not a visit to fit in before work.\n"
            "• Bring a list of any medicines you take, and tell us about them before we start.");
  const auto hindi = message(ravi, "appointment_reminder_24h");
  EXPECT_EQ(hindi.str("lang_used"), "hi");
  // The Hindi message is compared with block() for the same treatment and language rather than
  // with a literal; only the heading and the three line breaks in the block are fixed here.
  const auto hindi_block = block("root-canal-treatment", "hi");
  EXPECT_TRUE(hindi_block.starts_with("आने से पहले:\n• "));
  EXPECT_EQ(std::count(hindi_block.begin(), hindi_block.end(), '\n'), 3);
  EXPECT_TRUE(hindi.str("rendered").ends_with("\n\n" + hindi_block)) << hindi.str("rendered");
  EXPECT_EQ(hindi.str("rendered").find("Before you come"), std::string::npos);
  // A visit without a treatment has no block.
  EXPECT_EQ(message(asha, "appointment_reminder_2h").str("rendered").find("Before you come"),
            std::string::npos);

  // The recall was worked on; reminders gave their visits a reschedule link.
  const auto r = row("SELECT * FROM recalls WHERE id = ?", {recall});
  // Building the day moved Ravi's due recall to messaged.
  EXPECT_EQ(r.str("status"), "messaged");
  // Stored in UTC: 06:30 is noon IST on the build day.
  EXPECT_EQ(r.opt_str("messaged_at"), "2026-08-10T06:30:00");
  // Asha's visit tomorrow now carries a reschedule_token, and that same token appears in the link
  // inside her 24h reminder.
  const auto token = row("SELECT reschedule_token FROM appointments WHERE patient_id = ? AND "
                         "starts_at = '2026-08-11T11:30:00'",
                         {asha})
                         .str("reschedule_token");
  EXPECT_NE(wisdom.find("/reschedule/?t=" + token), std::string::npos);

  // Built again (a skipped message included): nothing new.
  {
    // The 2h reminder is marked skipped in its own committed write before the rebuild, which
    // checks that a skipped row still holds its key.
    db::Unit u(server->app().store(), db::Mode::Write);
    u.exec(
        "UPDATE messages SET status = 'skipped' WHERE template_slug = 'appointment_reminder_2h'");
    u.commit();
  }
  const auto before = messages();
  // An empty map means the created object has no keys at all, so the rebuild reports no zero
  // counts, and the row total is unchanged.
  EXPECT_EQ(build(), Counts{});
  EXPECT_EQ(messages(), before);
}

// Dates of birth and weddings are matched on month and day, so no date a year
// lacks (29 February 2027) is ever put to the database, which PostgreSQL
// refuses and which used to roll the whole day's queue back.
TEST_F(QueueApi, BirthdaysAndAnniversariesMatchMonthAndDayAroundTheLeapDay) {
  // Leap Born has both dates on 29 February; Eve Born has both on the 28th, the day before.
  const auto leap = patient("Leap Born", [](auto& p) {
    p.marketing_opt_in = true;
    p.dob = "2000-02-29";
    p.anniversary_date = "2020-02-29";
  });
  const auto eve = patient("Eve Born", [](auto& p) {
    p.marketing_opt_in = true;
    p.dob = "1990-02-28";
    p.anniversary_date = "2019-02-28";
  });
  struct Case {
    const char* day;
    std::vector<std::string> birthdays, anniversaries;
    std::int64_t years;  // of the anniversary, when there is one
  };
  // Years: Leap Born's 2020-02-29 wedding gives 8 in 2028; Eve Born's 2019-02-28 gives 9 in 2028
  // and 8 in 2027. 2028 is a leap year and 2027 is not, and on 1 March 2027 nobody matches, so the
  // leap-born are not moved to March either.
  const Case cases[] = {
      {"2028-02-29", {leap}, {leap}, 8},
      {"2028-02-28", {eve}, {eve}, 9},
      {"2027-02-28", {eve}, {eve}, 8},  // no 29th this year: the leap-born wait
      {"2027-03-01", {}, {}, 0},
  };
  // The cases move forward and then back in time; each reads only messages queued_for its own day,
  // so rows from earlier iterations do not interfere.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    at(core::make_datetime(*core::parse_date(c.day), 4, 30));  // 10:00 IST
    // A visit tomorrow shows the rest of the day's queue is built with them.
    const auto tomorrow = core::iso_date(core::add_days(*core::parse_date(c.day), 1));
    // Each iteration adds a visit on a different date, so only this new one is due a 24h reminder
    // in its build.
    visit(eve, tomorrow + "T11:30:00");
    auto r = server->post("/messages/build-today", json::object{}, desk.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    const auto created = r.json().at("created").as_object();
    EXPECT_EQ(created.at("appointment_reminder_24h"), 1);
    // Collects the patient ids for one template on the case's day, sorted, for comparison with the
    // expected vectors.
    const auto of = [&](const char* slug) {
      std::vector<std::string> ids;
      db::Unit u(server->app().store(), db::Mode::Read);
      for (const auto& row : u.query("SELECT patient_id FROM messages WHERE template_slug = ? AND "
                                     "queued_for = ? ORDER BY patient_id",
                                     {slug, c.day}))
        ids.push_back(row.str("patient_id"));
      return ids;
    };
    EXPECT_EQ(of("birthday"), c.birthdays);
    EXPECT_EQ(of("anniversary"), c.anniversaries);
    if (!c.anniversaries.empty()) {
      // With at most one anniversary on each matching day, the single row read is that patient's.
      EXPECT_NE(row("SELECT rendered FROM messages WHERE template_slug = ? AND queued_for = ?",
                    {"anniversary", c.day})
                    .str("rendered")
                    .find(fmt::format("it has been {} year(s)", c.years)),
                std::string::npos);
    }
  }
}

TEST_F(QueueApi, ConcurrentBuildsCreateEachMessageOnce) {
  // Eight patients each get a visit tomorrow (11:00 to 18:00) and one today (12:00 to 19:00), so
  // the day holds 16 messages to create: one 24h and one 2h reminder per patient.
  for (int i = 0; i < 8; ++i) {
    const auto p = patient("Patient " + std::to_string(i));
    visit(p, "2026-08-11T" + std::to_string(11 + i) + ":00:00", "scheduled", "dental-fillings");
    visit(p, "2026-08-10T" + std::to_string(12 + i) + ":00:00");
  }
  // The headers are copied once before the threads start, and every thread only reads them.
  auto headers = desk.auth();
  std::atomic<std::int64_t> created{0};
  std::vector<std::thread> consoles;
  // Six builds race over the same day; the counts their responses claim must add up to 16, so no
  // two requests report the same message.
  for (int i = 0; i < 6; ++i)
    consoles.emplace_back([&] {
      const auto r = test::http_request("POST", server->url("/messages/build-today"), "", headers);
      // A refused request adds nothing, so the totals below still need the accepted builds to have
      // made all 16.
      if (r.status != 200) return;
      const auto answer = r.json();
      for (const auto& [slug, n] : answer.at("created").as_object()) created += n.as_int64();
    });
  for (auto& t : consoles) t.join();
  EXPECT_EQ(created, 16);
  EXPECT_EQ(messages(), 16);
  // The distinct (patient, template) pairs equal the row count, so no key was inserted twice.
  EXPECT_EQ(count("SELECT count(*) AS n FROM (SELECT DISTINCT patient_id, template_slug FROM "
                  "messages) AS k"),
            16);
}

TEST_F(QueueApi, ACrownBilledAfterTheRecallDismissesIt) {
  const auto asha = patient("Asha Rao");
  // Inserts recalls directly so that created_at can be chosen, instead of taking the clock's time.
  auto opened = [&](const char* created_at) {
    db::Unit u(server->app().store(), db::Mode::Write);
    const auto id = db::insert(u, test::scope_of(core::settings()->clinic_id), recalls_table(),
                               {{"patient_id", asha},
                                {"kind", "rct_crown"},
                                {"due_on", "2026-08-01"},
                                {"created_at", created_at}});
    u.commit();
    return id;
  };
  // Opened at 20:00 UTC on 1 July: 01:30 IST on 2 July, after the bill's 01:00 IST.
  const auto before_bill = opened("2026-07-01T20:00:00");
  // 19:00 UTC is 00:30 IST on 2 July, half an hour before the bill; the bill's 01:00 IST is 19:30
  // UTC on 1 July.
  const auto after_bill = opened("2026-07-01T19:00:00");
  // A PFM crown, billed at 01:00 IST on 2 July.
  const auto billed = server->post(
      "/bills",
      json::object{{"patient_id", asha},
                   {"issued_at", "2026-07-02T01:00:00"},
                   {"items", json::array{json::object{{"rate_code", "VC011"},
                                                      {"treatment_slug", "crowns-and-bridges"},
                                                      {"unit_price", 5000}}}}},
      desk.auth());
  ASSERT_EQ(billed.status, 201) << billed.body;
  build();
  // The recall opened at 20:00 UTC, after the bill, is worked normally.
  EXPECT_EQ(row("SELECT status FROM recalls WHERE id = ?", {before_bill}).str("status"),
            "messaged");
  const auto dismissed = row("SELECT * FROM recalls WHERE id = ?", {after_bill});
  // The recall opened at 19:00 UTC, before the bill, is dismissed with this reason instead of
  // being messaged.
  EXPECT_EQ(dismissed.str("status"), "dismissed");
  EXPECT_EQ(dismissed.str("dismissed_reason"), "crown already billed");
  // No message refers to the dismissed recall.
  EXPECT_EQ(count("SELECT count(*) AS n FROM messages WHERE related_id = ?", {after_bill}), 0);
}

class RemindApi : public QueueApi {
 protected:
  // Posts an empty body to one appointment's remind route and returns the raw result, so that
  // refusals can be checked too.
  test::HttpResult remind(const std::string& id) {
    return server->post("/appointments/" + id + "/remind", json::object{}, desk.auth());
  }
};

TEST_F(RemindApi, RemindSharesTheQueuesKeyAndPicksTheTemplateByDay) {
  const auto asha = patient("Asha Rao");
  const auto today = visit(asha, "2026-08-10T16:00:00", "scheduled", "root-canal-treatment");
  const auto later = visit(asha, "2026-08-20T12:00:00", "scheduled", "teeth-whitening");

  auto r = remind(today);
  ASSERT_EQ(r.status, 201) << r.body;
  // The visit is later today, so the 2h template is chosen; the visit ten days out gets the 24h
  // template.
  EXPECT_EQ(r.json().at("template_slug"), "appointment_reminder_2h");
  EXPECT_EQ(r.json().at("created"), true);
  EXPECT_EQ(r.json().at("personalised"), true);
  const auto first = r.json().at("message_id");
  // A second remind finds the existing row by the shared key: the same message id, already_queued
  // set, and no second audit entry.
  r = remind(today);
  EXPECT_EQ(r.json().at("message_id"), first);
  EXPECT_EQ(r.json().at("already_queued"), true);
  EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log WHERE action = 'appointment.remind'"), 1);
  // The daily build finds the same row.
  EXPECT_EQ(build().count("appointment_reminder_2h"), 0u);

  r = remind(later);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("template_slug"), "appointment_reminder_24h");
  // The rendered reminder shows the visit date as weekday, day and month.
  EXPECT_NE(std::string(r.json().at("rendered").as_string()).find("Thu, 20 Aug"),
            std::string::npos);
  // One message per visit: the repeated remind and the build added none.
  EXPECT_EQ(messages(), 2);
}

TEST_F(RemindApi, NothingToRemindAboutIsRefusedWithoutWriting) {
  const auto asha = patient("Asha Rao");
  const auto quiet = patient("No Contact", [](auto& p) { p.consent_to_contact = false; });
  struct Case {
    std::string id;
    int status;
    std::string detail;
  };
  // The no_show status is written with a space; a visit on 9 Aug is before the build day; a
  // missing consent gives 403 rather than 409; an unknown id gives 404.
  const Case cases[] = {
      {visit(asha, "2026-08-12T12:00:00", "cancelled"), 409,
       "This visit is cancelled, so there is nothing to remind them about."},
      {visit(asha, "2026-08-12T12:00:00", "no_show"), 409,
       "This visit is no show, so there is nothing to remind them about."},
      {visit(asha, "2026-08-09T12:00:00"), 409,
       "This appointment was on Sun, 9 Aug and has already passed. Book the next one and remind "
       "them about that."},
      {visit(quiet, "2026-08-12T12:00:00"), 403,
       "This patient has not consented to being contacted"},
      {"APT-NOSUCH", 404, "Appointment not found"},
  };
  for (const auto& c : cases) {
    const auto r = remind(c.id);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
  }
  // None of the refused reminders wrote a message.
  EXPECT_EQ(messages(), 0);
}

}  // namespace
}  // namespace vc::messaging
