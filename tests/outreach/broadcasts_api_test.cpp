/*
 * Tests the contact import and broadcast endpoints end to end, through a running test server and
 * its database. The fixture starts the server and logs in an owner beside the fixture's desk
 * login. Its helpers create opted-in patients, post a draft broadcast, run an action on it, and
 * count or fetch the message rows a broadcast produced. The tests follow a broadcast's life:
 * importing contacts under an attestation, listing the audience with the reason each patient may
 * not receive offers, queueing messages, reacting to opt-outs, and then closing or cancelling.
 * Owner-only actions are also tried with the desk login, which gets 403.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "app/core/json.h"

#include "app/outreach/broadcasts.h"
#include "app/outreach/contacts.h"
#include "tests/diary/diary_support.h"

namespace vc::outreach {
namespace {

namespace json = boost::json;

class Broadcasts : public test::DiaryFixture {
 protected:
  // A second login made in SetUp. Import, drafting, queueing and cancelling are done with it,
  // because the desk is refused those.
  test::StaffLogin owner;

  // start() runs first because make_staff is given the server that start() brings up.
  void SetUp() override {
    start();
    owner = test::make_staff(*server, "owner");
  }

  // Sets the phone and marketing opt-in, then applies the caller's edit last. This lets a test
  // undo any of those settings to build an ineligible recipient, and returns the new patient's id.
  std::string opted_in(const std::string& name, const std::string& phone,
                       const std::function<void(patients::Patient&)>& edit = {}) {
    return patient(name, [&](auto& p) {
      p.phone = phone;
      p.marketing_opt_in = true;
      if (edit) edit(p);
    });
  }

  // Records a failure on a status mismatch and returns a null value, so a wrong response is never
  // parsed as the expected body.
  json::value ok(const test::HttpResult& r, int status = 200) {
    EXPECT_EQ(r.status, status) << r.body;
    return r.status == status ? r.json() : json::value();
  }

  // Drafts as the owner with a fixed English body that uses the {name} placeholder. Returns the
  // id, or an empty string when creation did not return 201.
  std::string draft(const json::array& ids, const std::string& hi = "") {
    const auto out =
        ok(server->post("/broadcasts",
                        json::object{{"title", "Monsoon cleaning"},
                                     {"body_en", "Dear {name}, cleaning is half price."},
                                     {"body_hi", hi},
                                     {"patient_ids", ids}},
                        owner.auth()),
           201);
    return out.is_object() ? std::string(out.at("id").as_string()) : "";
  }

  // Posts to /broadcasts/<id>/<action>, as the owner unless another login is passed.
  test::HttpResult act(const std::string& id, const std::string& what, json::object body = {},
                       const test::StaffLogin* who = nullptr) {
    return server->post("/broadcasts/" + id + "/" + what, body, (who ? *who : owner).auth());
  }

  // Both branches keep two placeholders, so the same two-value list binds either way. With no
  // patient id, the second comparison is the empty id against itself, which always holds.
  std::int64_t messages_of(const std::string& broadcast, const std::string& patient_id = "") {
    return count(
        "SELECT count(*) AS n FROM messages WHERE related_type = 'broadcast' AND related_id = ?" +
            std::string(patient_id.empty() ? " AND ? = ''" : " AND patient_id = ?"),
        {broadcast, patient_id});
  }

  // Fetches the message one broadcast made for one patient. The tests rely on there being at most
  // one.
  db::Row message_of(const std::string& broadcast, const std::string& patient_id) {
    return row(
        "SELECT * FROM messages WHERE related_type = 'broadcast' AND related_id = ? AND "
        "patient_id = ?",
        {broadcast, patient_id});
  }
};

// Import is refused until the attestation is ticked, and the desk may not import at all. The six
// pasted lines are then judged one by one.
TEST_F(Broadcasts, ImportingTakesTheAttestationAndRefusesLineByLine) {
  const auto attestation = ok(server->get("/contacts/attestation", desk.auth()));
  EXPECT_EQ(attestation.at("text"), ATTESTATION);
  EXPECT_EQ(attestation.at("max_rows"), 1000);

  const auto known = patient("Asha Rao", [](auto& p) {
    p.phone = "9811100001";
    p.consent_to_contact = false;  // left as it is: only marketing is switched on
  });
  patient("Erased patient 0002", [](auto& p) {
    p.phone = "9811100002";
    p.active = false;
    p.anonymised_at = "2026-08-01T10:00:00";
  });
  const std::string paste =
      "Meera Joshi, 9811100003\n"
      "9811100003; Meera J\n"
      "022 2345 6789\n"
      "Asha R, 9811100001\n"
      "Old record, 9811100002\n"
      "9811100004\n";
  json::object body{{"text", paste}, {"source_note", " Old register "}, {"lang_pref", "hi"}};

  // Without the attested flag the whole paste is refused with 422.
  auto r = server->post("/contacts/import", body, owner.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), NOT_ATTESTED);
  body["attested"] = true;
  // The desk is refused even when attested. Neither refusal wrote anything: only the two patients
  // set up above exist.
  EXPECT_EQ(server->post("/contacts/import", body, desk.auth()).status, 403);
  EXPECT_EQ(count("SELECT count(*) AS n FROM patients"), 2);

  // Six submitted lines give 2 created, 1 matched and 3 rejected. The "patients" figure counts
  // created plus matched, so 3.
  const auto batch = ok(server->post("/contacts/import", body, owner.auth()), 201);
  EXPECT_EQ(batch.at("basis"), ATTESTATION);
  // The source note comes back trimmed.
  EXPECT_EQ(batch.at("source_note"), "Old register");
  EXPECT_EQ(batch.at("attested_by"), json::value(owner.user.id));
  EXPECT_EQ(batch.at("attested_on_display"), "Mon, 10 Aug");
  EXPECT_EQ(batch.at("created"), 2);
  EXPECT_EQ(batch.at("matched_existing"), 1);
  EXPECT_EQ(batch.at("rejected"), 3);
  EXPECT_EQ(batch.at("submitted"), 6);
  EXPECT_EQ(batch.at("patients"), 3);
  EXPECT_EQ(batch.at("rejects"),
            (json::array{
                json::object{{"line", 2}, {"text", "9811100003"}, {"reason", SAME_NUMBER_TWICE}},
                json::object{{"line", 3}, {"text", "022 2345 6789"}, {"reason", NO_MOBILE_ALONE}},
                json::object{{"line", 5}, {"text", "9811100002"}, {"reason", ERASED_RECORD}}}));

  // A created contact takes the batch language, is marked as imported, and gets both general
  // consent and marketing opt-in, with an opt-in time.
  auto meera = row("SELECT * FROM patients WHERE phone = '9811100003'");
  EXPECT_EQ(meera.str("name"), "Meera Joshi");
  EXPECT_EQ(meera.str("source"), "imported");
  EXPECT_EQ(meera.str("lang_pref"), "hi");
  EXPECT_TRUE(meera.flag("consent_to_contact"));
  EXPECT_TRUE(meera.flag("marketing_opt_in"));
  EXPECT_EQ(meera.opt_str("marketing_opt_in_at"), "2026-08-10T06:30:00");
  EXPECT_EQ(meera.str("created_by"), owner.user.id);
  // A line with only a number gets a placeholder name built from the number's last four digits.
  EXPECT_EQ(row("SELECT name FROM patients WHERE phone = '9811100004'").str("name"),
            "Contact 0004");
  // Matching an existing patient only switches marketing on. The name and the earlier refusal of
  // general contact stay as they were.
  const auto asha = row("SELECT * FROM patients WHERE id = ?", {known});
  EXPECT_TRUE(asha.flag("marketing_opt_in"));
  EXPECT_FALSE(asha.flag("consent_to_contact"));
  EXPECT_EQ(asha.str("name"), "Asha Rao");
  const auto stored = row("SELECT * FROM contact_imports");
  const auto ids = json::parse(stored.str("patient_ids")).as_array();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[2], json::value(known));  // created first, then matched
  // The audit entry holds counts only, not the pasted text.
  const auto audit = row("SELECT * FROM audit_log WHERE action = 'contacts.import'");
  EXPECT_EQ(json::parse(audit.str("detail")),
            (json::object{{"created", 2}, {"matched", 1}, {"rejected", 3}}));

  // Listing past imports repeats the attestation text and is owner-only, like importing.
  const auto listed = ok(server->get("/contacts/imports", owner.auth()));
  EXPECT_EQ(listed.at("items").as_array().size(), 1u);
  EXPECT_EQ(listed.at("attestation"), ATTESTATION);
  EXPECT_EQ(server->get("/contacts/imports", desk.auth()).status, 403);
}

TEST_F(Broadcasts, APasteWithNothingUsableOrTooMuchIsRefusedWhole) {
  // Neither line has a mobile number, so nothing is usable and the paste is refused whole.
  auto r = server->post("/contacts/import",
                        json::object{{"text", "022 2345 6789\nnobody"}, {"attested", true}},
                        owner.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), NO_CONTACTS);
  std::string big;
  // 1001 distinct ten-digit numbers, one over the limit. The refusal is 413, with the count in the
  // message.
  for (int i = 0; i < 1001; ++i) big += std::to_string(9000000000LL + i) + "\n";
  r = server->post("/contacts/import", json::object{{"text", big}, {"attested", true}},
                   owner.auth());
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json().at("detail"),
            "1001 contacts in one paste. The limit is 1000 — split it into batches.");
  // Both refusals happen before any write, so no patient and no batch row are left behind.
  EXPECT_EQ(count("SELECT count(*) AS n FROM patients"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM contact_imports"), 0);
}

// Six patients, each ineligible for a different reason except the first. The inactive patient is
// left out of the list entirely, so five items come back.
TEST_F(Broadcasts, TheAudienceFlagsWhoMayNotReceiveOffersAndWhy) {
  opted_in("Asha Rao", "9811100001", [](auto& p) {
    p.source = "imported";
    p.last_seen_at = "2026-08-09T20:00:00";  // 1:30 on the 10th in IST
  });
  patient("Bela Shah", [](auto& p) { p.phone = "9811100002"; });
  opted_in("Chetan Rao", "9811100003", [](auto& p) { p.consent_to_contact = false; });
  // This patient has no phone and an erased record, and is expected to show the erasure reason, so
  // erasure is reported ahead of a missing number.
  opted_in("Dev Erased", "", [](auto& p) { p.anonymised_at = "2026-08-01T10:00:00"; });
  opted_in("Esha NoPhone", "");
  opted_in("Farah Gone", "9811100006", [](auto& p) { p.active = false; });

  auto a = ok(server->get("/broadcasts/audience", desk.auth()));
  const auto& items = a.at("items").as_array();
  ASSERT_EQ(items.size(), 5u);
  // The five items are expected in this order, one reason each, and only the first is eligible.
  const char* reasons[] = {"", "Has not opted in to promotional messages",
                           "Has asked not to be contacted at all",
                           "Record erased under a DPDP request", "No mobile number on the record"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i].at("reason"), reasons[i]) << items[i];
    EXPECT_EQ(items[i].at("eligible"), i == 0);
  }
  EXPECT_EQ(items[0].at("imported"), true);
  EXPECT_EQ(items[0].at("last_seen"), "2026-08-09T20:00:00");
  EXPECT_EQ(items[0].at("last_seen_display"), "Mon, 10 Aug");
  EXPECT_EQ(items[1].at("last_seen"), nullptr);
  EXPECT_EQ(a.at("eligible"), 1);
  EXPECT_EQ(a.at("total"), 5);
  EXPECT_EQ(a.at("truncated"), false);
  EXPECT_EQ(a.at("max_recipients"), 2000);

  a = ok(server->get("/broadcasts/audience?include_ineligible=false", desk.auth()));
  EXPECT_EQ(a.at("items").as_array().size(), 1u);
  // The query is trimmed and matched regardless of case, and the two names ending in it are found.
  a = ok(server->get("/broadcasts/audience?q=%20RAO%20", desk.auth()));
  EXPECT_EQ(a.at("total"), 2);
  // Part of a phone number also matches.
  a = ok(server->get("/broadcasts/audience?q=1100002", desk.auth()));
  EXPECT_EQ(a.at("items").at(0).at("name"), "Bela Shah");
  // It must match nothing, so a % in the query is taken literally rather than as a wildcard.
  a = ok(server->get("/broadcasts/audience?q=%25", desk.auth()));  // a literal '%'
  EXPECT_EQ(a.at("total"), 0);
  a = ok(server->get("/broadcasts/audience?source=imported", desk.auth()));
  EXPECT_EQ(a.at("total"), 1);
  // The limit caps the items returned, "total" then counts only those, and the result is flagged
  // as truncated.
  a = ok(server->get("/broadcasts/audience?limit=2", desk.auth()));
  EXPECT_EQ(a.at("total"), 2);
  EXPECT_EQ(a.at("truncated"), true);
}

TEST_F(Broadcasts, QueueingMessagesOnlyThoseWhoOptedInAndNeverTwice) {
  const auto asha = opted_in("Smt. Asha Rao", "9811100001");
  const auto kiran = opted_in("Kiran Mehta", "9811100002", [](auto& p) { p.lang_pref = "hi"; });
  const auto bela = patient("Bela Shah", [](auto& p) { p.phone = "9811100003"; });
  const auto chetan =
      opted_in("Chetan Rao", "9811100004", [](auto& p) { p.consent_to_contact = false; });

  // The desk cannot create a broadcast.
  EXPECT_EQ(server
                ->post("/broadcasts",
                       json::object{{"title", "Hi"}, {"body_en", "Dear {name}, hello there."}},
                       desk.auth())
                .status,
            403);
  auto r =
      server->post("/broadcasts", json::object{{"title", "H"}, {"body_en", "short"}}, owner.auth());
  EXPECT_EQ(r.status, 422);
  json::array many;
  // 2001 copies of one id are refused by their count before repeats are merged.
  for (int i = 0; i < 2001; ++i) many.emplace_back("PAT-SAME");
  r = server->post(
      "/broadcasts",
      json::object{{"title", "Many"}, {"body_en", "Dear {name}, hello."}, {"patient_ids", many}},
      owner.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"),
            "2001 recipients selected. The limit is 2000 — that many at once is usually the whole "
            "list picked when a segment was meant.");
  // A draft with nobody selected can be created, but queueing it is refused.
  const auto empty = draft({});
  r = act(empty, "queue");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "Nobody is selected.");

  // Six ids, one of them repeated and one unknown, so five distinct patients are selected.
  const auto id =
      draft({asha, kiran, bela, chetan, "PAT-GONE", asha}, "प्रिय {name}, सफ़ाई आधे दाम पर।");
  auto b = ok(server->get("/broadcasts/" + id, desk.auth()));
  EXPECT_EQ(b.at("status"), "draft");
  EXPECT_EQ(b.at("selected"), 5);  // the repeated id counted once
  // The preview fills {name} with a sample name and appends the opt-out line in each language.
  EXPECT_EQ(b.at("preview_en"),
            "Dear Meera, cleaning is half price.\n\nReply STOP and we will not send you offers "
            "again.");
  EXPECT_EQ(b.at("preview_hi"),
            json::value("प्रिय Meera, सफ़ाई आधे दाम पर।\n\n" + std::string(OPT_OUT_HI)));

  // Queueing is owner-only.
  EXPECT_EQ(act(id, "queue", {}, &desk).status, 403);
  // Of the five selected, the two who are opted in and allowed contact are queued, and three are
  // blocked with their reasons.
  b = ok(act(id, "queue"));
  EXPECT_EQ(b.at("status"), "sending");
  EXPECT_EQ(b.at("queued"), 2);
  EXPECT_EQ(b.at("blocked_count"), 3);
  // An id with no patient behind it is blocked with an empty name.
  EXPECT_EQ(b.at("blocked"),
            (json::array{json::object{{"patient_id", bela},
                                      {"name", "Bela Shah"},
                                      {"reason", "Has not opted in to promotional messages"}},
                         json::object{{"patient_id", chetan},
                                      {"name", "Chetan Rao"},
                                      {"reason", "Has asked not to be contacted at all"}},
                         json::object{{"patient_id", "PAT-GONE"},
                                      {"name", ""},
                                      {"reason", "No longer on the patient list"}}}));
  EXPECT_EQ(b.at("progress"),
            (json::object{
                {"total", 2}, {"marked_sent", 0}, {"opened", 0}, {"queued", 2}, {"skipped", 0}}));
  // No row at all for those refused.
  EXPECT_EQ(messages_of(id, bela), 0);
  EXPECT_EQ(messages_of(id, chetan), 0);
  auto m = message_of(id, asha);
  // The real message keeps the title and first name from the full name and drops the surname.
  EXPECT_EQ(m.str("rendered"),
            "Dear Smt. Asha, cleaning is half price.\n\nReply STOP and we will not send you "
            "offers again.");
  EXPECT_EQ(m.str("template_slug"), "broadcast");
  EXPECT_EQ(m.str("category"), "marketing");
  EXPECT_EQ(m.str("status"), "queued");
  // queued_for stays null, and the message stays off the day's queue, as checked below.
  EXPECT_TRUE(m.is_null("queued_for"));
  // The link prefixes the ten-digit number with country code 91 and carries the URL-encoded text.
  EXPECT_TRUE(m.str("wa_link").starts_with("https://wa.me/919811100001?text=Dear%20Smt.%20Asha"));
  // The patient whose language preference is Hindi gets the Hindi body.
  EXPECT_EQ(message_of(id, kiran).str("lang_used"), "hi");
  // Kept out of the day's queue.
  EXPECT_EQ(
      ok(server->get("/messages/today?status=all", desk.auth())).at("items").as_array().size(), 0u);

  // Queued again after Bela opted in: she is added, nobody gets a second one.
  ASSERT_EQ(
      server->patch("/patients/" + bela, json::object{{"marketing_opt_in", true}}, desk.auth())
          .status,
      200);
  // Queueing again adds only the newly opted-in patient. The two already queued get no second row,
  // and blocked falls from 3 to 2.
  b = ok(act(id, "queue"));
  EXPECT_EQ(b.at("queued"), 3);
  EXPECT_EQ(b.at("blocked_count"), 2);
  EXPECT_EQ(messages_of(id), 3);
  EXPECT_EQ(messages_of(id, asha), 1);

  const auto list = ok(server->get("/broadcasts/" + id + "/messages", desk.auth()));
  const auto& items = list.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  const auto to_asha = std::find_if(items.begin(), items.end(), [&](const auto& m) {
    return m.at("patient_id") == json::value(asha);
  });
  ASSERT_NE(to_asha, items.end());
  EXPECT_EQ(to_asha->at("patient"),
            (json::object{{"id", asha}, {"name", "Smt. Asha Rao"}, {"phone", "9811100001"}}));
  // The listing shows a display label instead of the slug stored on the row.
  EXPECT_EQ(to_asha->at("template_slug"), "promotional message");
  EXPECT_EQ(to_asha->at("rendered"), json::value(m.str("rendered")));
  EXPECT_EQ(ok(server->get("/broadcasts/" + id + "/messages?status=queued&limit=1", desk.auth()))
                .at("items")
                .as_array()
                .size(),
            1u);
  EXPECT_EQ(list.at("progress").at("queued"), 3);
  // Progress sits beside the broadcast in this listing, not inside it.
  EXPECT_FALSE(list.at("broadcast").as_object().contains("progress"));
  // Two broadcasts exist: the empty draft and this one.
  EXPECT_EQ(ok(server->get("/broadcasts", desk.auth())).at("items").as_array().size(), 2u);
  EXPECT_EQ(server->get("/broadcasts/BRD-NOSUCH", desk.auth()).json().at("detail"),
            "No such broadcast");
  // Each queue call leaves one audit entry, and the second records only the one message it added.
  std::set<std::string> details;
  {
    db::Unit u(server->app().store(), db::Mode::Read);
    for (const auto& a : u.query("SELECT detail FROM audit_log WHERE action = 'broadcast.queue'"))
      details.insert(core::serialize(json::parse(a.str("detail"))));
  }
  EXPECT_EQ(details,
            (std::set<std::string>{R"({"queued":2,"blocked":3})", R"({"queued":1,"blocked":2})"}));
}

TEST_F(Broadcasts, OptingOutBeforeOrAfterQueueingKeepsOffersAwayAndCareMessagesIn) {
  const auto asha = opted_in("Asha Rao", "9811100001");
  const auto ravi = opted_in("Ravi Kumar", "9811100002");
  const auto id = draft({asha, ravi});

  // Ravi says STOP before the queueing: he gets no row.
  auto r = ok(server->post("/patients/" + ravi + "/opt-out", json::object{}, desk.auth()));
  // Opting out before queueing pulls nothing, since no offer rows exist yet.
  EXPECT_EQ(r, (json::object{{"patient_id", ravi}, {"marketing_opt_in", false}, {"pulled", 0}}));
  ok(act(id, "queue"));
  EXPECT_EQ(messages_of(id, ravi), 0);

  // Asha says STOP after it, with a reminder of a visit waiting too.
  ASSERT_EQ(server
                ->post("/appointments",
                       json::object{{"patient_id", asha}, {"starts_at", "2026-08-12T12:00:00"}},
                       desk.auth())
                .status,
            201);
  // Opting out after queueing pulls the waiting offer but leaves the appointment confirmation
  // queued, so only the marketing rows are skipped.
  r = ok(server->post(
      "/patients/" + asha + "/opt-out",
      json::object{
          {"reason", "  Replied STOP on WhatsApp to the monsoon cleaning offer of August  "}},
      desk.auth()));
  EXPECT_EQ(r.at("pulled"), 1);
  auto m = message_of(id, asha);
  EXPECT_EQ(m.str("status"), "skipped");
  EXPECT_EQ(m.str("skipped_reason"), "Patient opted out of promotional messages");
  EXPECT_EQ(count("SELECT count(*) AS n FROM messages WHERE patient_id = ? AND template_slug = "
                  "'appointment_confirm' AND status = 'queued'",
                  {asha}),
            1);
  // Opting out clears the marketing flag and its time, but keeps general consent.
  const auto p = row("SELECT * FROM patients WHERE id = ?", {asha});
  EXPECT_FALSE(p.flag("marketing_opt_in"));
  EXPECT_TRUE(p.is_null("marketing_opt_in_at"));
  EXPECT_TRUE(p.flag("consent_to_contact"));
  const auto audit =
      row("SELECT * FROM audit_log WHERE action = 'patient.marketing_opt_out' AND entity_id = ?",
          {asha});
  // The reason is trimmed and cut to 60 characters before it is stored as "via".
  EXPECT_EQ(
      json::parse(audit.str("detail")),
      (json::object{{"pulled", 1},
                    {"via", "Replied STOP on WhatsApp to the monsoon cleaning offer of Au"}}));
  // Queueing again does not bring her back.
  EXPECT_EQ(ok(act(id, "queue")).at("blocked").at(0).at("reason"),
            "Has not opted in to promotional messages");
  // Still just the one, now skipped, row.
  EXPECT_EQ(messages_of(id, asha), 1);
  // Kiran, still opted in, asks not to be contacted at all: her waiting offer goes too.
  const auto kiran = opted_in("Kiran Mehta", "9811100003");
  const auto second = draft({kiran});
  ok(act(second, "queue"));
  // Withdrawing general consent also skips a waiting offer, with the same reason text.
  ASSERT_EQ(
      server->patch("/patients/" + kiran, json::object{{"consent_to_contact", false}}, desk.auth())
          .status,
      200);
  EXPECT_EQ(message_of(second, kiran).str("status"), "skipped");
  EXPECT_EQ(message_of(second, kiran).str("skipped_reason"),
            "Patient opted out of promotional messages");
  // An unknown patient id gets a not-found detail.
  EXPECT_EQ(
      server->post("/patients/PAT-NOSUCH/opt-out", json::object{}, desk.auth()).json().at("detail"),
      "Patient not found");
}

TEST_F(Broadcasts, ClosingWaitsForTheLastMessageAndCancellingSkipsWhatWaits) {
  std::vector<std::string> ids;
  json::array picked;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(opted_in("Patient " + std::to_string(i), "981110000" + std::to_string(i)));
    picked.emplace_back(ids.back());
  }
  const auto id = draft(picked);
  // A draft cannot be closed; only a broadcast that is sending can.
  auto r = act(id, "close", {}, &desk);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "Only a broadcast in progress can be closed.");
  ok(act(id, "queue"));
  const auto first = message_of(id, ids[0]).str("id");
  const auto second = message_of(id, ids[1]).str("id");
  // The first message is opened and sent, the second only opened, and the third left alone.
  ok(server->post("/messages/" + first + "/open", json::object{}, desk.auth()));
  ok(server->post("/messages/" + first + "/sent", json::object{}, desk.auth()));
  ok(server->post("/messages/" + second + "/open", json::object{}, desk.auth()));

  // Two are still unsent, and an opened one counts as waiting, so closing is refused.
  r = act(id, "close", {}, &desk);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            "2 messages are still waiting. Send or skip them, or cancel the broadcast.");
  // A reason of only spaces is empty once trimmed, so it gets 422. Cancelling is owner-only.
  EXPECT_EQ(act(id, "cancel", {{"reason", "  "}}).status, 422);
  EXPECT_EQ(act(id, "cancel", {{"reason", "Wrong price"}}, &desk).status, 403);

  // Cancelling skips both waiting messages, the opened one included, keeps the sent one, and trims
  // the reason into each skip message.
  auto b = ok(act(id, "cancel", {{"reason", "  Wrong price in the text  "}}));
  EXPECT_EQ(b.at("status"), "cancelled");
  EXPECT_EQ(b.at("cancel_reason"), "Wrong price in the text");
  EXPECT_EQ(b.at("progress").at("marked_sent"), 1);
  EXPECT_EQ(b.at("progress").at("skipped"), 2);
  EXPECT_EQ(message_of(id, ids[1]).str("skipped_reason"),
            "Broadcast cancelled: Wrong price in the text");
  EXPECT_EQ(message_of(id, ids[0]).str("status"), "marked_sent");
  const auto audit = row("SELECT * FROM audit_log WHERE action = 'broadcast.cancel'");
  EXPECT_EQ(json::parse(audit.str("detail")), (json::object{{"stopped", 2}}));

  // Once cancelled, the broadcast cannot be cancelled again, queued or closed.
  r = act(id, "cancel", {{"reason", "Again"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "Already cancelled.");
  r = act(id, "queue");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This broadcast was cancelled.");
  EXPECT_EQ(act(id, "close", {}, &desk).status, 409);

  // Another one, worked to the end and closed by the desk.
  const auto done = draft({ids[2]});
  ok(act(done, "queue"));
  // The message is marked sent without being opened first.
  ok(server->post("/messages/" + message_of(done, ids[2]).str("id") + "/sent", json::object{},
                  desk.auth()));
  b = ok(act(done, "close", {}, &desk));
  EXPECT_EQ(b.at("status"), "done");
  EXPECT_EQ(b.at("progress").at("marked_sent"), 1);
  r = act(done, "queue");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This broadcast is already finished.");
}

// Three concurrent queue calls on a fresh draft, over four rounds. All must succeed and still
// yield exactly eight rows, one per distinct patient, so concurrent calls add no duplicates.
TEST_F(Broadcasts, QueueingOneBroadcastTwiceAtOnceMessagesEachRecipientOnce) {
  json::array picked;
  for (int i = 0; i < 8; ++i)
    picked.emplace_back(
        opted_in("Patient " + std::to_string(i), "98111000" + std::to_string(10 + i)));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const auto id = draft(picked);
    int statuses[3] = {0, 0, 0};
    std::vector<std::thread> owners;
    for (int k = 0; k < 3; ++k)
      owners.emplace_back([&, k] { statuses[k] = act(id, "queue").status; });
    for (auto& t : owners) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    EXPECT_EQ(messages_of(id), 8);
    EXPECT_EQ(
        count("SELECT count(DISTINCT patient_id) AS n FROM messages WHERE related_id = ?", {id}),
        8);
    EXPECT_EQ(ok(server->get("/broadcasts/" + id, owner.auth())).at("queued"), 8);
  }
}

}  // namespace
}  // namespace vc::outreach
