// Erasure and voiding through the real server: what each removes, what it
// keeps, what stands in its way, and that two owners at once get one result.
#include <gtest/gtest.h>

#include "app/clinical/tables.h"
#include "app/consent/tables.h"
#include "app/core/clock.h"
#include "app/core/record.h"
#include "app/diary/tables.h"
#include "app/messaging/recall_tables.h"
#include "app/messaging/tables.h"
#include "app/patients/tables.h"
#include "tests/patients/case_files_support.h"
#include "tests/support/staff.h"

namespace vc::test {
namespace {

namespace json = boost::json;

class Erasure : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the clock for every test. The anonymised_at time and the date in the removed-image
    // message are asserted against this fixed moment.
    core::set_test_now(core::make_datetime(*core::parse_date("2026-08-10"), 6, 30));
  }
  // Unpins the clock so the fixed moment does not carry into later tests.
  void TearDown() override { core::set_test_now(std::nullopt); }

  TestServer server;
  // Two logins: owner is used for checks, erasure and voids. Front desk is expected to get 403
  // from each of those routes, while it can still bill, upload and search.
  StaffLogin owner = make_staff(server, "owner");
  StaffLogin desk = make_staff(server, "front_desk");

  // Direct inserts use the clinic id from settings, the same clinic the API calls work in.
  db::Scope scope() { return scope_of(core::settings()->clinic_id); }

  // Creates the patient through the API with every identity field filled, so the anonymise test
  // can check each one is wiped. Callers making a second patient pass their own phone.
  std::string make_patient(const std::string& name, const std::string& phone = "9876543210") {
    auto r = server.post("/patients",
                         json::object{{"name", name},
                                      {"phone", phone},
                                      {"alt_phone", "9123456780"},
                                      {"email", "asha@example.test"},
                                      {"dob", "1990-04-02"},
                                      {"gender", "f"},
                                      {"address", "12 MG Road"},
                                      {"area", "Indiranagar"},
                                      {"pincode", "560038"},
                                      {"notes", "Anxious about needles"},
                                      {"medical_flags", json::object{{"diabetes", true}}},
                                      {"weight_kg", 61.5},
                                      {"marketing_opt_in", true},
                                      {"source", "walk-in"},
                                      {"referred_by", "Dr Mehta"}},
                         owner.auth());
    // EXPECT rather than ASSERT, because ASSERT only works in functions returning void. A failed
    // create still goes on to the id read below.
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }

  template <class T>
  std::string insert(const db::Table& table, T record) {
    // Writes straight to the store in its own write unit, skipping the API, for records the tests
    // only need to exist. Nothing is visible until commit.
    db::Unit u(server.app().store(), db::Mode::Write);
    db::insert(u, scope(), table, record);
    u.commit();
    return record.id;
  }

  // The fixed start time and default status make each call one completed visit unless another
  // status is passed.
  std::string visit(const std::string& patient, const std::string& status = "completed") {
    diary::Appointment a;
    a.patient_id = patient;
    a.starts_at = "2026-08-03T11:00:00";
    a.status = status;
    return insert(diary::appointments_table(), a);
  }

  std::string message(const std::string& patient, const std::string& status) {
    messaging::Message m;
    m.patient_id = patient;
    m.template_slug = "appointment_reminder";
    m.status = status;
    m.queued_for = "2026-08-10";
    return insert(messaging::messages_table(), m);
  }

  // An empty source leaves the recall tied to no visit. Passing a visit id ties it to that visit,
  // which is what voiding the visit later dismisses.
  std::string recall(const std::string& patient, const std::string& source = "",
                     const std::string& status = "pending") {
    messaging::Recall r;
    r.patient_id = patient;
    r.due_on = "2027-02-10";
    r.source_appointment_id = source;
    r.status = status;
    return insert(messaging::recalls_table(), r);
  }

  std::string prescription(const std::string& patient, const std::string& appointment) {
    clinical::Prescription rx;
    rx.patient_id = patient;
    rx.appointment_id = appointment;
    rx.prescriber_id = owner.user.id;
    rx.issued_at = "2026-08-10T12:00:00";
    return insert(clinical::prescriptions_table(), rx);
  }

  std::string consent(const std::string& patient) {
    consent::ConsentRecord c;
    c.patient_id = patient;
    c.form_slug = "extraction";
    c.body_snapshot = "I agree.";
    return insert(consent::consent_records_table(), c);
  }

  // Bills go through the API as front desk with a single item. An empty appointment id leaves the
  // bill linked to no visit.
  std::string bill(const std::string& patient, const std::string& appointment = "") {
    auto r = server.post(
        "/bills",
        json::object{
            {"patient_id", patient},
            {"appointment_id", appointment},
            {"items", json::array{json::object{{"label", "Scaling"}, {"unit_price", 800}}}}},
        desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }

  // Runs one query in a read unit and records a failure naming the SQL when no row comes back.
  db::Row row(const std::string& sql, const db::Params& params) {
    db::Unit u(server.app().store(), db::Mode::Read);
    auto r = u.query_one(sql, params);
    EXPECT_TRUE(r) << sql;
    return *r;
  }

  std::int64_t count(const std::string& table) {
    db::Unit u(server.app().store(), db::Mode::Read);
    return u.query_one("SELECT count(*) AS n FROM " + table)->i64("n");
  }

  HttpResult anonymise(const std::string& id, const std::string& name,
                       const std::string& reason = "Patient asked to be forgotten") {
    return server.post("/patients/" + id + "/anonymise",
                       json::object{{"reason", reason}, {"confirm_name", name}}, owner.auth());
  }

  // Reason and name go into the query string exactly as given, so callers percent-encode them, for
  // example %20 for a space.
  HttpResult hard_delete(const std::string& id, const std::string& name,
                         const std::string& reason) {
    return server.del("/patients/" + id + "?reason=" + reason + "&confirm_name=" + name,
                      owner.auth());
  }
};

TEST_F(Erasure, TheCheckCountsWhatIsAttached) {
  const auto id = make_patient("Asha Rao");
  // A patient with nothing attached may be deleted outright, and the check says so.
  auto check = server.get("/patients/" + id + "/erasure-check", owner.auth());
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json().at("can_hard_delete"), true);
  EXPECT_EQ(check.json().at("recommendation"), "delete");
  EXPECT_EQ(check.json().at("why"),
            "Nothing is attached to this record, so it can be removed outright.");

  // Two bills, one consent, one completed visit and one upload. The zero categories and the
  // uncounted cancelled visit show what the check leaves out.
  bill(id);
  bill(id);
  consent(id);
  visit(id, "completed");
  visit(id, "cancelled");  // not a completed visit: not counted
  upload(server, id, desk.auth(), image_bytes(JPEG_HEAD, 64), {{"stage", "preop"}});
  check = server.get("/patients/" + id + "/erasure-check", owner.auth());
  const auto out = check.json();
  EXPECT_EQ(out.at("attachments"), (json::object{{"bills", 2},
                                                 {"quotations", 0},
                                                 {"consents", 1},
                                                 {"prescriptions", 0},
                                                 {"case_files", 1},
                                                 {"warranties", 0},
                                                 {"completed_visits", 1}}));
  EXPECT_EQ(out.at("can_hard_delete"), false);
  EXPECT_EQ(out.at("recommendation"), "anonymise");
  EXPECT_EQ(out.at("already_anonymised"), false);

  // Front desk may not run the check, and an unknown id gives 404 rather than an empty report.
  EXPECT_EQ(server.get("/patients/" + id + "/erasure-check", desk.auth()).status, 403);
  EXPECT_EQ(server.get("/patients/PAT-NOSUCH/erasure-check", owner.auth()).status, 404);
}

TEST_F(Erasure, HardDeleteOnlyForARecordThatNeverBecameReal) {
  const auto id = make_patient("Asha Rao");
  consent(id);
  // Checks run in this order. A wrong name fails with 400 even with no reason. A name matching
  // apart from case then meets the blank-reason 422 (%20%20 decodes to two spaces). Only a valid
  // request reaches the 409 for the attached consent.
  const struct {
    const char* what;
    std::string name, reason;
    int status;
    std::string detail;
  } cases[] = {
      {"wrong name, no reason: the name first", "Asha%20Rai", "", 400,
       "The name typed does not match this patient."},
      {"right name, blank reason", "asha%20rao", "%20%20", 422, "A reason is required."},
      {"an unsigned consent request", "Asha%20Rao", "typo", 409,
       "This record has 1 consents attached and cannot be deleted. Anonymise it instead — that "
       "removes the identity and keeps the clinical record."},
  };
  for (const auto& c : cases) {
    const auto r = hard_delete(id, c.name, c.reason);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail)) << c.what;
  }
  const auto busy = make_patient("Ravi Kumar", "9000000001");
  bill(busy);
  bill(busy);
  visit(busy, "completed");
  // The detail lists only the non-zero categories, here bills then completed visits. The second
  // call shows the refusal left the record unchanged.
  EXPECT_EQ(hard_delete(busy, "Ravi%20Kumar", "typo").json().at("detail"),
            "This record has 2 bills, 1 completed visits attached and cannot be deleted. "
            "Anonymise it instead — that removes the identity and keeps the clinical record.");
  EXPECT_EQ(hard_delete(busy, "Ravi%20Kumar", "typo").status, 409);

  // A duplicate typed by mistake, with a booked visit, its message and a recall.
  const auto dup = make_patient("Meena Iyer", "9000000002");
  // A scheduled visit, a queued message and a pending recall do not block deletion. The counts
  // below show they are removed with the record.
  const auto booked = visit(dup, "scheduled");
  message(dup, "queued");
  recall(dup);
  // Front desk is refused even with the right name and a reason.
  EXPECT_EQ(
      server.del("/patients/" + dup + "?reason=x&confirm_name=Meena%20Iyer", desk.auth()).status,
      403);
  // Surrounding spaces and mixed case still match the stored name. The percent-encoded reason is
  // stored decoded, as the audit check shows.
  const auto r = hard_delete(dup, "%20meena%20IYER%20", "Duplicate%20of%20another%20record");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json::object{{"ok", true}, {"deleted", dup}}));
  EXPECT_EQ(server.get("/patients/" + dup, owner.auth()).status, 404);
  EXPECT_EQ(row("SELECT count(*) AS n FROM appointments WHERE id = ?", {booked}).i64("n"), 0);
  EXPECT_EQ(row("SELECT count(*) AS n FROM messages WHERE patient_id = ?", {dup}).i64("n"), 0);
  EXPECT_EQ(row("SELECT count(*) AS n FROM recalls WHERE patient_id = ?", {dup}).i64("n"), 0);
  // Only Asha Rao and Ravi Kumar remain, and neither contains ee, so a total of zero shows the
  // deleted record is out of search.
  EXPECT_EQ(server.get("/patients?q=ee", desk.auth()).json().at("total"), 0);  // "Meena Iyer"
  const auto audit = row("SELECT detail FROM audit_log WHERE action = ?", {"patient.deleted"});
  EXPECT_EQ(json::parse(audit.str("detail")).at("reason"), "Duplicate of another record");
  EXPECT_TRUE(server.logs().contains("HARD DELETED by " + owner.user.id));
}

TEST_F(Erasure, AnonymisingWipesEveryIdentityFieldAndKeepsTheRecord) {
  const auto id = make_patient("Asha Rao");
  // A second patient with the same first name, so the search checks can show that erasure hides
  // only this one record.
  const auto other = make_patient("Asha Rani", "9000000003");
  const auto done_visit = visit(id, "completed");
  const auto queued = message(id, "queued");
  const auto opened = message(id, "opened");
  // Three messages in different states. The two not yet sent should be cancelled and marked_sent
  // should stay, giving messages_cancelled of 2 in the audit.
  const auto sent = message(id, "marked_sent");
  const auto pending = recall(id, done_visit);
  const auto bill_id = bill(id, done_visit);
  // The bill is read before erasure so its total can be compared afterwards.
  const auto before_bill = server.get("/bills/" + bill_id, owner.auth()).json();
  const auto made = server.post("/warranties",
                                json::object{{"patient_id", id},
                                             {"warranty_key", "rct"},
                                             {"card_id", "CARD-7781"},
                                             {"notes", "Asha's crown card"}},
                                owner.auth());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string warranty_id(made.json().at("id").as_string());
  // The upload carries identity in its filename, description and notes, all of which erasure must
  // blank.
  const auto film = upload(server, id, desk.auth(), image_bytes(PNG_HEAD, 300),
                           {{"stage", "preop"}, {"description", "UL6 caries"}, {"notes", "deep"}},
                           "asha-rao.png", "image/png");
  ASSERT_EQ(film.status, 201) << film.body;
  const std::string film_id(film.json().at("id").as_string());

  // The name check comes before anything changes.
  auto r = anonymise(id, "Asha");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json().at("detail"), "The name typed does not match this patient.");
  // Front desk gets 403 even with the correct name and a reason.
  EXPECT_EQ(server
                .post("/patients/" + id + "/anonymise",
                      json::object{{"reason", "x"}, {"confirm_name", "Asha Rao"}}, desk.auth())
                .status,
            403);

  // Surrounding spaces and mixed case still match the stored name.
  r = anonymise(id, "  aSHA rAO ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("ok"), true);
  EXPECT_EQ(r.json().at("anonymised_at"), "2026-08-10T06:30:00");

  const auto p = row("SELECT * FROM patients WHERE id = ?", {id});
  // The replacement name ends with the last four characters of the id, so erased records can still
  // be told apart.
  EXPECT_EQ(p.str("name"), "Erased patient " + id.substr(id.size() - 4));
  for (const char* wiped :
       {"phone", "alt_phone", "email", "address", "pincode", "notes", "referred_by"})
    EXPECT_EQ(p.str(wiped), "") << wiped;
  for (const char* gone :
       {"dob", "weight_kg", "weight_recorded_on", "age_years", "age_recorded_on"})
    EXPECT_TRUE(p.is_null(gone)) << gone;
  EXPECT_EQ(json::parse(p.str("medical_flags")), json::object{});
  EXPECT_EQ(p.i64("consent_to_contact"), 0);
  EXPECT_EQ(p.i64("marketing_opt_in"), 0);
  EXPECT_EQ(p.i64("active"), 0);
  // What is not identity stays.
  EXPECT_EQ(p.str("gender"), "f");
  EXPECT_EQ(p.str("area"), "Indiranagar");
  EXPECT_EQ(p.str("source"), "walk-in");

  // Gone from every search, by name and by phone; the other Asha is still found.
  for (const char* q : {"Asha", "Rao", "98765", "9123456780"}) {
    const auto found = server.get(std::string("/patients?q=") + q, desk.auth()).json();
    for (const auto& item : found.at("items").as_array())
      EXPECT_NE(item.at("id"), json::value(id)) << q;
  }
  // Exactly one Asha remains, and it is the other one.
  EXPECT_EQ(server.get("/patients?q=Asha", desk.auth()).json().at("total"), 1);
  EXPECT_EQ(server.get("/patients?q=Asha", desk.auth()).json().at("items").at(0).at("id"),
            json::value(other));

  const auto status_of = [&](const std::string& mid) {
    return row("SELECT status FROM messages WHERE id = ?", {mid}).str("status");
  };
  EXPECT_EQ(status_of(queued), "cancelled");
  EXPECT_EQ(status_of(opened), "cancelled");
  EXPECT_EQ(status_of(sent), "marked_sent");
  // The recall tied to the completed visit is dismissed with a fixed reason.
  const auto rec = row("SELECT * FROM recalls WHERE id = ?", {pending});
  EXPECT_EQ(rec.str("status"), "dismissed");
  EXPECT_EQ(rec.str("dismissed_reason"), "Patient record anonymised");

  // The image's bytes are gone, its row kept with the reason and no words.
  const auto img = server.get("/case-files/" + film_id + "/image", desk.auth());
  // 410 rather than 404: the row survives, so the response can say when and why the image went.
  EXPECT_EQ(img.status, 410);
  EXPECT_EQ(img.json().at("detail"),
            "This image was removed on Mon, 10 Aug. Reason: Patient record anonymised (DPDP "
            "erasure)");
  const auto cf = row("SELECT * FROM case_files WHERE id = ?", {film_id});
  EXPECT_EQ(cf.str("description"), "");
  EXPECT_EQ(cf.str("notes"), "");
  EXPECT_EQ(cf.str("original_name"), "");
  EXPECT_EQ(cf.str("removed_by"), owner.user.id);
  // The patient's image folder may be removed or left empty; either passes.
  const auto folder = std::filesystem::path(core::settings()->data_path()) / "case-files" /
                      core::settings()->clinic_id / id;
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));

  // Card id and notes are cleared, while the warranty kind stays.
  const auto w = row("SELECT * FROM warranties WHERE id = ?", {warranty_id});
  EXPECT_EQ(w.str("card_id"), "");
  EXPECT_EQ(w.str("notes"), "");
  EXPECT_EQ(w.str("warranty_key"), "rct");

  // Money and history stay as they were.
  EXPECT_EQ(server.get("/bills/" + bill_id, owner.auth()).json().at("total"),
            before_bill.at("total"));
  EXPECT_EQ(row("SELECT status FROM appointments WHERE id = ?", {done_visit}).str("status"),
            "completed");

  // The audit detail counts what erasure did and what was attached. It must not contain the name
  // that was erased.
  const auto audit = row("SELECT detail FROM audit_log WHERE action = ?", {"patient.anonymised"});
  const auto detail = json::parse(audit.str("detail"));
  EXPECT_EQ(detail.at("messages_cancelled"), 2);
  EXPECT_EQ(detail.at("recalls_dismissed"), 1);
  EXPECT_EQ(detail.at("images_purged"), 1);
  EXPECT_EQ(detail.at("warranty_cards_cleared"), 1);
  EXPECT_EQ(detail.at("attachments").at("warranties"), 1);
  EXPECT_EQ(detail.at("attachments").at("bills"), 1);
  EXPECT_EQ(audit.str("detail").find("Asha"), std::string::npos);
  EXPECT_TRUE(server.logs().contains("patient " + id + " anonymised by " + owner.user.id));

  // Final: no second erasure, no new images.
  r = anonymise(id, "Erased patient " + id.substr(id.size() - 4));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "Already anonymised");
  r = upload(server, id, desk.auth(), image_bytes(JPEG_HEAD, 90));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            "This record has been anonymised — no new images can be filed to it.");
  EXPECT_EQ(server.get("/patients/" + id + "/erasure-check", owner.auth())
                .json()
                .at("already_anonymised"),
            true);
}

TEST_F(Erasure, TwoAnonymisationsAtOnceOneWins) {
  const auto id = make_patient("Asha Rao");
  message(id, "queued");
  // Four identical requests at once: one must succeed and the rest must get 409 Already
  // anonymised. The single audit row shows only one erasure was written.
  expect_one_winner(at_once(4, [&] { return anonymise(id, "Asha Rao"); }), 409,
                    "Already anonymised");
  EXPECT_EQ(
      row("SELECT count(*) AS n FROM audit_log WHERE action = ?", {"patient.anonymised"}).i64("n"),
      1);
}

TEST_F(Erasure, AVisitIsVoidedOnlyOnceNothingLiveHangsOnIt) {
  const auto id = make_patient("Asha Rao");
  const auto v = visit(id, "completed");
  // One recall tied to this visit and one tied to another visit id, to show that voiding dismisses
  // only its own.
  const auto opened = recall(id, v);
  const auto unrelated = recall(id, "APT-OTHER1");
  const auto bill_id = bill(id, v);
  const auto rx = prescription(id, v);
  const auto void_visit = [&](const std::string& reason = "Entered on the wrong patient") {
    return server.post("/appointments/" + v + "/void", json::object{{"reason", reason}},
                       owner.auth());
  };
  // Builds the expected refusal text around the list of what still blocks the void.
  const auto blocked = [](const std::string& what) {
    return json::value("This visit has " + what +
                       " against it. Void those first — a visit that never happened cannot have "
                       "billed for treatment.");
  };
  // The bill and the prescription both block at first. Voiding each in turn shrinks the list,
  // which shows that voided bills and prescriptions stop counting.
  auto r = void_visit();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), blocked("1 bill(s) and 1 live prescription(s)"));
  EXPECT_EQ(server
                .post("/bills/" + bill_id + "/void", json::object{{"reason", "Wrong visit"}},
                      owner.auth())
                .status,
            200);
  r = void_visit();
  EXPECT_EQ(r.json().at("detail"), blocked("1 live prescription(s)"));
  EXPECT_EQ(server
                .post("/prescriptions/" + rx + "/void", json::object{{"reason", "Wrong visit"}},
                      owner.auth())
                .status,
            200);
  // Front desk is refused, and after every refusal the visit is still completed.
  EXPECT_EQ(server.post("/appointments/" + v + "/void", json::object{{"reason", "x"}}, desk.auth())
                .status,
            403);
  EXPECT_EQ(row("SELECT status FROM appointments WHERE id = ?", {v}).str("status"), "completed");

  // The reason is trimmed before it is stored and before it is copied into the recall's dismissal
  // reason.
  r = void_visit("  Entered on the wrong patient  ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json::object{{"ok", true}, {"id", v}, {"status", "voided"}}));
  const auto a = row("SELECT * FROM appointments WHERE id = ?", {v});
  EXPECT_EQ(a.str("cancelled_reason"), "Entered on the wrong patient");
  const auto rec = row("SELECT * FROM recalls WHERE id = ?", {opened});
  EXPECT_EQ(rec.str("status"), "dismissed");
  EXPECT_EQ(rec.str("dismissed_reason"), "Visit voided: Entered on the wrong patient");
  // The recall tied to another visit id is untouched.
  EXPECT_EQ(row("SELECT status FROM recalls WHERE id = ?", {unrelated}).str("status"), "pending");

  // A voided visit refuses a second void and any edit.
  r = void_visit();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "Already voided");
  r = server.patch("/appointments/" + v, json::object{{"notes", "x"}}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            "This visit has been voided and cannot be changed. Book a new one.");
  // For the unknown id only the detail text is checked.
  EXPECT_EQ(
      server.post("/appointments/APT-NOSUCH/void", json::object{{"reason", "x"}}, owner.auth())
          .json()
          .at("detail"),
      "Appointment not found");
}

TEST_F(Erasure, TwoVoidsAtOnceOneWins) {
  const auto id = make_patient("Asha Rao");
  const auto v = visit(id, "scheduled");
  const auto void_it = [&] {
    return server.post("/appointments/" + v + "/void", json::object{{"reason", "Double entry"}},
                       owner.auth());
  };
  // A scheduled visit has nothing to void first. Four voids at once must leave one winner and
  // exactly one audit row.
  expect_one_winner(at_once(4, void_it), 409, "Already voided");
  EXPECT_EQ(
      row("SELECT count(*) AS n FROM audit_log WHERE action = ?", {"appointment.voided"}).i64("n"),
      1);
}

}  // namespace
}  // namespace vc::test
