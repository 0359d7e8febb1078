/*
 * Exercises the /recalls HTTP endpoints (opening, listing, dismissing and marking booked) through
 * a TestServer, with the clock pinned to noon IST on 2026-08-10 in each test. The fixture builds
 * the server, a front-desk login and two patients, one English and one Hindi, as members, then
 * signs the login again after pinning the clock. Helpers open recalls, plant one in another
 * clinic, and read rows or counts through their own units. Each test checks the response and then
 * the recalls, patients and audit_log tables, including that refused requests leave them
 * unchanged.
 */
#include <gtest/gtest.h>

#include "app/auth/tokens.h"
#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/messaging/recall_tables.h"
#include "app/patients/tables.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::messaging {
namespace {

namespace json = boost::json;
using test::StaffLogin;

// 06:30 UTC is 12:00 IST (UTC+5:30) on the given day.
core::DateTime ist_noon(const char* day) {
  return core::make_datetime(*core::parse_date(day), 6, 30);
}

class RecallsApi : public ::testing::Test {
 protected:
  // Declared first because the member initialisers below all use server, and members are built in
  // declaration order.
  test::TestServer server;
  StaffLogin desk = test::make_staff(server, "front_desk");
  // These patients are inserted during construction, before SetUp pins the clock.
  std::string asha = patient("Asha Rao", "en");
  std::string ravi = patient("Ravi Kumar", "hi");

  void SetUp() override {
    core::set_test_now(ist_noon("2026-08-10"));
    desk.token = auth::make_token(desk.user.id);  // signed on the pinned clock
  }
  // Unpinning gives the next test the real clock again.
  void TearDown() override { core::set_test_now(std::nullopt); }

  // An empty clinic_id inserts into the configured clinic; any other id puts the patient outside
  // the desk's clinic. Returns the id that insert_patient leaves on p.
  std::string patient(const std::string& name, const std::string& lang,
                      const std::string& clinic_id = "") {
    patients::Patient p;
    p.name = name;
    p.phone = "9876543210";
    p.lang_pref = lang;
    db::Unit u(server.app().store(), db::Mode::Write);
    patients::insert_patient(
        u, test::scope_of(clinic_id.empty() ? core::settings()->clinic_id : clinic_id), p);
    u.commit();
    return p.id;
  }

  test::HttpResult open(const std::string& patient_id, const std::string& kind,
                        const std::string& due_on) {
    return server.post("/recalls",
                       json::object{{"patient_id", patient_id}, {"kind", kind}, {"due_on", due_on}},
                       desk.auth());
  }

  // Like open, but expects 201 and returns only the new id; on a failed open, at("id") throws
  // after the failure is recorded.
  std::string opened(const std::string& patient_id, const std::string& kind,
                     const std::string& due_on) {
    auto r = open(patient_id, kind, due_on);
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }

  // A due recall of another clinic, "REC-ELSEWH".
  void foreign_recall(const std::string& patient_id, const std::string& kind) {
    db::Unit u(server.app().store(), db::Mode::Write);
    // Its due_on is months before the pinned day, so it would appear in any due list that failed
    // to scope by clinic.
    db::insert(u, test::scope_of("CLN-OTHER"), recalls_table(),
               {{"id", "REC-ELSEWH"},
                {"patient_id", patient_id},
                {"kind", kind},
                {"due_on", "2026-01-01"}});
    u.commit();
  }

  db::Row recall_row(const std::string& id) {
    db::Unit u(server.app().store(), db::Mode::Read);
    // The result is dereferenced, so callers use this only for ids known to exist.
    return *u.query_one("SELECT * FROM recalls WHERE id = ?", {id});
  }

  std::int64_t count(const std::string& sql) {
    db::Unit u(server.app().store(), db::Mode::Read);
    return u.query_one(sql)->i64("n");
  }

  // Returns the item ids in response order, which is what the ordering checks compare.
  std::vector<std::string> listed(const std::string& query = "") {
    auto r = server.get("/recalls" + query, desk.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const auto answer = r.json();
    for (const auto& item : answer.at("items").as_array())
      out.emplace_back(item.at("id").as_string());
    return out;
  }
};

using Ids = std::vector<std::string>;

TEST_F(RecallsApi, StaffOpenARecallThatBecomesThePatientsNextRecall) {
  auto r = open(asha, "rct_crown", "2026-09-09");
  ASSERT_EQ(r.status, 201) << r.body;
  auto recall = r.json().as_object();
  const auto id = std::string(recall.at("id").as_string());
  EXPECT_TRUE(id.starts_with("REC-")) << id;
  recall.erase("id");
  // Apart from the generated id the whole body is fixed: rct_crown is urgent and gets its English
  // reason, created_at is the pinned 06:30 UTC, and source_treatment_slug is empty for a recall
  // opened by staff.
  EXPECT_EQ(
      recall,
      (json::object{
          {"patient_id", asha},
          {"kind", "rct_crown"},
          {"reason", "a crown on your root-treated tooth"},
          {"due_on", "2026-09-09"},
          {"status", "pending"},
          {"urgent", true},
          {"source_treatment_slug", ""},
          {"messaged_at", nullptr},
          {"created_at", "2026-08-10T06:30:00"},
          {"patient", json::object{{"id", asha}, {"name", "Asha Rao"}, {"phone", "9876543210"}}}}));
  {
    db::Unit u(server.app().store(), db::Mode::Read);
    // Opening also copies the new due date to the patient's recall_due_on.
    EXPECT_EQ(u.query_one("SELECT recall_due_on FROM patients WHERE id = ?", {asha})
                  ->str("recall_due_on"),
              "2026-09-09");
    auto audit = u.query_one("SELECT * FROM audit_log WHERE action = 'recall.create'");
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->str("entity_type"), "recall");
    EXPECT_EQ(audit->str("entity_id"), id);
    // The audit detail holds only the patient and the kind, not the due date.
    EXPECT_EQ(json::parse(audit->str("detail")),
              (json::object{{"patient_id", asha}, {"kind", "rct_crown"}}));
  }

  // A kind staff make up is kept as typed and read as a check-up, in the
  // patient's language; no kind at all is a check-up.
  r = open(ravi, "whitening_touch_up", "2026-09-01");
  EXPECT_EQ(r.json().at("kind"), "whitening_touch_up");
  EXPECT_EQ(r.json().at("reason"), "नियमित जाँच और सफ़ाई");
  EXPECT_EQ(r.json().at("urgent"), false);
  r = server.post("/recalls", json::object{{"patient_id", asha}, {"due_on", "2026-09-01"}},
                  desk.auth());
  EXPECT_EQ(r.json().at("kind"), "checkup");
}

TEST_F(RecallsApi, OpeningIsRefusedForStrangersAndBadDatesWithoutWritingAnything) {
  const auto elsewhere = patient("Asha Elsewhere", "en", "CLN-OTHER");
  struct Case {
    const char* name;
    json::object body;
    int status;
    std::string detail;
  } cases[] = {
      {"another clinic's patient",
       {{"patient_id", elsewhere}, {"due_on", "2026-09-01"}},
       404,
       R"("Patient not found")"},
      {"no such patient",
       {{"patient_id", "PAT-NOSUCH"}, {"due_on", "2026-09-01"}},
       404,
       R"("Patient not found")"},
      {"not a date",
       {{"patient_id", asha}, {"due_on", "next month"}},
       422,
       R"("due_on must be YYYY-MM-DD")"},
      {"impossible date",
       {{"patient_id", asha}, {"due_on", "2026-02-30"}},
       422,
       R"("due_on must be YYYY-MM-DD")"},
      {"missing date",
       {{"patient_id", asha}},
       422,
       R"([{"loc":["body","due_on"],"msg":"Field required","type":"missing"}])"},
  };
  // detail is compared as serialised JSON, so the plain-string errors and the validation list are
  // checked the same way; 2026-02-30 fails just as free text does.
  for (const auto& c : cases) {
    auto r = server.post("/recalls", c.body, desk.auth());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(json::serialize(r.json().at("detail")), c.detail) << c.name;
  }
  // No refused request wrote anything: no recall, no recall_due_on on any patient, and no recall
  // audit.
  EXPECT_EQ(count("SELECT count(*) AS n FROM recalls"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM patients WHERE recall_due_on IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log WHERE action LIKE 'recall.%'"), 0);
}

TEST_F(RecallsApi, TheListPutsUrgentRecallsFirstAndShowsOnlyOpenOnesDueByToday) {
  const auto routine_overdue = opened(asha, "checkup", "2026-07-10");
  const auto urgent_today = opened(ravi, "implant_review", "2026-08-10");
  const auto urgent_earlier = opened(asha, "rct_crown", "2026-08-01");
  const auto routine_recent = opened(ravi, "scaling", "2026-08-05");
  const auto future = opened(asha, "checkup", "2026-08-11");
  const auto dismissed = opened(asha, "checkup", "2026-07-01");
  const auto booked = opened(ravi, "checkup", "2026-07-01");
  server.post("/recalls/" + dismissed + "/dismiss", json::object{}, desk.auth());
  server.post("/recalls/" + booked + "/booked?appointment_id=APT-1", json::object{}, desk.auth());
  // Another clinic's recall never shows, even with a patient id that exists here.
  foreign_recall(asha, "rct_crown");

  auto r = server.get("/recalls", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  // The urgent total is 2, the rct_crown and the implant_review.
  EXPECT_EQ(r.json().at("urgent"), 2);
  // By default only open recalls due by 2026-08-10 are listed, urgent kinds first and each group
  // earliest due first: rct_crown 08-01, implant_review 08-10, then checkup 07-10 and scaling
  // 08-05. The 08-11 checkup appears only with due=false, and the dismissed and booked recalls
  // only under their own status.
  EXPECT_EQ(listed(), (Ids{urgent_earlier, urgent_today, routine_overdue, routine_recent}));
  EXPECT_EQ(listed("?due=false"),
            (Ids{urgent_earlier, urgent_today, routine_overdue, routine_recent, future}));
  EXPECT_EQ(listed("?status=dismissed"), Ids{dismissed});
  EXPECT_EQ(listed("?status=booked&due=false"), Ids{booked});
  EXPECT_EQ(listed("?status=superseded"), Ids{});

  // Each item speaks its patient's language.
  const auto items = r.json().at("items").as_array();
  // items[1] is Ravi's implant review, in his Hindi; items[2] is Asha's checkup, in English.
  EXPECT_EQ(items[1].at("reason"), "आपके इम्प्लांट की जाँच");
  EXPECT_EQ(items[1].at("patient").at("name"), "Ravi Kumar");
  EXPECT_EQ(items[2].at("reason"), "a routine check-up and cleaning");

  // A recall whose patient is gone is left out.
  {
    db::Unit u(server.app().store(), db::Mode::Write);
    u.exec("DELETE FROM patients WHERE id = ?", {ravi});
    u.commit();
  }
  // Deleting Ravi drops both of his listed recalls and leaves Asha's two in the same order.
  EXPECT_EQ(listed(), (Ids{urgent_earlier, routine_overdue}));
  // A due value that is not a boolean is rejected.
  EXPECT_EQ(server.get("/recalls?due=maybe", desk.auth()).status, 422);
}

TEST_F(RecallsApi, DismissingAndBookingWorkFromAnyStatus) {
  const auto id = opened(asha, "rct_crown", "2026-08-01");
  const std::string long_reason(150, 'x');
  const auto letters = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "आ";  // one character, three bytes
    return s;
  };

  auto r = server.post("/recalls/" + id + "/booked?appointment_id=APT-7K3M9Q", json::object{},
                       desk.auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(recall_row(id).str("status"), "booked");
  EXPECT_EQ(recall_row(id).str("booked_appointment_id"), "APT-7K3M9Q");

  // The /api prefix reaches the same dismiss route. The reason is 150 plus 60 characters, 210 in
  // all (330 bytes), and is stored cut to 150 x's and 50 Hindi letters.
  r = server.post("/api/recalls/" + id + "/dismiss",
                  json::object{{"reason", long_reason + letters(60)}}, desk.auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(recall_row(id).str("status"), "dismissed");
  // Cut at 200 characters, not bytes.
  EXPECT_EQ(recall_row(id).str("dismissed_reason"), long_reason + letters(50));

  // Booking works again from dismissed, just as dismissing worked from booked.
  r = server.post("/recalls/" + id + "/booked?appointment_id=APT-2", json::object{}, desk.auth());
  EXPECT_EQ(recall_row(id).str("status"), "booked");

  db::Unit u(server.app().store(), db::Mode::Read);
  const auto dismiss_audit =
      u.query_one("SELECT detail FROM audit_log WHERE action = 'recall.dismiss'");
  ASSERT_TRUE(dismiss_audit);
  // The dismiss audit records the patient and the kind, not the reason text.
  EXPECT_EQ(json::parse(dismiss_audit->str("detail")),
            (json::object{{"patient_id", asha}, {"kind", "rct_crown"}}));
  // With the clock pinned, both booked entries share the same at, so the physical row id (ctid on
  // PostgreSQL, rowid on SQLite) keeps them in insertion order and the second one is APT-2.
  const auto booked_audit =
      u.query(std::string("SELECT detail FROM audit_log WHERE action = 'recall.booked' ORDER BY "
                          "at, ") +
              (test::on_postgres() ? "ctid" : "rowid"));
  ASSERT_EQ(booked_audit.size(), 2u);
  EXPECT_EQ(json::parse(booked_audit[1].str("detail")),
            (json::object{{"patient_id", asha}, {"appointment_id", "APT-2"}}));
}

TEST_F(RecallsApi, RecallsOfAnotherClinicAreNotFound) {
  foreign_recall("PAT-X", "checkup");
  for (const auto& path : {std::string("/recalls/REC-ELSEWH/dismiss"),
                           std::string("/recalls/REC-ELSEWH/booked?appointment_id=APT-1"),
                           std::string("/recalls/REC-NOSUCH/dismiss")}) {
    // Another clinic's recall gets exactly the same 404 body as a recall that does not exist, for
    // both dismiss and booked.
    auto r = server.post(path, json::object{{"reason", "moved away"}}, desk.auth());
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"detail":"Recall not found"})") << path;
  }
  // The foreign recall stays pending and nothing is audited.
  EXPECT_EQ(recall_row("REC-ELSEWH").str("status"), "pending");
  EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log WHERE action LIKE 'recall.%'"), 0);

  auto r = server.post("/recalls/REC-ELSEWH/booked", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 422);  // appointment_id is required
  // Without the desk's auth headers the list is refused with 401.
  EXPECT_EQ(server.get("/recalls").status, 401);
}

}  // namespace
}  // namespace vc::messaging
