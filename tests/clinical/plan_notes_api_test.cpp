/*
 * Drives the clinical HTTP API through the diary test fixture: the treatment plan built from
 * findings marked Treat, edits to a finding's plan item, today's visit note, and addenda to
 * earlier notes. Each test starts the server and creates two dentists, an owner and one patient.
 * Helpers post findings and crown procedures and read the exam view, which returns both the plan
 * and the notes. Results are checked through responses and also directly in the exam_plan_items
 * and visit_notes tables, so refused requests are shown to leave no rows. The last test sends
 * concurrent saves to show that the first write to land decides the note's author.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/diary/diary_support.h"

namespace vc::clinical {
namespace {

namespace json = boost::json;

class PlanNotesApi : public test::DiaryFixture {
 protected:
  test::StaffLogin dentist, second, owner;
  std::string asha;

  // start() has to run first because the staff and patient helpers dereference the server it
  // creates.
  void SetUp() override {
    start();
    dentist = test::make_staff(*server, "dentist");
    second = test::make_staff(*server, "dentist");
    owner = test::make_staff(*server, "owner");
    asha = patient("Asha Rao");
  }

  // Sends the serialized body with the given staff member's authorisation. Tests use this to check
  // the same route against different roles.
  test::HttpResult put(const std::string& path, const json::object& body,
                       const test::StaffLogin& who) {
    return server->request("PUT", path, json::serialize(body), who.auth());
  }

  // A rate list of the test's own: the plan prices from the current version.
  void save_rate_list() {
    json::array rows;
    for (const auto& [label, slug, price] : std::vector<std::tuple<const char*, const char*, int>>{
             {"Composite filling", "dental-fillings", 1500},
             {"GIC filling", "dental-fillings", 900},
             {"Zirconia crown", "crowns-and-bridges", 12000},
             {"PFM crown", "crowns-and-bridges", 6000}})
      rows.push_back(json::object{{"label", label}, {"treatment_slug", slug}, {"price", price}});
    // Saved as the owner, and all later estimates are priced from these four rows.
    const auto r = put("/desktop/ratelist", json::object{{"items", rows}}, owner);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // teeth may be a JSON array of tooth numbers or a space-separated string, and the tests use both
  // forms. The condition defaults to Caries, which the plan treats as needing treatment.
  std::string finding(const json::value& teeth, const char* condition = "Caries") {
    const auto r = server->post(
        "/findings",
        json::object{
            {"patient_id", asha}, {"kind", "tooth"}, {"teeth", teeth}, {"condition", condition}},
        dentist.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }

  void crown_on(const char* teeth) {
    const auto r = server->post(
        "/procedures",
        json::object{
            {"patient_id", asha}, {"form", "crown"}, {"data", json::object{{"teeth", teeth}}}},
        dentist.auth());
    ASSERT_EQ(r.status, 201) << r.body;
  }

  json::object exam() {
    const auto r = server->get("/patients/" + asha + "/exam", dentist.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().as_object();
  }

  // The plan item of a finding, found in whichever phase it sits.
  json::object item_of(const json::object& plan, const std::string& finding_id) {
    for (const auto& phase : plan.at("phases").as_array())
      for (const auto& item : phase.at("items").as_array())
        if (item.at("finding_id") == json::value(finding_id)) return item.as_object();
    // Returning an empty object after the failure makes the caller's next at() throw, and gtest
    // reports that as a further failure rather than crashing.
    ADD_FAILURE() << finding_id << " is not in the plan: " << json::serialize(plan);
    return {};
  }
};

// The estimate for one tooth is the lowest price under its treatment, 900 of the two filling
// prices. A three-tooth bridge set to crowns-and-bridges costs 3 x 6000 = 18000. The watched Crown
// finding is left out, so total is 2.
TEST_F(PlanNotesApi, TheTreatmentPlanFollowsTheRateListTheDiaryAndTheRecords) {
  save_rate_list();
  const auto caries = finding(json::array{36});
  const auto bridge = finding("45 46 47");
  finding(json::array{11}, "Crown");  // watched, so not in the plan

  auto plan = exam().at("plan").as_object();
  auto item = item_of(plan, caries);
  EXPECT_EQ(item.at("phase"), 2);
  EXPECT_EQ(item.at("treatment_slug"), "dental-fillings");
  EXPECT_EQ(item.at("treatment"), "Filling");
  EXPECT_EQ(item.at("suggested"), true);
  EXPECT_EQ(item.at("estimate"), 900);  // the lowest filling price, one tooth
  EXPECT_EQ(item.at("state"), "planned");
  EXPECT_EQ(item.at("booked_for"), nullptr);
  EXPECT_EQ(plan.at("total"), 2);

  auto r = put(
      "/plan-items/" + bridge,
      json::object{{"treatment_slug", "crowns-and-bridges"}, {"phase", 3}, {"note", " Zirconia "}},
      dentist);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json::object{{"ok", true}}));
  item = item_of(exam().at("plan").as_object(), bridge);
  // Choosing the treatment by hand turns suggested off, and the note is stored trimmed.
  EXPECT_EQ(item.at("estimate"), 18000);  // three teeth at the lowest crown price
  EXPECT_EQ(item.at("suggested"), false);
  EXPECT_EQ(item.at("note"), "Zirconia");

  // Booked next week for the treatment; a crown elsewhere in the mouth moves nothing.
  visit(asha, "2026-08-17T11:00:00", "scheduled", "crowns-and-bridges");
  // A cancelled visit for the same treatment does not count as a booking. Only the scheduled one
  // sets booked_for.
  visit(asha, "2026-08-12T11:00:00", "cancelled", "crowns-and-bridges");
  crown_on("15");
  item = item_of(exam().at("plan").as_object(), bridge);
  EXPECT_EQ(item.at("state"), "booked");
  EXPECT_EQ(item.at("booked_for"), "2026-08-17T11:00:00");
  // A crown on one of the item's own teeth moves the item to in_progress and clears booked_for,
  // while the crown on 15 above changed nothing.
  crown_on("46");
  item = item_of(exam().at("plan").as_object(), bridge);
  EXPECT_EQ(item.at("state"), "in_progress");
  EXPECT_EQ(item.at("booked_for"), nullptr);

  // Done: still in the plan, out of the estimates, counted as done. Marking
  // it treat and done again keeps one row.
  for (const char* p : {"done", "treat", "done"}) {
    r = server->patch("/findings/" + bridge, json::object{{"plan", p}}, dentist.auth());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Setting a finding back to treat after done returns its item to planned.
  r = server->patch("/findings/" + caries, json::object{{"plan", "done"}}, dentist.auth());
  r = server->patch("/findings/" + caries, json::object{{"plan", "treat"}}, dentist.auth());
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM exam_plan_items"), 2);
  plan = exam().at("plan").as_object();
  EXPECT_EQ(item_of(plan, bridge).at("state"), "done");
  EXPECT_EQ(item_of(plan, caries).at("state"), "planned");
  EXPECT_EQ(plan.at("done"), 1);
  // The done bridge drops out of the estimates, so only the caries filling's 900 remains. Phases
  // with no items are left out of the list.
  EXPECT_EQ(plan.at("remaining_estimate"), 900);
  std::vector<std::int64_t> phases;
  for (const auto& p : plan.at("phases").as_array()) {
    phases.push_back(p.at("n").as_int64());
    if (p.at("n") == 3) {
      EXPECT_EQ(p.at("estimate"), 0);
      EXPECT_EQ(p.at("done"), 1);
      EXPECT_EQ(p.at("name"), "Restore");
    }
  }
  EXPECT_EQ(phases, (std::vector<std::int64_t>{2, 3}));
}

// Invalid edits are refused with a status and a detail before anything is stored. Because no
// accepted edit has happened yet, the table stays empty, which shows the plan row is written only
// on a successful change.
TEST_F(PlanNotesApi, PlanItemChangesAreCheckedAndARefusalWritesNothing) {
  const auto caries = finding(json::array{36});
  const auto watched = finding(json::array{11}, "Crown");
  struct Case {
    const char* what;
    std::string finding_id;
    json::object body;
    int status;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"phase six", caries, {{"phase", 6}}, 422, "Unknown phase"},
      {"phase zero", caries, {{"phase", 0}}, 422, "Unknown phase"},
      {"unknown treatment", caries, {{"treatment_slug", "magic"}}, 422, "Unknown treatment"},
      {"a watched finding",
       watched,
       {{"sort", 1}},
       409,
       "Only findings marked Treat are in the plan."},
      {"no such finding", "FND-NOPE00", {{"sort", 1}}, 404, "Finding not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = put("/plan-items/" + c.finding_id, c.body, dentist);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), c.detail);
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM exam_plan_items"), 0);
  // A desk login cannot edit plan items.
  EXPECT_EQ(put("/plan-items/" + caries, {{"sort", 1}}, desk).status, 403);

  // sort is clamped into range rather than refused: 5000 is stored as 999, and -4 below is stored
  // as 0.
  ASSERT_EQ(put("/plan-items/" + caries, {{"sort", 5000}}, dentist).status, 200);
  auto stored = row("SELECT * FROM exam_plan_items WHERE finding_id = ?", {caries});
  EXPECT_EQ(stored.i64("sort"), 999);
  // The phase and treatment the plan suggested are written into the row when it is first made,
  // even though only sort was sent.
  EXPECT_EQ(stored.i64("phase"), 2);  // the suggestion, kept when the row was made
  EXPECT_EQ(stored.str("treatment_slug"), "dental-fillings");
  EXPECT_EQ(stored.str("updated_by"), dentist.user.id);
  ASSERT_EQ(put("/plan-items/" + caries, {{"sort", -4}, {"phase", nullptr}}, dentist).status, 200);
  EXPECT_EQ(row("SELECT sort FROM exam_plan_items WHERE finding_id = ?", {caries}).i64("sort"), 0);
}

// A note with only whitespace is refused as empty. Text fields are trimmed on save, and the
// response carries the author's name and whether the note can still be edited today.
TEST_F(PlanNotesApi, TodaysNoteBelongsToItsAuthorAndTheOwner) {
  auto r = put("/patients/" + asha + "/visit-note", {{"complaint", "  "}}, dentist);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "The note is empty.");

  const auto visit_id = visit(asha, "2026-08-10T11:00:00", "in_chair");
  r = put("/patients/" + asha + "/visit-note",
          {{"appointment_id", visit_id},
           {"complaint", " Pain in 36 "},
           {"diagnosis", "Caries"},
           {"done", "Filling"},
           {"next_step", "Review"}},
          dentist);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto note_id = std::string(r.json().at("id").as_string());
  EXPECT_EQ(r.json().at("complaint"), "Pain in 36");
  EXPECT_EQ(r.json().at("author"), json::value(dentist.user.name));
  EXPECT_EQ(r.json().at("editable_today"), true);

  // Saved again with only advice: one note, the other four cleared.
  r = put("/patients/" + asha + "/visit-note", {{"advice", "Soft food"}}, dentist);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("id"), json::value(note_id));
  for (const char* field : {"complaint", "diagnosis", "done", "next_step"})
    EXPECT_EQ(r.json().at(field), "") << field;
  EXPECT_EQ(r.json().at("appointment_id"), json::value(visit_id));

  // A second dentist is refused today's note, and so is the desk. The owner may overwrite it, but
  // created_by keeps the original author.
  r = put("/patients/" + asha + "/visit-note", {{"advice", "Mine now"}}, second);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json().at("detail"), "Another dentist wrote today's note. Add to it instead.");
  EXPECT_EQ(put("/patients/" + asha + "/visit-note", {{"advice", "x"}}, desk).status, 403);
  r = put("/patients/" + asha + "/visit-note", {{"advice", "Owner's words"}}, owner);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("created_by"), json::value(dentist.user.id));  // still the author's
  // An appointment belonging to another patient is not found for this patient, so the save is
  // refused with 404 and still only one note exists.
  r = put("/patients/" + asha + "/visit-note",
          {{"advice", "x"}, {"appointment_id", visit(patient("Other"), "2026-08-10T12:00:00")}},
          dentist);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM visit_notes"), 1);
  EXPECT_EQ(row("SELECT advice FROM visit_notes").str("advice"), "Owner's words");
}

TEST_F(PlanNotesApi, AnEarlierNoteOnlyGrowsByAddenda) {
  auto r = put("/patients/" + asha + "/visit-note", {{"complaint", "Sensitivity"}}, dentist);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto old_id = std::string(r.json().at("id").as_string());
  {
    // The note's date is moved back directly in the store so that it becomes an earlier note. The
    // write unit must be committed for the next request to see the change.
    db::Unit u(server->app().store(), db::Mode::Write);
    u.exec("UPDATE visit_notes SET visit_date = '2026-08-03' WHERE id = ?", {old_id});
    u.commit();
  }
  // Today's note is a new one: last week's cannot be reached by the day's route.
  r = put("/patients/" + asha + "/visit-note", {{"complaint", "Review"}}, second);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.json().at("id"), json::value(old_id));

  // Addendum text is trimmed before its length is checked, so padding cannot make "ok" long
  // enough.
  r = server->post("/visit-notes/" + old_id + "/addendum", json::object{{"text", "  ok "}},
                   second.auth());
  EXPECT_EQ(r.status, 422) << r.body;  // two letters once trimmed
  r = server->post("/visit-notes/" + old_id + "/addendum",
                   json::object{{"text", " Sensitivity settled by phone "}}, second.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("complaint"), "Sensitivity");
  EXPECT_EQ(r.json().at("author"), json::value(dentist.user.name));
  // The addendum is returned inside the whole note, with its own author and name, while the note's
  // author stays the first dentist.
  EXPECT_EQ(r.json().at("addenda"),
            (json::array{json::object{{"at", "2026-08-10T06:30Z"},
                                      {"by", second.user.id},
                                      {"by_name", second.user.name},
                                      {"text", "Sensitivity settled by phone"}}}));
  EXPECT_EQ(server
                ->post("/visit-notes/VNT-NOPE00/addendum", json::object{{"text", "Hello"}},
                       dentist.auth())
                .json()
                .at("detail"),
            "Note not found");

  // The exam view keeps today's note apart from earlier ones, and only today's note is editable.
  const auto view = exam();
  EXPECT_EQ(view.at("note_today").at("complaint"), "Review");
  EXPECT_EQ(view.at("note_today").at("editable_today"), true);
  ASSERT_EQ(view.at("notes").as_array().size(), 1u);
  EXPECT_EQ(view.at("notes").at(0).at("id"), json::value(old_id));
  EXPECT_EQ(view.at("notes").at(0).at("editable_today"), false);
  EXPECT_EQ(view.at("notes").at(0).at("addenda").as_array().size(), 1u);
}

// Four threads save at once, alternating the two dentists. Each thread builds its request directly
// so that nothing shared on the fixture serialises them.
TEST_F(PlanNotesApi, TwoDentistsWritingOnePatientsNoteAtOnceMakeOneNote) {
  std::atomic<int> saved{0}, refused{0};
  std::vector<std::thread> chairs;
  const std::vector<const test::StaffLogin*> writers = {&dentist, &second, &dentist, &second};
  for (std::size_t i = 0; i < writers.size(); ++i)
    chairs.emplace_back([&, i] {
      const auto r = test::http_request(
          "PUT", server->url("/patients/" + asha + "/visit-note"),
          json::serialize(json::object{{"complaint", "Writer " + std::to_string(i)}}),
          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + writers[i]->token}});
      if (r.status == 200) ++saved;
      if (r.status == 403) ++refused;
    });
  for (auto& t : chairs) t.join();
  // Whoever wrote first is the author; the same dentist may save again, the
  // other is refused.
  EXPECT_EQ(saved, 2);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM visit_notes"), 1);
}

}  // namespace
}  // namespace vc::clinical
