/*
 * Drives the messages HTTP endpoints through a test server as desk staff: ad hoc composing,
 * preview, template listing, the open, sent and skip actions, today's queue and review requests.
 * SetUp seeds one patient who has opted in to marketing and one who has not. The helpers post
 * requests and read the messages and audit_log tables directly, so each test checks both the
 * response and what was stored. Moving the clock with at() changes which day counts as today for
 * queueing and listing.
 */
#include <gtest/gtest.h>

#include <map>

#include "tests/diary/diary_support.h"

namespace vc::messaging {
namespace {

namespace json = boost::json;

// asha and ravi hold the patient ids that SetUp creates, so tests can address them.
class MessagesApi : public test::DiaryFixture {
 protected:
  std::string asha, ravi;

  void SetUp() override {
    start();
    asha = patient("Asha Rao", [](auto& p) { p.marketing_opt_in = true; });
    ravi = patient("Ravi Kumar");  // has not opted in to marketing
  }

  // Returns the raw result so tests can check refusals; composed() is the variant that insists on
  // 201.
  test::HttpResult adhoc(const std::string& patient_id, const std::string& slug,
                         json::object context = {}) {
    return server->post(
        "/messages/adhoc",
        json::object{
            {"patient_id", patient_id}, {"template_slug", slug}, {"context", std::move(context)}},
        desk.auth());
  }

  // Fails the test unless the message was created, then hands back its id for later actions.
  std::string composed(const std::string& patient_id, const std::string& slug) {
    auto r = adhoc(patient_id, slug);
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }

  // Posts /messages/{id}/{what} as desk staff; most actions need no body.
  test::HttpResult act(const std::string& id, const std::string& what, json::object body = {}) {
    return server->post("/messages/" + id + "/" + what, body, desk.auth());
  }

  db::Row message(const std::string& id) {
    return row("SELECT * FROM messages WHERE id = ?", {id});
  }

  // Counts audit rows for one action; the tests rely on every call writing a row, repeats
  // included.
  std::int64_t audited(const std::string& action) {
    return count("SELECT count(*) AS n FROM audit_log WHERE action = ?", {action});
  }
};

TEST_F(MessagesApi, OpenSentAndSkipMoveTheStatusAsStaffWorkTheQueue) {
  const auto id = composed(asha, "recall_due");
  auto r = act(id, "open");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("wa_link"), json::value(message(id).str("wa_link")));
  EXPECT_EQ(message(id).str("status"), "opened");
  at(test::ist_noon("2026-08-10") + std::chrono::minutes(5));
  act(id, "open");
  // The clock moved five minutes between the two openings, but opened_at keeps the first one, noon
  // IST stored as 06:30 UTC.
  EXPECT_EQ(message(id).opt_str("opened_at"), "2026-08-10T06:30:00");  // the first opening

  ASSERT_EQ(act(id, "sent").status, 200);
  auto m = message(id);
  EXPECT_EQ(m.str("status"), "marked_sent");
  // The sent stamp takes the moved clock, 06:35, and sent_by records the acting desk user.
  EXPECT_EQ(m.opt_str("marked_sent_at"), "2026-08-10T06:35:00");
  EXPECT_EQ(m.str("sent_by"), desk.user.id);
  r = act(id, "open");  // opening is not sending: a sent message stays sent
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(message(id).str("status"), "marked_sent");

  // A 250-character reason is stored cut down to 200 characters.
  ASSERT_EQ(act(id, "skip", {{"reason", std::string(250, 'x')}}).status, 200);
  m = message(id);
  EXPECT_EQ(m.str("status"), "skipped");
  EXPECT_EQ(m.str("skipped_reason"), std::string(200, 'x'));

  // Three openings were made, two before sending and one after, and each one is audited even when
  // the status does not change.
  EXPECT_EQ(audited("message.open"), 3);
  EXPECT_EQ(audited("message.sent"), 1);
  EXPECT_EQ(audited("message.skip"), 1);
  const auto audit = row("SELECT * FROM audit_log WHERE action = 'message.sent'");
  // The sent audit's detail is JSON naming the template and the patient.
  EXPECT_EQ(json::parse(audit.str("detail")),
            (json::object{{"template_slug", "recall_due"}, {"patient_id", asha}}));

  // Every action on an unknown id answers 404 with the same detail.
  for (const char* what : {"open", "sent", "skip"}) {
    r = act("MSG-NOSUCH", what);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json().at("detail"), "Message not found");
  }
}

TEST_F(MessagesApi, TodaysListFiltersByStatusAndLeavesOtherDaysOut) {
  const auto made = adhoc(asha, "recall_due");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string queued(made.json().at("id").as_string());
  const auto sent = composed(ravi, "appointment_reminder_2h");
  act(sent, "sent");
  at(test::ist_noon("2026-08-09"));
  // Made on the previous day, so it is absent from today's list once the clock returns.
  composed(asha, "recall_due");  // yesterday's
  at(test::ist_noon("2026-08-10"));

  auto r = server->get("/messages/today", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("date"), "2026-08-10");
  auto items = r.json().at("items").as_array();
  // The default filter shows only queued messages: the sent one and yesterday's are excluded.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("id"), json::value(queued));
  EXPECT_EQ(items[0].at("patient"),
            (json::object{{"id", asha}, {"name", "Asha Rao"}, {"phone", "9876543210"}}));
  auto as_made = made.json().as_object();  // the message as answered when made, every key
  // An ad hoc message has no visit, so the list item equals the create response plus a null visit
  // key.
  as_made["visit"] = nullptr;
  EXPECT_EQ(items[0], as_made);
  EXPECT_TRUE(items[0].at("visit").is_null());
  items = server->get("/messages/today?status=all", desk.auth()).json().at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // With status=all both of today's messages appear, appointment_reminder_2h ahead of recall_due.
  EXPECT_EQ(items[0].at("template_slug"), "appointment_reminder_2h");  // by template
  items =
      server->get("/messages/today?status=marked_sent", desk.auth()).json().at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("id"), json::value(sent));
  EXPECT_EQ(items[0].at("marked_sent_at"), json::value(message(sent).str("marked_sent_at")));
  // A booking's confirmation names the visit it is about.
  const auto visit = booked({{"patient_id", ravi}, {"starts_at", "2026-08-12T15:00:00"}});
  // The booking queues an appointment_confirm for today among other items, so the list is searched
  // for it.
  bool found = false;
  const auto listed = server->get("/messages/today", desk.auth()).json();
  for (const auto& m : listed.at("items").as_array())
    if (m.at("template_slug") == "appointment_confirm") {
      found = true;
      // The visit object gives the booked appointment's id and start time.
      EXPECT_EQ(m.at("visit"), (json::object{{"id", visit}, {"starts_at", "2026-08-12T15:00:00"}}));
    }
  EXPECT_TRUE(found);
}

TEST_F(MessagesApi, AdHocMessagesRepeatFreelyButKeepTheConsentAndMarketingGates) {
  const auto first = composed(asha, "recall_due");
  const auto second = composed(asha, "recall_due");
  // Ad hoc messages are not deduplicated: the same template twice gives two ids.
  EXPECT_NE(first, second);
  auto r = adhoc(asha, "recall_due", {{"reason", "a look at that filling"}});
  // Context keys fill the template, so the given reason appears in the rendered text.
  EXPECT_NE(std::string(r.json().at("rendered").as_string()).find("a look at that filling"),
            std::string::npos);
  // Ad hoc messages are tied to nothing, so related_type is empty.
  EXPECT_EQ(r.json().at("related_type"), "");
  EXPECT_EQ(r.json().at("queued_for"), "2026-08-10");
  // Each of the three ad hoc messages above was audited.
  EXPECT_EQ(audited("message.adhoc"), 3);

  const auto quiet = patient("No Contact", [](auto& p) { p.consent_to_contact = false; });
  const auto erased = patient("Erased", [](auto& p) { p.anonymised_at = "2026-08-01T10:00:00"; });
  struct Case {
    std::string patient_id, slug;
    int status;
    std::string detail;
  };
  // Each case is refused by a different check: missing marketing opt-in, missing contact consent,
  // an anonymised record (409), an unknown template and an unknown patient.
  const Case cases[] = {
      {ravi, "birthday", 403,
       "This is a marketing message and the patient has not opted in. Clinical reminders are "
       "always allowed; promotional ones are not."},
      {quiet, "recall_due", 403, "This patient has not consented to being contacted"},
      {erased, "recall_due", 409, "This record is closed."},
      {asha, "no_such_template", 404, "Template not found"},
      {"PAT-NOSUCH", "recall_due", 404, "Patient not found"},
  };
  for (const auto& c : cases) {
    r = adhoc(c.patient_id, c.slug);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
  }
  // Refused requests store nothing, so only the three earlier messages exist.
  EXPECT_EQ(count("SELECT count(*) AS n FROM messages"), 3);
}

// The composer's preview is the text the message would have, placeholders
// filled, and the templates offered for a patient say which may go to them:
// both by the rule the message itself meets, and neither writes anything.
TEST_F(MessagesApi, PreviewAndTemplatesForAPatientFollowTheSendingRules) {
  const auto quiet = patient("No Contact", [](auto& p) { p.consent_to_contact = false; });
  auto preview = [&](const std::string& patient_id, const std::string& slug,
                     json::object context = {}) {
    return server->post(
        "/messages/preview",
        json::object{
            {"patient_id", patient_id}, {"template_slug", slug}, {"context", std::move(context)}},
        desk.auth());
  };
  auto r = preview(asha, "recall_due", {{"reason", "a look at that filling"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text(r.json().at("rendered").as_string());
  EXPECT_NE(text.find("Asha"), std::string::npos) << text;
  EXPECT_NE(text.find("a look at that filling"), std::string::npos) << text;
  // No brace remains, so every placeholder was filled.
  EXPECT_EQ(text.find('{'), std::string::npos) << text;
  EXPECT_EQ(r.json().at("may_send"), true);
  // The same text as the message made from it.
  EXPECT_EQ(adhoc(asha, "recall_due", {{"reason", "a look at that filling"}}).json().at("rendered"),
            json::value(text));

  // A preview reports refusal in its body, with may_send false and the refusal text, instead of
  // failing like adhoc.
  r = preview(ravi, "birthday");
  EXPECT_EQ(r.json().at("may_send"), false);
  EXPECT_NE(std::string(r.json().at("refusal").as_string()).find("has not opted in"),
            std::string::npos);
  EXPECT_EQ(preview(quiet, "recall_due").json().at("refusal"),
            "This patient has not consented to being contacted");
  EXPECT_EQ(preview(asha, "no_such_template").status, 404);
  // A patient of another clinic is not found from the desk's clinic.
  EXPECT_EQ(preview(patient("Elsewhere", {}, "CLN-OTHER"), "recall_due").status, 404);

  // Maps each template slug offered for the patient to its may_send flag.
  auto offered = [&](const std::string& patient_id) {
    std::map<std::string, bool> out;
    const auto list = server->get("/message-templates?patient_id=" + patient_id, desk.auth());
    EXPECT_EQ(list.status, 200) << list.body;
    const auto body = list.json();
    for (const auto& t : body.at("items").as_array())
      out[std::string(t.at("slug").as_string())] = t.at("may_send").as_bool();
    return out;
  };
  auto for_asha = offered(asha), for_ravi = offered(ravi), for_quiet = offered(quiet);
  EXPECT_TRUE(for_asha.at("birthday"));
  EXPECT_FALSE(for_ravi.at("birthday"));
  EXPECT_TRUE(for_ravi.at("recall_due"));
  // Without contact consent nothing may be sent, utility templates included.
  for (const auto& [slug, may] : for_quiet) EXPECT_FALSE(may) << slug;
  EXPECT_EQ(server->get("/message-templates?patient_id=PAT-NOSUCH", desk.auth()).status, 404);
  EXPECT_EQ(count("SELECT count(*) AS n FROM messages"), 1);  // the one adhoc above
}

TEST_F(MessagesApi, TemplatesAreListedByCategoryThenSlug) {
  {
    db::Unit u(server->app().store(), db::Mode::Write);
    // Birthday is deactivated, but the list still shows it with active false, so inactive
    // templates are listed.
    u.exec("UPDATE message_templates SET active = FALSE WHERE slug = 'birthday'");
    u.commit();
  }
  const auto r = server->get("/message-templates", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto items = r.json().at("items").as_array();
  // The list is sorted by category and then slug, so marketing comes before utility.
  ASSERT_EQ(items.size(), 14u);
  EXPECT_EQ(items[0].at("category"), "marketing");
  EXPECT_EQ(items[0].at("slug"), "anniversary");
  EXPECT_EQ(items[1].at("slug"), "birthday");
  EXPECT_EQ(items[1].at("active"), false);
  EXPECT_EQ(items[3].at("category"), "utility");
}

TEST_F(MessagesApi, AReviewRequestIsQueuedOncePerDayWhateverBecameOfIt) {
  visit(asha, "2026-08-01T12:00:00", "completed", "dental-implants");
  // The request is tied to the latest completed visit, not the earlier one.
  const auto latest = visit(asha, "2026-08-05T12:00:00", "completed", "teeth-whitening");
  auto r = server->post("/patients/" + asha + "/review-request", json::object{}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  const auto id = std::string(r.json().at("id").as_string());
  EXPECT_EQ(r.json().at("wa_link"), json::value(message(id).str("wa_link")));
  EXPECT_EQ(message(id).str("related_id"), latest);
  EXPECT_EQ(audited("review.request"), 1);

  // Once a request exists for today, another is refused whether the first was skipped or marked
  // sent.
  for (const char* what : {"skip", "sent"}) {
    act(id, what);
    r = server->post("/patients/" + asha + "/review-request", json::object{}, desk.auth());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json().at("detail"), "A review request is already queued for today.");
  }
  // The daily build counts it as today's review request too.
  visit(asha, "2026-08-09T12:00:00", "completed");
  // Even with a new completed visit, the build creates no second review request today.
  r = server->post("/messages/build-today", json::object{}, desk.auth());
  EXPECT_FALSE(r.json().at("created").as_object().contains("review_request"));

  const auto quiet = patient("No Contact", [](auto& p) { p.consent_to_contact = false; });
  // An inactive record is refused with 409, like an anonymised one.
  const auto closed = patient("Closed", [](auto& p) { p.active = false; });
  struct Case {
    std::string patient_id;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {ravi, 403,
       "This patient has not opted in to non-clinical messages, so we cannot ask them for a "
       "review. You can ask in person, or change it on their record if they say yes."},
      {quiet, 403, "This patient has not agreed to be messaged."},
      {closed, 409, "This record is closed."},
      {"PAT-NOSUCH", 404, "Patient not found"},
  };
  for (const auto& c : cases) {
    r = server->post("/patients/" + c.patient_id + "/review-request", json::object{}, desk.auth());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
  }
  // Only the first request was ever stored.
  EXPECT_EQ(count("SELECT count(*) AS n FROM messages WHERE template_slug = 'review_request'"), 1);
}

}  // namespace
}  // namespace vc::messaging
