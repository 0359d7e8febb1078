/*
 * Drives the prescription HTTP endpoints end to end against the diary fixture's test server,
 * acting as a dentist login whose qualification and registration number are written straight into
 * the users table. Most tests build a request with body(), which holds a fixed three-item list
 * plus any overriding keys, send it through issue(), and check both the JSON reply and the stored
 * rows. Together the tests show four things. Issuing takes a snapshot of prescriber, patient,
 * items and annexes, so later edits to users, patients, formulary or consent rows leave a fetched
 * prescription unchanged. Refused requests write nothing. Printing and voiding update the record
 * and its follow-up recall.
 */
#include <gtest/gtest.h>

#include "tests/diary/diary_support.h"

namespace vc::clinical {
namespace {

namespace json = boost::json;

class PrescriptionApi : public test::DiaryFixture {
 protected:
  test::StaffLogin dentist;
  // child is the id of the one patient the fixture creates, and visit_id is an in-chair visit for
  // that patient; body() points every request at both.
  std::string child, visit_id;

  // start() must run first, because make_staff and the direct UPDATE both use server; the UPDATE
  // is committed so that later prescriber snapshots can read the qualification and registration
  // number.
  void SetUp() override {
    start();
    dentist = test::make_staff(*server, "dentist");
    {
      db::Unit u(server->app().store(), db::Mode::Write);
      u.exec("UPDATE users SET qualification = 'BDS, MDS', registration_no = 'A-1234' WHERE id = ?",
             {dentist.user.id});
      u.commit();
    }
    // The stored weight and its recording date differ from anything a test sends, so a test can
    // tell whether a request wrote to the patient; the allergies flag is what allergies_at_issue
    // later copies.
    child = patient("Rohan Mehta", [](patients::Patient& p) {
      p.gender = "m";
      p.age_years = 6;
      p.age_recorded_on = "2026-08-10";
      p.weight_kg = 20.0;
      p.weight_recorded_on = "2026-01-01";
      p.medical_flags = {{"allergies", "Penicillin"}, {"asthma", true}};
    });
    visit_id = visit(child, "2026-08-10T11:00:00", "in_chair");
  }

  // Keys in extra replace or add top-level fields only, so a test that sends items replaces the
  // whole list. The first item's padded name and empty route let tests see trimming and the route
  // default; the third item stays in despite the allergy flag, as the comment on it says.
  json::object body(json::object extra = {}) {
    json::object b{{"patient_id", child},
                   {"appointment_id", visit_id},
                   {"items", json::array{json::object{{"drug_name", " Paracetamol syrup "},
                                                      {"formulary_code", "FRM-PCM"},
                                                      {"dose", "5 ml"},
                                                      {"route", ""}},
                                         json::object{{"drug_name", "Chlorhexidine rinse"}},
                                         // The composer warned about the allergy and the
                                         // dentist went on: issuing does not ask again.
                                         json::object{{"drug_name", "Amoxicillin"},
                                                      {"formulary_code", "FRM-AMOX500"}}}}};
    for (auto& [k, v] : extra) b[k] = v;
    return b;
  }

  test::HttpResult issue(json::object b) {
    return server->post("/prescriptions", b, dentist.auth());
  }

  // Reads the row fresh on each call, so assertions see whatever the latest request wrote.
  db::Row patient_row() { return row("SELECT * FROM patients WHERE id = ?", {child}); }
};

TEST_F(PrescriptionApi, AMeasuredWeightUpdatesThePatientAndAnEstimatedOneNever) {
  // 18.26 is reported rounded to one decimal, 18.3. Because weight_was_estimated is true, the
  // reply echoes it but the patients row keeps its stored 20.0 and its old recording date.
  auto r = issue(body({{"weight_kg", 18.26}, {"weight_was_estimated", true}}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("patient").at("weight_kg"), 18.3);
  EXPECT_EQ(r.json().at("patient").at("weight_estimated"), true);
  EXPECT_EQ(patient_row().num("weight_kg"), 20.0);
  EXPECT_EQ(patient_row().str("weight_recorded_on"), "2026-01-01");

  // Without the estimate flag the same weight is written back to the patient, and
  // weight_recorded_on becomes the visit's day.
  r = issue(body({{"weight_kg", 18.26}}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("patient").at("weight_kg"), 18.3);
  EXPECT_EQ(r.json().at("patient").at("weight_estimated"), false);
  EXPECT_EQ(patient_row().num("weight_kg"), 18.3);
  EXPECT_EQ(patient_row().str("weight_recorded_on"), "2026-08-10");

  // No weight sent: the recorded one, not estimated.
  r = issue(body());
  // The 18.3 here is the value the second request stored.
  EXPECT_EQ(r.json().at("patient").at("weight_kg"), 18.3);
}

TEST_F(PrescriptionApi, TheIssuedDocumentIsASnapshot) {
  // The advised and agreed treatments differ, so treatment_declined is the advised text with its
  // padding trimmed.
  auto r = issue(body({{"treatment_advised", " Crown "}, {"treatment_agreed", "Filling"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto issued = r.json();
  const auto id = std::string(issued.at("id").as_string());
  // The prescriber block carries the qualification and registration number set in SetUp.
  EXPECT_EQ(issued.at("prescriber"), (json::object{{"id", dentist.user.id},
                                                   {"name", dentist.user.name},
                                                   {"qualification", "BDS, MDS"},
                                                   {"registration_no", "A-1234"}}));
  EXPECT_EQ(issued.at("patient").at("name"), "Rohan Mehta");
  EXPECT_EQ(issued.at("patient").at("age_years"), 6);
  EXPECT_EQ(issued.at("patient").at("sex"), "m");
  EXPECT_EQ(issued.at("allergies_at_issue"), "Penicillin");
  EXPECT_EQ(issued.at("treatment_declined"), "Crown");
  EXPECT_EQ(issued.at("issued_at"), "2026-08-10T11:00:00");  // the visit's time, not the writing's
  EXPECT_EQ(issued.at("items").at(0).at("drug_name"), "Paracetamol syrup");
  // The first item was sent with an empty route and comes back as oral.
  EXPECT_EQ(issued.at("items").at(0).at("route"), "oral");
  EXPECT_EQ(issued.at("items").at(1).at("drug_name"), "Chlorhexidine rinse");
  EXPECT_EQ(issued.at("items").at(2).at("drug_name"), "Amoxicillin");

  {
    // Rewrites the prescriber, the patient and every formulary row after issue; the fetch below
    // must still equal the issued JSON, which shows the prescription is not joined to live rows.
    db::Unit u(server->app().store(), db::Mode::Write);
    u.exec(
        "UPDATE users SET name = 'Someone Else', qualification = '', registration_no = '' "
        "WHERE id = ?",
        {dentist.user.id});
    u.exec("UPDATE patients SET name = 'Renamed', gender = 'f', medical_flags = '{}' WHERE id = ?",
           {child});
    u.exec("UPDATE formulary_items SET drug_name = 'Changed', strength = '1 g'");
    u.commit();
  }
  EXPECT_EQ(server->get("/prescriptions/" + id, dentist.auth()).json(), issued);

  // Agreed equal to advised once trimmed: nothing declined.
  r = issue(body({{"treatment_advised", "Crown"}, {"treatment_agreed", " Crown "}}));
  EXPECT_EQ(r.json().at("treatment_declined"), "");
}

// Each case takes a valid body and swaps in one bad reference. weight_kg 15 is added so that the
// closing check, where the patient still weighs 20.0, also proves a refused request did not write
// the weight.
TEST_F(PrescriptionApi, RefusalsWriteNothing) {
  const auto other = patient("Other Person");
  const auto others_visit = visit(other, "2026-08-10T12:00:00");
  struct Case {
    const char* what;
    json::object extra;
    int status;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"unknown patient", {{"patient_id", "PAT-NOPE00"}}, 404, "Patient not found"},
      {"unknown visit", {{"appointment_id", "APT-NOPE00"}}, 404, "Appointment not found"},
      {"another patient's visit",
       {{"appointment_id", others_visit}},
       400,
       "That appointment belongs to a different patient"},
      {"unknown consent", {{"consent_record_id", "CNS-NOPE00"}}, 404, "Consent record not found"},
      {"unknown warranty", {{"warranty_key", "forever"}}, 422, "Unknown warranty 'forever'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = body({{"weight_kg", 15}});
    for (const auto& [k, v] : c.extra) b[k] = v;
    const auto r = issue(b);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), c.detail);
  }
  // Item lists refused with 422: an empty list, a list of 21 items, and a single item whose name
  // is only spaces.
  for (const auto& items : {json::array{}, json::array(21, json::object{{"drug_name", "x"}}),
                            json::array{json::object{{"drug_name", "  "}}}}) {
    auto b = body();
    b["items"] = items;
    EXPECT_EQ(issue(b).status, 422);
  }
  // Zero rows after all eight refusals shows that each check fails before anything is stored.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM prescriptions"), 0);
  EXPECT_EQ(patient_row().num("weight_kg"), 20.0);
}

TEST_F(PrescriptionApi, VoidingDismissesItsReviewAndPrintsAreCounted) {
  // A separate pending recall is made first, so the void step can show that only the
  // prescription's own review is dismissed.
  const auto other_recall = server->post(
      "/recalls", json::object{{"patient_id", child}, {"due_on", "2026-09-01"}}, dentist.auth());
  ASSERT_EQ(other_recall.status, 201) << other_recall.body;
  // follow_up_on creates a medicine_review recall linked by source_prescription_id, and also moves
  // the patient's recall_due_on to that day.
  auto r = issue(body({{"follow_up_on", "2026-08-17"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto id = std::string(r.json().at("id").as_string());
  const auto review = row("SELECT * FROM recalls WHERE source_prescription_id = ?", {id});
  EXPECT_EQ(review.str("kind"), "medicine_review");
  EXPECT_EQ(review.str("due_on"), "2026-08-17");
  EXPECT_EQ(review.str("status"), "pending");
  EXPECT_EQ(patient_row().str("recall_due_on"), "2026-08-17");

  // Three prints are made. The clock moves five minutes before the second, and the login token is
  // made again after the move. first_printed_at keeps the first print's time while last_printed_at
  // takes the later one, and the third print does not move it again.
  for (int i = 0; i < 3; ++i) {
    if (i == 1) at(core::utcnow() + std::chrono::minutes(5));
    if (i == 1) dentist.token = auth::make_token(dentist.user.id);
    r = server->post("/prescriptions/" + id + "/printed", json::object{}, dentist.auth());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(r.json().at("printed_count"), 3);
  const auto printed = row("SELECT * FROM prescriptions WHERE id = ?", {id});
  EXPECT_EQ(printed.opt_str("first_printed_at"), "2026-08-10T06:30:00");
  EXPECT_EQ(printed.opt_str("last_printed_at"), "2026-08-10T06:35:00");

  // The reason is trimmed before storing. It is also copied, after a fixed prefix, into the
  // dismissed review's reason.
  r = server->post("/prescriptions/" + id + "/void", json::object{{"reason", " Wrong drug "}},
                   dentist.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("status"), "voided");
  EXPECT_EQ(r.json().at("void_reason"), "Wrong drug");
  const auto dismissed = row("SELECT * FROM recalls WHERE id = ?", {review.str("id")});
  EXPECT_EQ(dismissed.str("status"), "dismissed");
  EXPECT_EQ(dismissed.str("dismissed_reason"), "Prescription voided: Wrong drug");
  EXPECT_EQ(row("SELECT status FROM recalls WHERE id = ?",
                {std::string(other_recall.json().at("id").as_string())})
                .str("status"),
            "pending");

  // A second void is refused with 409.
  r = server->post("/prescriptions/" + id + "/void", json::object{{"reason", "Again"}},
                   dentist.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "Already voided");
  // Still there, struck through, and listed.
  const auto listed = server->get("/prescriptions?patient_id=" + child, dentist.auth()).json();
  EXPECT_EQ(listed.at("items").at(0).at("status"), "voided");
}

TEST_F(PrescriptionApi, AnnexesAreResolvedAtIssueAndNeverChangeAfter) {
  // The desk login asks for a consent; the reply gives the record id and a sign URL whose token
  // follows ?t=.
  const auto requested = server->post(
      "/consents/request", json::object{{"patient_id", child}, {"form_slug", "rct"}}, desk.auth());
  ASSERT_EQ(requested.status, 201) << requested.body;
  const auto consent_id = std::string(requested.json().at("id").as_string());
  const auto sign_url = std::string(requested.json().at("sign_url").as_string());

  // lang is sent upper-case and comes back lower-case, as checked below. The advised and agreed
  // treatments differ, which adds a refusal annex.
  auto r = issue(body({{"lang", "HI"},
                       {"aftercare_slug", "wisdom-tooth-removal"},
                       {"warranty_key", "zirconia"},
                       {"warranty_years", 5},
                       {"consent_record_id", consent_id},
                       {"treatment_advised", "Root canal on 36"},
                       {"treatment_agreed", "Extraction of 36"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto issued = r.json();
  const auto id = std::string(issued.at("id").as_string());
  const auto& annexes = issued.at("annexes").as_array();
  // Index 1 is the warranty, 2 is the refusal and 3 is the consent wording. The warranty summary
  // has the chosen years appended after a blank line.
  ASSERT_EQ(annexes.size(), 4u);
  EXPECT_EQ(annexes.at(0).at("title"), "अक्ल दाढ़ निकलवाने के बाद");
  EXPECT_EQ(annexes.at(1).at("kind"), "warranty");
  EXPECT_EQ(annexes.at(1).at("title"), "ज़िरकोनिया क्राउन / ब्रिज — वारंटी की शर्तें");
  const std::string summary(annexes.at(1).at("summary").as_string());
  EXPECT_NE(summary.find("\n\nCovered against manufacturing defect for 5 years"),
            std::string::npos);
  EXPECT_EQ(annexes.at(1).at("sections").at(0).at("heading"), "What this covers");
  EXPECT_EQ(annexes.at(2).at("kind"), "refusal");
  // The consent was still unsigned at issue, so its annex is marked as a copy of the wording.
  EXPECT_EQ(annexes.at(3).at("summary"),
            "NOT YET AGREED — this is a copy of the wording, not a signed consent.");
  const auto wording = annexes.at(3).at("sections").at(0).at("text");

  // Signing afterwards, a new form version and edited wording change nothing printed.
  const auto token = sign_url.substr(sign_url.find("?t=") + 3);
  const auto signed_r = server->post("/public/consent/" + token,
                                     json::object{{"agreed", true}, {"typed_name", "Mother"}},
                                     {{"Content-Type", "application/json"}});
  ASSERT_EQ(signed_r.status, 200) << signed_r.body;
  {
    // Rewrites every consent record and form after issue; neither the fetched prescription nor its
    // stored annexes column may change.
    db::Unit u(server->app().store(), db::Mode::Write);
    u.exec("UPDATE consent_records SET body_snapshot = 'Rewritten', title_snapshot = 'New'");
    u.exec("UPDATE consent_forms SET version = version + 1, body_en = 'Changed'");
    u.commit();
  }
  EXPECT_EQ(server->get("/prescriptions/" + id, dentist.auth()).json(), issued);
  EXPECT_EQ(json::parse(row("SELECT annexes FROM prescriptions WHERE id = ?", {id}).str("annexes")),
            issued.at("annexes"));
  EXPECT_EQ(issued.at("annexes").at(3).at("sections").at(0).at("text"), wording);
  EXPECT_EQ(issued.at("lang"), "hi");

  // No sheet, an agreed treatment equal to the advice: nothing attached.
  r = issue(body({{"aftercare_slug", "consultation"},
                  {"treatment_advised", "Crown"},
                  {"treatment_agreed", " Crown "}}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("annexes"), json::array{});
}

TEST_F(PrescriptionApi, TheComposerListsWhatAPrescriptionMayCarry) {
  // The desk login reads the same catalogue and is refused with 403, because only a login
  // permitted to prescribe may see it.
  auto r = server->get("/prescription-annexes", dentist.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("aftercare").as_array().size(), 10u);
  EXPECT_EQ(r.json().at("warranty").at(0).at("key"), "filling");
  EXPECT_EQ(r.json().at("zirconia_tiers").at(1).at("years"), 10);
  r = server->get("/prescription-annexes", desk.auth());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json().at("detail"), "Not permitted to prescribe");
}

}  // namespace
}  // namespace vc::clinical
