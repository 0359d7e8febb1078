/*
 * Runs the exam HTTP API against the diary test server: findings, procedure records, voiding, the
 * patient's exam view, habits, exam settings and the consultant message. The ExamApi fixture signs
 * in a dentist and an owner and creates one patient before each test. Its helpers post findings
 * and procedures for that patient as the dentist. next_day moves the clock so earlier entries
 * count as an earlier visit, which changes what may be edited and whether a void needs a reason.
 * Row counts read from the database confirm that refused requests store nothing.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/diary/diary_support.h"

namespace vc::clinical {
namespace {

namespace json = boost::json;

class ExamApi : public test::DiaryFixture {
 protected:
  // The dentist makes every clinical request. The owner is used for exam settings, which the
  // dentist is refused with 403.
  test::StaffLogin dentist, owner;
  // Id of the patient that finding and procedure post for.
  std::string asha;

  void SetUp() override {
    start();
    dentist = test::make_staff(*server, "dentist");
    owner = test::make_staff(*server, "owner");
    asha = patient("Asha Rao");
  }

  // Sets the clock, then issues new tokens for both staff, so requests after a clock move carry
  // tokens made at the new time.
  void sign_in_again() {
    at(core::utcnow());
    dentist.token = auth::make_token(dentist.user.id);
    owner.token = auth::make_token(owner.user.id);
  }

  // Moves the clock one day on, as the next visit would be.
  void next_day() {
    // Each call adds one day to whatever core::utcnow() reports, so two calls move two days.
    at(core::utcnow() + std::chrono::days(1));
    sign_in_again();
  }

  // The body is taken by value, so setting patient_id does not change the caller's case; any
  // patient_id already in the body is overwritten.
  test::HttpResult finding(json::object body) {
    body["patient_id"] = asha;
    return server->post("/findings", body, dentist.auth());
  }

  test::HttpResult procedure(const std::string& form, json::object data) {
    return server->post("/procedures",
                        json::object{{"patient_id", asha}, {"form", form}, {"data", data}},
                        dentist.auth());
  }

  // On a status other than 201 it records a failure and returns an empty id, so the test keeps
  // running with an id the server will not find.
  std::string id_of(const test::HttpResult& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::string(r.json().at("id").as_string()) : "";
  }

  // Falls back to the raw body when detail is not a string, so a mismatch shows the whole reply.
  std::string detail(const test::HttpResult& r) {
    const auto v = r.json();
    return v.at("detail").is_string() ? std::string(v.at("detail").as_string()) : r.body;
  }
};

struct FindingCase {
  const char* what;
  json::object body;
  int status;
  const char* refusal;  // the detail of a refusal
  // Only the keys listed here are compared against the answer; other fields of the stored finding
  // are not checked.
  json::object stored;  // fields of the finding answered
};

// Covers defaults: a site taken from the teeth, a plan taken from the condition, and "Oral mucosa"
// for a soft-tissue finding with no site. A general finding drops any teeth it is given. An
// appointment that belongs to another patient is answered 404 "Appointment not found". The final
// counts require exactly one finding row and one finding.created audit row per accepted case, so a
// refusal writes neither.
TEST_F(ExamApi, FindingsAreCheckedAndDefaultedAndARefusalStoresNothing) {
  const auto other = patient("Other Person");
  const auto others_visit = visit(other, "2026-08-10T12:00:00");
  const std::vector<FindingCase> cases = {
      {"teeth read once, site from teeth, caries is treated",
       {{"kind", "tooth"}, {"teeth", "46 46"}, {"condition", "Caries"}},
       201,
       "",
       {{"teeth", json::array{46}}, {"site", "46"}, {"plan", "treat"}, {"text", "Caries"}}},
      {"a crown is watched",
       {{"kind", "tooth"}, {"teeth", json::array{11}}, {"condition", "Crown"}},
       201,
       "",
       {{"plan", "watch"}}},
      {"soft tissue without a site",
       {{"kind", "soft"}, {"condition", "Ulcer"}},
       201,
       "",
       {{"site", "Oral mucosa"}, {"text", "Ulcer"}, {"plan", "watch"}}},
      {"a general finding keeps no teeth",
       {{"kind", "gen"}, {"teeth", json::array{11}}, {"text", "Halitosis"}},
       201,
       "",
       {{"teeth", json::array{}}, {"site", "General"}}},
      {"unknown kind",
       {{"kind", "bone"}, {"text", "x"}},
       422,
       "kind must be one of tooth, soft, occ, gen",
       {}},
      {"tooth finding without teeth",
       {{"kind", "tooth"}, {"condition", "Caries"}},
       422,
       "A tooth finding needs at least one tooth.",
       {}},
      {"not a soft-tissue site",
       {{"kind", "soft"}, {"site", "Elbow"}, {"text", "Lump"}},
       422,
       "'Elbow' is not a soft-tissue site.",
       {}},
      {"nothing said",
       {{"kind", "gen"}, {"text", "  "}, {"condition", " "}},
       422,
       "Say what was found.",
       {}},
      {"unknown plan",
       {{"kind", "gen"}, {"text", "x"}, {"plan", "later"}},
       422,
       "plan must be treat, watch or done",
       {}},
      {"too much detail",
       {{"kind", "gen"}, {"text", "x"}, {"detail", json::object{{"note", std::string(2100, 'a')}}}},
       422,
       "Too much detail on one finding.",
       {}},
      {"another patient's visit",
       {{"kind", "gen"}, {"text", "x"}, {"appointment_id", others_visit}},
       404,
       "Appointment not found",
       {}},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = finding(c.body);
    // ASSERT stops at a wrong status, because the checks that follow assume the shape of that
    // reply.
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 201) {
      EXPECT_EQ(detail(r), c.refusal);
      continue;
    }
    ++made;
    for (const auto& [key, value] : c.stored) EXPECT_EQ(r.json().at(key), value) << key;
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM exam_findings"), made);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM audit_log WHERE action = 'finding.created'"), made);
}

struct ProcedureCase {
  const char* what;
  std::string form;
  json::object data;
  const char* refusal;
};

// Every refused form is answered 422 with its message, and the row count afterwards proves none
// was stored. The endo and surgery refusals use the same "label: not one of the choices" wording
// as the generic forms.
TEST_F(ExamApi, ProcedureFormsAreCleanedThroughTheCatalogue) {
  const std::vector<ProcedureCase> refused = {
      {"unknown form", "xray", {}, "Unknown form 'xray'."},
      {"endo on two teeth",
       "endo",
       {{"tooth", "36 37"}, {"stage", "Obturation"}},
       "Endodontic record: one tooth, please"},
      {"endo without a stage", "endo", {{"tooth", "36"}}, "Stage: '' is not one of the choices"},
      {"working length out of range",
       "endo",
       {{"tooth", "36"},
        {"stage", "Cleaning and shaping"},
        {"canals", json::array{json::object{{"name", "MB"}, {"wl", 50}}}}},
       "Working length: 50 is out of range"},
      {"surgery without a tooth", "surg", {{"sutures", "No"}}, "Surgical record: which tooth?"},
      {"sutures without their kind",
       "surg",
       {{"tooth", "38"}, {"sutures", "Yes"}, {"type", "Surgical extraction"}},
       "Suture type: '' is not one of the choices"},
      {"a generic form without its tooth", "rest", {{"material", "GIC"}}, "Which tooth?"},
      {"unknown probing site",
       "perio",
       {{"pd", json::object{{"19-o-0", 3}}}},
       "Probing site '19-o-0' is not recognised"},
      {"too large", "ortho", {{"notes", std::string(20001, 'a')}}, "This record is too large."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto r = procedure(c.form, c.data);
    ASSERT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(detail(r), c.refusal);
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM exam_procedures"), 0);

  // 8 probed sites, one bleeding, plus a bleeding site that was not probed.
  json::object pd, bop{{"16-o-0", true}, {"17-o-0", true}};
  // Three sites on each of two sides of 16, all at 3 mm: six probed sites.
  for (const char* side : {"o", "i"})
    for (int site = 0; site < 3; ++site) pd[fmt::format("16-{}-{}", side, site)] = 3;
  pd["15-o-0"] = 6;
  // An empty depth counts as not probed. That leaves 8 sites: 6 and 4 mm are at 4 or more (ge4 2),
  // and only 6 mm is at 6 or more (ge6 1). One bleeding site of 8 is 12.5%, and the answer gives
  // 12.
  pd["15-o-1"] = "";
  pd["15-o-2"] = 4;
  const auto r =
      procedure("perio", {{"pd", pd}, {"bop", bop}, {"mobility", json::object{{"16", 1}}}});
  ASSERT_EQ(r.status, 201) << r.body;
  const auto data = r.json().at("data").as_object();
  EXPECT_EQ(data.at("stats"),
            (json::object{{"sites", 8}, {"ge4", 2}, {"ge6", 1}, {"bop_pct", 12}}));
  EXPECT_EQ(data.at("arch"), "full");
  // Only teeth with a probed depth are listed, in ascending order; 17, which only bleeds, is
  // absent.
  EXPECT_EQ(r.json().at("teeth"), (json::array{15, 16}));
  EXPECT_EQ(r.json().at("form_name"), "Periodontal");

  // suture_count sent as the string "2" is stored as the number 2, and removal_day, not sent,
  // comes back as 7.
  const auto surg = procedure("surg", {{"tooth", "38"},
                                       {"sutures", "Yes"},
                                       {"type", "Surgical extraction"},
                                       {"suture_kind", "Non-absorbable"},
                                       {"suture_material", "Silk 3-0"},
                                       {"suture_count", "2"}});
  ASSERT_EQ(surg.status, 201) << surg.body;
  EXPECT_EQ(surg.json().at("data").at("removal_day"), 7);
  EXPECT_EQ(surg.json().at("data").at("suture_count"), 2);
}

// A complication record copies the protocol's steps when it is made, and drops any done entry that
// is not one of those steps. The owner's later change trims each step and drops empty ones, yet
// the stored record still shows the earlier steps.
TEST_F(ExamApi, AComplicationRecordKeepsTheProtocolAsItStoodWhenRecorded) {
  const auto r = procedure("surg_complication", {{"tooth", "38"},
                                                 {"complication", "Dry socket"},
                                                 {"day", 3},
                                                 {"done", json::array{"not a step"}}});
  ASSERT_EQ(r.status, 201) << r.body;
  const auto steps = r.json().at("data").at("steps");
  ASSERT_FALSE(steps.as_array().empty());
  EXPECT_EQ(r.json().at("data").at("done"), json::array{});
  EXPECT_EQ(r.json().at("form_name"), "Complication");

  auto put = server->request(
      "PUT", "/exam/settings",
      json::serialize(
          json::object{{"protocols", json::object{{"Dry socket", json::array{" Rinse ", ""}}}}}),
      owner.auth());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json().at("protocols"), (json::object{{"Dry socket", json::array{"Rinse"}}}));
  EXPECT_EQ(put.json().at("is_default_protocols"), false);

  const auto exam = server->get("/patients/" + asha + "/exam", dentist.auth());
  ASSERT_EQ(exam.status, 200) << exam.body;
  EXPECT_EQ(exam.json().at("procedures").at(0).at("data").at("steps"), steps);

  // An empty object brings the defaults back.
  put = server->request("PUT", "/exam/settings",
                        json::serialize(json::object{{"protocols", json::object{}}}), owner.auth());
  EXPECT_EQ(put.json().at("is_default_protocols"), true);
}

// A finding from the same day can be voided without a reason and re-worded, with its text trimmed.
// Blank text is refused. After the day moves, an earlier finding cannot be re-worded. Voiding an
// earlier finding or record needs a reason, and " x " is refused. The void reason is stored
// trimmed.
TEST_F(ExamApi, VoidingStrikesThroughAndAnEarlierVisitNeedsAReason) {
  const auto today_finding = id_of(finding({{"kind", "gen"}, {"text", "Halitosis"}}));
  auto r = server->post("/findings/" + today_finding + "/void", json::object{}, dentist.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("status"), "voided");

  const auto reworded = id_of(finding({{"kind", "gen"}, {"text", "Bad breath"}}));
  r = server->patch("/findings/" + reworded, json::object{{"text", "  "}}, dentist.auth());
  EXPECT_EQ(detail(r), "A finding needs words.");
  r = server->patch("/findings/" + reworded,
                    json::object{{"text", " Halitosis "}, {"plan", "treat"}}, dentist.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("text"), "Halitosis");
  EXPECT_EQ(r.json().at("plan"), "treat");

  const auto old_finding =
      id_of(finding({{"kind", "tooth"}, {"teeth", "21"}, {"condition", "Caries"}}));
  const auto old_record = id_of(procedure("rest", {{"tooth", "21"}}));
  next_day();

  r = server->patch("/findings/" + old_finding, json::object{{"text", "Deep caries"}},
                    dentist.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "Only today's findings can be re-worded. Void it and add a new one.");
  r = server->post("/findings/" + old_finding + "/void", json::object{{"reason", " x "}},
                   dentist.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(detail(r), "Say why an earlier visit's finding is being voided.");
  r = server->post("/procedures/" + old_record + "/void", json::object{}, dentist.auth());
  EXPECT_EQ(detail(r), "Say why an earlier visit's record is being voided.");

  r = server->post("/findings/" + old_finding + "/void", json::object{{"reason", " Wrong tooth "}},
                   dentist.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("void_reason"), "Wrong tooth");
  r = server->post("/procedures/" + old_record + "/void", json::object{{"reason", "Entered twice"}},
                   dentist.auth());
  ASSERT_EQ(r.status, 200) << r.body;

  // Both stay on the record, struck through; a voided finding takes no change.
  r = server->patch("/findings/" + old_finding, json::object{{"plan", "done"}}, dentist.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "This finding was voided.");
  const auto exam = server->get("/patients/" + asha + "/exam", dentist.auth()).json();
  EXPECT_EQ(exam.at("procedures").at(0).at("status"), "voided");
  EXPECT_EQ(exam.at("procedures").at(0).at("void_reason"), "Entered twice");
  // Only the re-worded finding is carried on; the voided ones are not.
  ASSERT_EQ(exam.at("findings_carried").as_array().size(), 1u);
  EXPECT_EQ(exam.at("findings_carried").at(0).at("id"), json::value(reworded));
  // The chart is empty: the only tooth finding was voided, and the carried finding is general.
  EXPECT_EQ(exam.at("chart"), json::object{});
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM exam_findings WHERE status = 'voided'"), 2);
}

// After the day moves, the earlier visit is no longer current, so visit is null and nothing counts
// as today's. The caries finding is carried and shows on the chart under the tooth's string key.
// The unfinished root canal appears as a suggested form with its reason, and carry holds its last
// data under the form and tooth. Passing appointment_id selects that visit explicitly.
TEST_F(ExamApi, TheExamAnswerCarriesFindingsChartAndFormsInProgress) {
  const auto v = visit(asha, "2026-08-10T15:00:00", "arrived", "root-canal-treatment");
  id_of(finding({{"kind", "tooth"}, {"teeth", "36"}, {"condition", "Caries"}}));
  id_of(procedure("endo", {{"tooth", "36"}, {"stage", "Cleaning and shaping"}}));
  next_day();
  const auto exam = server->get("/patients/" + asha + "/exam", dentist.auth()).json();
  EXPECT_EQ(exam.at("visit"), nullptr);  // yesterday's visit is not today's
  EXPECT_EQ(exam.at("findings_today"), json::array{});
  EXPECT_EQ(exam.at("findings_carried").as_array().size(), 1u);
  EXPECT_EQ(exam.at("chart").at("36").at("condition"), "Caries");
  const auto forms = exam.at("forms").as_array();
  ASSERT_FALSE(forms.empty());
  bool rct = false;
  for (const auto& f : forms) rct = rct || f.at("reason") == "RCT on 36 is in progress.";
  EXPECT_TRUE(rct) << json::serialize(forms);
  EXPECT_EQ(exam.at("carry").at("endo").at("36").at("data").at("stage"), "Cleaning and shaping");
  // The Treat finding is in the plan; the root canal under way is not its treatment.
  EXPECT_EQ(exam.at("plan").at("total"), 1);
  EXPECT_EQ(exam.at("plan").at("phases").at(0).at("items").at(0).at("state"), "planned");
  EXPECT_EQ(exam.at("note_today"), nullptr);

  const auto named = server->get("/patients/" + asha + "/exam?appointment_id=" + v, dentist.auth());
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json().at("visit").at("id"), json::value(v));
}

// Each PUT replaces the patient's active habit list. Re-sending a habit keeps the date it was
// first recorded and takes the new detail, trimmed. Leaving a habit out moves it to habits_stopped
// with the current day as ended_on. Adding it again starts a new active entry while the stopped
// one stays. An unknown habit key is refused with 422.
TEST_F(ExamApi, HabitsStopAndStartAgainWithoutLosingHistory) {
  const auto put = [&](json::array habits) {
    return server->request("PUT", "/patients/" + asha + "/habits",
                           json::serialize(json::object{{"habits", habits}}), dentist.auth());
  };
  auto r = put({json::object{{"habit", "gutkha"}, {"detail", "daily"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  next_day();
  r = put({json::object{{"habit", "gutkha"}, {"detail", " twice daily "}}});
  EXPECT_EQ(r.json().at("habits").at(0).at("recorded_on"), "2026-08-10");
  EXPECT_EQ(r.json().at("habits").at(0).at("detail"), "twice daily");
  r = put({});
  EXPECT_EQ(r.json().at("habits"), json::array{});
  EXPECT_EQ(r.json().at("habits_stopped").at(0).at("ended_on"), "2026-08-11");
  r = put({json::object{{"habit", "gutkha"}}});
  EXPECT_EQ(r.json().at("habits").as_array().size(), 1u);
  EXPECT_EQ(r.json().at("habits_stopped").as_array().size(), 1u);
  r = put({json::object{{"habit", "snuff-ish"}}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(detail(r), "Unknown habit 'snuff-ish'.");
}

// Settings refuse a consultant phone that is too short and a protocol for an unknown complication,
// and a dentist gets 403. The consultant message names the patient by initials, age and gender. It
// lists medical flags set to true but leaves out "asthma": "no", and it lists habits with their
// detail. The consultant's number appears in wa_url, not in the text.
TEST_F(ExamApi, SettingsAndTheConsultantMessage) {
  auto r = server->request(
      "PUT", "/exam/settings",
      json::serialize(json::object{
          {"consultants",
           json::array{json::object{{"role", "Visiting oral surgeon"}, {"phone", "98765"}}}}}),
      owner.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(detail(r), "Visiting oral surgeon: that phone number is too short.");
  r = server->request(
      "PUT", "/exam/settings",
      json::serialize(json::object{{"protocols", json::object{{"Toothache", json::array{"x"}}}}}),
      owner.auth());
  EXPECT_EQ(detail(r), "Unknown complication 'Toothache'.");
  r = server->request("PUT", "/exam/settings", "{}", dentist.auth());
  EXPECT_EQ(r.status, 403);

  r = server->request(
      "PUT", "/exam/settings",
      json::serialize(json::object{
          {"consultants",
           json::array{json::object{
               {"role", "Visiting oral surgeon"}, {"name", "Dr Sen"}, {"phone", "98765 43210"}}}}}),
      owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;

  // The lambda sets gender, age and medical flags on the new patient before it is saved, so the
  // message has them to report.
  const auto rk = patient("ravi kumar", [](patients::Patient& p) {
    p.gender = "M";
    p.age_years = 42;
    p.age_recorded_on = "2026-08-10";
    p.medical_flags = {{"diabetes", true}, {"asthma", "no"}};
  });
  ASSERT_EQ(server
                ->request("PUT", "/patients/" + rk + "/habits",
                          R"({"habits": [{"habit": "gutkha", "detail": "daily"}]})", dentist.auth())
                .status,
            200);
  r = server->post("/exam/consult-message",
                   json::object{{"patient_id", rk},
                                {"role", "Visiting oral surgeon"},
                                {"form", "surg"},
                                {"data", json::object{{"tooth", "38"},
                                                      {"sutures", "No"},
                                                      {"type", "Surgical extraction"}}}},
                   dentist.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text(r.json().at("text").as_string());
  EXPECT_EQ(text.substr(0, text.find('\n')), "Patient: R.K., 42 M.");
  EXPECT_NE(text.find("\nSurgery 38: "), std::string::npos) << text;
  EXPECT_NE(text.find("\nMedical: "), std::string::npos) << text;
  // Searched without its first letter, so the check holds whatever the case of the initial A.
  EXPECT_EQ(text.find("sthma"), std::string::npos) << text;
  EXPECT_NE(text.find("\nHabits: Gutkha (daily).\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("9876543210"), std::string::npos);  // never the patient's phone
  EXPECT_EQ(r.json().at("consultant").at("name"), "Dr Sen");
  EXPECT_EQ(
      std::string(r.json().at("wa_url").as_string()).rfind("https://wa.me/919876543210?text=", 0),
      0u);
}

}  // namespace
}  // namespace vc::clinical
