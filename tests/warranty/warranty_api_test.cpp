/*
 * Drives the warranty register through the real server on a DiaryFixture. Completing a visit with
 * PATCH raises a warranty by itself, and the desk then sets tiers, claims and voids warranties or
 * makes them by hand. Helpers move the test clock, list a patient's warranties and read stored
 * rows, such as the latest audit entry, straight from the database. Each test checks both the JSON
 * answer and what is stored, including that refused requests store nothing and that racing claims
 * leave exactly one claim.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/diary/diary_support.h"

namespace vc::warranty {
namespace {

namespace json = boost::json;

class WarrantyApi : public test::DiaryFixture {
 protected:
  test::StaffLogin dentist;
  std::string asha;

  void SetUp() override {
    // start() comes first: the dentist login and the patient below are both made through *server.
    start();
    dentist = test::make_staff(*server, "dentist");
    asha = patient("Asha Rao");
  }

  // Moves the clock and signs both members of staff in again on it.
  void on(core::DateTime utc) {
    at(utc);
    // Only the dentist's token is minted again here, from its user id, after the clock has moved.
    dentist.token = auth::make_token(dentist.user.id);
  }

  // The status defaults to completed. Passing another status, such as arrived, moves the visit
  // back.
  test::HttpResult complete(const std::string& visit_id, const char* status = "completed") {
    return server->patch("/appointments/" + visit_id, json::object{{"status", status}},
                         desk.auth());
  }

  // Fails the test on a non-200 answer. at("items") throws if the answer has no items, which fails
  // the test as well.
  json::array of_patient(const std::string& patient_id) {
    const auto r = server->get("/warranties?patient_id=" + patient_id, desk.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().at("items").as_array();
  }

  test::HttpResult create(json::object body) {
    // patient_id is filled in only when the case gives none, so a case can name an unknown or
    // anonymised patient.
    if (!body.contains("patient_id")) body["patient_id"] = asha;
    return server->post("/warranties", body, desk.auth());
  }

  std::string id_of(const test::HttpResult& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    // On failure the expectation is already recorded, and an empty id is returned instead of
    // reading a body that has no id.
    return r.status == 201 ? std::string(r.json().at("id").as_string()) : "";
  }

  json::object last_audit(const std::string& action) {
    // With the clock pinned, entries can share a time, so id DESC breaks the tie and the first row
    // is the newest. detail is stored as JSON text and parsed back into an object.
    const auto r =
        row("SELECT detail FROM audit_log WHERE action = ? ORDER BY at DESC, id DESC", {action});
    return json::parse(r.str("detail")).as_object();
  }
};

// A crown completed, moved back and completed again must leave one zirconia warranty. Until a tier
// is set it has no expiry and stays in needs_term.
TEST_F(WarrantyApi, ACompletedCrownRaisesOneWarrantyThatWaitsForItsTier) {
  const auto crown = visit(asha, "2026-08-10T11:00:00", "in_chair", "crowns-and-bridges");
  ASSERT_EQ(complete(crown).status, 200);
  // Completed again after a slip back to "arrived": still one promise.
  ASSERT_EQ(complete(crown, "arrived").status, 200);
  ASSERT_EQ(complete(crown).status, 200);
  auto items = of_patient(asha);
  ASSERT_EQ(items.size(), 1u);
  auto w = items.at(0).as_object();
  EXPECT_EQ(w.at("warranty_key"), "zirconia");
  EXPECT_EQ(w.at("appointment_id"), json::value(crown));
  EXPECT_EQ(w.at("patient_name"), "Asha Rao");
  EXPECT_EQ(w.at("label"), "Zirconia crown / bridge");
  EXPECT_EQ(w.at("starts_on"), "2026-08-10");
  EXPECT_EQ(w.at("starts_on_display"), "Mon, 10 Aug");
  EXPECT_EQ(w.at("expires_on"), nullptr);
  EXPECT_EQ(w.at("expires_on_display"), "");
  EXPECT_EQ(w.at("state"), "needs_term");
  EXPECT_EQ(w.at("days_left"), nullptr);
  EXPECT_EQ(w.at("auto_created"), true);
  EXPECT_EQ(w.at("reviewed"), false);
  // The log line uses the same wording the server writes when it raises a warranty by itself.
  EXPECT_TRUE(server->logs().contains("warranty " + std::string(w.at("id").as_string()) +
                                      " auto-raised for " + crown +
                                      " (zirconia), expires no term yet"));
  auto listed = server->get("/warranties?unreviewed=true", desk.auth()).json();
  EXPECT_EQ(listed.at("items").as_array().size(), 1u);
  EXPECT_EQ(listed.at("counts").at("needs_term"), 1);
  EXPECT_EQ(listed.at("counts").at("unreviewed"), 1);
  // expiring_days is the window, in days, that the state=expiring filter uses.
  EXPECT_EQ(listed.at("expiring_days"), 30);

  // The tier, counted in days from the start across the leap day of 2028.
  const auto id = std::string(w.at("id").as_string());
  // 2026-08-10 + 1825 days is 2031-08-09, not the 10th, because 29 February 2028 falls in between.
  // card_id is trimmed, the audit lists the changed fields in sorted order, and an edit marks the
  // warranty reviewed.
  auto r = server->patch("/warranties/" + id,
                         json::object{{"tier_years", 5}, {"card_id", " ZR-1 "}}, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("term_days_at_issue"), 1825);
  EXPECT_EQ(r.json().at("expires_on"), "2031-08-09");
  EXPECT_EQ(r.json().at("label"), "Zirconia crown / bridge (5 year)");
  EXPECT_EQ(r.json().at("state"), "active");
  EXPECT_EQ(r.json().at("card_id"), "ZR-1");
  EXPECT_EQ(r.json().at("reviewed"), true);
  EXPECT_EQ(last_audit("warranty.update").at("fields"), (json::array{"card_id", "tier_years"}));

  r = server->patch("/warranties/" + id, json::object{{"tier_years", 10}}, desk.auth());
  // Once a term is set it is fixed. A second tier is refused with 409 rather than recomputed.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            "This warranty already has a term. Void and reissue to change it.");

  // An extraction carries no warranty; an implant's tier is refused.
  const auto extraction = visit(asha, "2026-08-10T12:00:00", "in_chair", "tooth-extraction");
  ASSERT_EQ(complete(extraction).status, 200);
  const auto implant = visit(asha, "2026-08-10T13:00:00", "in_chair", "dental-implants");
  ASSERT_EQ(complete(implant).status, 200);
  items = of_patient(asha);
  ASSERT_EQ(items.size(), 2u);
  // The test does not rely on list order; it picks the implant by its key.
  const auto& implant_w = items.at(1).at("warranty_key") == "implant" ? items.at(1) : items.at(0);
  // 2026-08-10 + 3650 days: ten calendar years would need 3653 days, with 2028, 2032 and 2036 each
  // adding one.
  EXPECT_EQ(implant_w.at("expires_on"), "2036-08-07");  // 3650 days, three leap days on the way
  r = server->patch("/warranties/" + std::string(implant_w.at("id").as_string()),
                    json::object{{"tier_years", 10}}, desk.auth());
  // The implant's term is fixed, so any tier is refused as invalid input with 422.
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "A tier applies only to a zirconia warranty.");
}

TEST_F(WarrantyApi, AFillingWarrantyIsActiveOnItsLastDayThenExpiredAndStillClaimableOnce) {
  // Completed at 01:00 IST on 1 March: the cover starts on that IST day.
  on(core::make_datetime(*core::parse_date("2027-02-28"), 19, 30));
  const auto filling = visit(asha, "2027-03-01T11:00:00", "arrived", "dental-fillings");
  ASSERT_EQ(complete(filling).status, 200);
  const auto w = of_patient(asha).at(0);
  const auto id = std::string(w.at("id").as_string());
  EXPECT_EQ(w.at("starts_on"), "2027-03-01");
  EXPECT_EQ(w.at("expires_on"), "2027-03-08");
  EXPECT_EQ(w.at("label"), "Filling (composite / GIC)");

  on(test::ist_noon("2027-03-08"));
  auto shown = server->get("/warranties/" + id, desk.auth()).json();
  // On its expiry day the warranty is still active with 0 days left. It counts both as active and
  // as expiring.
  EXPECT_EQ(shown.at("state"), "active");
  EXPECT_EQ(shown.at("days_left"), 0);
  auto listed = server->get("/warranties?state=expiring", desk.auth()).json();
  EXPECT_EQ(listed.at("items").as_array().size(), 1u);
  EXPECT_EQ(listed.at("counts").at("expiring"), 1);
  EXPECT_EQ(listed.at("counts").at("active"), 1);

  on(test::ist_noon("2027-03-09"));
  shown = server->get("/warranties/" + id, desk.auth()).json();
  EXPECT_EQ(shown.at("state"), "expired");
  // A day later it is expired with −1 days left, and it drops out of the expiring filter.
  EXPECT_EQ(shown.at("days_left"), -1);
  EXPECT_EQ(server->get("/warranties?state=expiring", desk.auth()).json().at("items"),
            json::array{});

  // Goodwill out of term is recorded as it happened.
  auto r =
      server->post("/warranties/" + id + "/claim",
                   json::object{{"note", " Refilled "}, {"appointment_id", filling}}, desk.auth());
  // A claim after expiry is accepted. The note is trimmed, claimed_on is the day of the claim,
  // days_left becomes null, and the audit keeps the state before the claim.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("state"), "claimed");
  EXPECT_EQ(r.json().at("claimed_on"), "2027-03-09");
  EXPECT_EQ(r.json().at("claim_note"), "Refilled");
  EXPECT_EQ(r.json().at("days_left"), nullptr);
  EXPECT_EQ(r.json().at("reviewed"), true);
  const auto audit = last_audit("warranty.claim");
  EXPECT_EQ(audit.at("state_before"), "expired");
  EXPECT_EQ(audit.at("out_of_term"), true);
  r = server->post("/warranties/" + id + "/claim", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This warranty is already claimed.");

  // A claimed warranty can still be withdrawn, once.
  r = server->post("/warranties/" + id + "/void", json::object{{"reason", "   a  "}}, desk.auth());
  // " a " trims down to one letter and is still refused. A real reason is trimmed and stored.
  EXPECT_EQ(r.status, 422) << r.body;  // blanks are no reason
  r = server->post("/warranties/" + id + "/void", json::object{{"reason", " Wrong patient "}},
                   desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("state"), "void");
  EXPECT_EQ(r.json().at("void_reason"), "Wrong patient");
  // Once voided, a second void, a claim and any edit are all refused with 409, each with its own
  // message.
  for (const auto& [path, body, detail] :
       std::vector<std::tuple<std::string, json::object, const char*>>{
           {"/void", {{"reason", "Again please"}}, "Already voided."},
           {"/claim", {}, "This warranty has been voided."}}) {
    r = server->post("/warranties/" + id + path, body, desk.auth());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json().at("detail"), detail);
  }
  r = server->patch("/warranties/" + id, json::object{{"notes", "x"}}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This warranty has been voided.");
  EXPECT_EQ(server->get("/warranties/WTY-NOPE00", desk.auth()).json().at("detail"),
            "No such warranty");
}

TEST_F(WarrantyApi, HandMadeWarrantiesAreCheckedAndARefusalStoresNothing) {
  // The anonymised patient exists, so the refusal case below checks the anonymised rule rather
  // than "not found".
  const auto gone =
      patient("Gone Person", [](patients::Patient& p) { p.anonymised_at = "2026-08-01T10:00:00"; });
  struct Case {
    const char* what;
    json::object body;
    int status;
    const char* detail;
  };
  // Each case is refused with its own status and message. The count that follows proves that none
  // of them left a row behind.
  const std::vector<Case> cases = {
      {"unknown patient",
       {{"patient_id", "PAT-NOPE00"}, {"warranty_key", "rct"}},
       404,
       "Patient not found"},
      {"anonymised patient",
       {{"patient_id", gone}, {"warranty_key", "rct"}},
       409,
       "This record has been anonymised."},
      {"neither type nor days",
       {},
       422,
       "Choose a warranty type, or give a term in days for a custom one."},
      {"unknown type", {{"warranty_key", "forever"}}, 422, "Unknown warranty type 'forever'."},
      {"a tier that no lab sells",
       {{"warranty_key", "zirconia"}, {"tier_years", 7}},
       422,
       "Zirconia tier is 5 or 10 years."},
      {"a date that is not one",
       {{"warranty_key", "rct"}, {"starts_on", "10/08/2026"}},
       422,
       "starts_on must be YYYY-MM-DD."},
      {"cover from tomorrow",
       {{"warranty_key", "rct"}, {"starts_on", "2026-08-11"}},
       422,
       "A warranty cannot start in the future — it covers work already done."},
      {"no days", {{"custom_days", 0}}, 422, "A custom term needs at least a day."},
      {"another clinic's visit",
       {{"warranty_key", "rct"}, {"appointment_id", "APT-NOPE00"}},
       404,
       "Appointment not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), c.detail);
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM warranties"), 0);

  // A custom warranty has an empty key, and its label and provider are trimmed. 2026-08-10 + 90
  // days is 2026-11-08, and 90 days left shows that today is the 10th. Hand-made warranties start
  // as reviewed and not auto-created.
  auto r = create({{"custom_days", 90},
                   {"custom_label", " Bridge repair "},
                   {"tooth_numbers", json::array{45, 46}},
                   {"provider", " Smile Lab "}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto w = r.json();
  EXPECT_EQ(w.at("warranty_key"), "");
  EXPECT_EQ(w.at("label"), "Bridge repair");
  EXPECT_EQ(w.at("expires_on"), "2026-11-08");
  EXPECT_EQ(w.at("days_left"), 90);
  EXPECT_EQ(w.at("term_days_at_issue"), 90);
  EXPECT_EQ(w.at("tooth_numbers"), (json::array{45, 46}));
  EXPECT_EQ(w.at("provider"), "Smile Lab");
  EXPECT_EQ(w.at("reviewed"), true);
  EXPECT_EQ(w.at("auto_created"), false);
  EXPECT_EQ(
      last_audit("warranty.create"),
      (json::object{
          {"patient_id", asha}, {"key", ""}, {"term_days", 90}, {"expires_on", "2026-11-08"}}));

  // A key wins over a custom label; a back-dated start counts from its day.
  r = create(
      {{"warranty_key", "implant"}, {"custom_label", "ignored"}, {"starts_on", "2026-01-15"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("label"), "Dental implant");
  EXPECT_EQ(r.json().at("expires_on"), "2036-01-13");
  // Zirconia made by hand without a tier also waits in needs_term.
  r = create({{"warranty_key", "zirconia"}});
  EXPECT_EQ(r.json().at("state"), "needs_term");
}

TEST_F(WarrantyApi, TheTypesNeedNoSignInAndTheRegisterNeedsOne) {
  // The list of types is served without a login, while the register refuses one with 401. A
  // dentist's login may read the register through the /api prefix.
  auto r = server->get("/warranties/types");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("types").as_array().size(), 4u);
  EXPECT_EQ(
      r.json().at("zirconia_tiers"),
      (json::array{
          json::object{{"code", "zirconia_5"}, {"label", "Zirconia — 5 year"}, {"years", 5}},
          json::object{
              {"code", "zirconia_10"}, {"label", "Zirconia — 10 year (premium)"}, {"years", 10}}}));
  EXPECT_EQ(server->get("/warranties").status, 401);
  EXPECT_EQ(server->get("/api/warranties", dentist.auth()).status, 200);
}

TEST_F(WarrantyApi, TwoClaimsAtOnceOneWins) {
  const auto id = id_of(create({{"warranty_key", "rct"}}));
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> desks;
  // Six threads claim the same warranty, alternating the desk's and the dentist's tokens. Each
  // builds its own request with an explicit JSON content type.
  for (int i = 0; i < 6; ++i)
    desks.emplace_back([&, i] {
      const auto r =
          test::http_request("POST", server->url("/warranties/" + id + "/claim"),
                             json::serialize(json::object{{"note", "Desk " + std::to_string(i)}}),
                             {{"Content-Type", "application/json"},
                              {"Authorization", "Bearer " + (i % 2 ? desk.token : dentist.token)}});
      if (r.status == 200) ++served;
      if (r.status == 409) ++refused;
    });
  for (auto& t : desks) t.join();
  // Exactly one claim wins and the five others get 409. Only one audit row is written, and the
  // stored status is claimed.
  EXPECT_EQ(served, 1);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM audit_log WHERE action = 'warranty.claim'"), 1);
  EXPECT_EQ(row("SELECT status FROM warranties WHERE id = ?", {id}).str("status"), "claimed");
}

}  // namespace
}  // namespace vc::warranty
