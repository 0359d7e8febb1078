/*
 * Tests the recall rules and the recall store directly. plan() maps a completed treatment and a
 * day to a recall kind and a due date, and reason() and is_urgent() read a kind. open_recall,
 * open_on_completion and list_recalls run against a SQLite file in a temporary directory, where
 * the store fixture creates the patients, name_pairs and recalls tables and registers one patient
 * in clinic CLN-A before each test.
 */
#include <gtest/gtest.h>

#include "app/messaging/recalls.h"
#include "app/patients/name_pairs.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::messaging {
namespace {

// parse_date is dereferenced, so only valid dates are passed.
core::Date d(const char* text) { return *core::parse_date(text); }

TEST(RecallPlan, OpensTheKindAndIntervalEachTreatmentEarns) {
  struct Case {
    const char* slug;
    const char* kind;
    const char* due_on;  // completed on 2026-03-01
  } cases[] = {
      {"root-canal-treatment", "rct_crown", "2026-03-31"},
      {"consultation", "checkup", "2026-08-28"},
      {"emergency-dental-care", "checkup", "2026-05-30"},
      {"dental-implants", "implant_review", "2026-05-30"},
      {"braces-and-aligners", "ortho_review", "2026-04-12"},
      {"dentures", "denture_review", "2026-03-31"},
      {"gum-treatment", "scaling", "2026-05-30"},
      {"crowns-and-bridges", "checkup", "2026-08-28"},
      {"", "checkup", "2026-08-28"},
      {"not-a-treatment", "checkup", "2026-08-28"},
  };
  // Intervals from 2026-03-01: 30 days gives 03-31, 42 gives 04-12, 90 gives 05-30 and 180 gives
  // 08-28; an empty or unknown slug falls back to the 180-day checkup.
  for (const auto& c : cases) {
    const auto p = plan(c.slug, d("2026-03-01"));
    EXPECT_EQ(p.kind, c.kind) << c.slug;
    EXPECT_EQ(core::iso_date(p.due_on), c.due_on) << c.slug;
  }
  // Every treatment of the table is a distinct slug, so none hides another.
  for (std::size_t i = 0; i < INTERVALS.size(); ++i)
    for (std::size_t j = i + 1; j < INTERVALS.size(); ++j)
      EXPECT_NE(INTERVALS[i].first, INTERVALS[j].first);
}

TEST(RecallReason, SpeaksThePatientsLanguageAndFallsBackToACheckup) {
  EXPECT_EQ(reason("rct_crown", "en"), "a crown on your root-treated tooth");
  // An empty or unlisted language code (ta) falls back to English; an unlisted kind reads as a
  // checkup in the requested language.
  EXPECT_EQ(reason("rct_crown", ""), "a crown on your root-treated tooth");
  EXPECT_EQ(reason("implant_review", "ta"), "your implant review");
  EXPECT_EQ(reason("whitening_touch_up", "en"), "a routine check-up and cleaning");
  EXPECT_EQ(reason("whitening_touch_up", "hi"), reason("checkup", "hi"));
  // Every kind has its own words in both languages.
  for (const auto& [kind, english] : REASON_EN) {
    EXPECT_EQ(reason(kind, "en"), english);
    EXPECT_NE(reason(kind, "hi"), english) << kind;
    if (kind != "checkup") {
      EXPECT_NE(reason(kind, "hi"), reason("checkup", "hi")) << kind;
    }
  }
}

TEST(RecallUrgency, OnlyToothImplantAndMedicineReviewsAreUrgent) {
  for (const char* kind : {"rct_crown", "implant_review", "medicine_review"})
    EXPECT_TRUE(is_urgent(kind)) << kind;
  // Matching is exact: the empty and the upper-case spellings are not urgent.
  for (const char* kind : {"checkup", "scaling", "ortho_review", "denture_review", "", "RCT_CROWN"})
    EXPECT_FALSE(is_urgent(kind)) << kind;
}

class RecallStoreTest : public ::testing::Test {
 protected:
  // dir is declared before store, so the directory exists when the file is opened, and members are
  // destroyed in reverse order, so the store goes first.
  test::TempDir dir;
  std::unique_ptr<db::Store> store =
      db::Store::open("sqlite:///" + (dir.path() / "r.db").string(), {.readers = 2});
  patients::Patient patient;
  const db::Scope clinic = vc::test::scope_of("CLN-A");

  void SetUp() override {
    db::Unit u(*store, db::Mode::Write);
    // Builds the three tables in the new, empty file.
    db::create_missing(
        u, {&patients::patients_table(), &patients::name_pairs_table(), &recalls_table()});
    patient.id = "PAT-RECALL";
    patient.name = "Asha Rao";
    patient.phone = "9876543210";
    patients::insert_patient(u, clinic, patient);
    u.commit();
  }

  std::vector<std::pair<std::string, std::string>> statuses() {
    db::Unit u(*store, db::Mode::Read);
    std::vector<std::pair<std::string, std::string>> out;
    // rowid breaks ties between recalls created at the same moment.
    for (const auto& r :
         u.query("SELECT source_appointment_id, status FROM recalls ORDER BY created_at, rowid"))
      out.emplace_back(r.str("source_appointment_id"), r.str("status"));
    return out;
  }
};

TEST_F(RecallStoreTest, CompletingAVisitSupersedesOtherPendingRecallsAndOpensOne) {
  using Statuses = std::vector<std::pair<std::string, std::string>>;
  {
    db::Unit u(*store, db::Mode::Write);
    // Opened by staff and already messaged: open, but only "pending" ones give way.
    open_recall(u, clinic, patient, "checkup", d("2026-01-01"));
    u.exec("UPDATE recalls SET status = 'messaged'");
    open_on_completion(u, clinic, patient, "APT-FIRST", "consultation", d("2026-02-01"));
    u.commit();
  }
  {
    db::Unit u(*store, db::Mode::Write);
    const auto r = open_on_completion(u, clinic, patient, "APT-SECOND", "root-canal-treatment",
                                      d("2026-03-01"));
    // Completing a root canal on 2026-03-01 opens an rct_crown due 30 days later, on 2026-03-31;
    // due_on comes back as a string.
    EXPECT_EQ(r.kind, "rct_crown");
    EXPECT_EQ(r.due_on, "2026-03-31");
    EXPECT_EQ(r.source_treatment_slug, "root-canal-treatment");
    u.commit();
  }
  // APT-SECOND's completion superseded APT-FIRST's pending recall but left the messaged staff
  // recall alone.
  EXPECT_EQ(statuses(),
            (Statuses{{"", "messaged"}, {"APT-FIRST", "superseded"}, {"APT-SECOND", "pending"}}));

  // Completing the same visit again keeps its own pending recall.
  {
    db::Unit u(*store, db::Mode::Write);
    open_on_completion(u, clinic, patient, "APT-SECOND", "root-canal-treatment", d("2026-03-01"));
    u.commit();
  }
  // Completing APT-SECOND again adds a second pending row and does not supersede the first.
  EXPECT_EQ(statuses(), (Statuses{{"", "messaged"},
                                  {"APT-FIRST", "superseded"},
                                  {"APT-SECOND", "pending"},
                                  {"APT-SECOND", "pending"}}));

  db::Unit u(*store, db::Mode::Read);
  // The patient's recall_due_on follows the recall opened last.
  EXPECT_EQ(patients::find_patient(u, clinic, patient.id)->recall_due_on, "2026-03-31");
}

TEST_F(RecallStoreTest, ListsOpenDueRecallsUrgentFirstAndSkipsMissingPatients) {
  {
    db::Unit u(*store, db::Mode::Write);
    open_recall(u, clinic, patient, "checkup", d("2026-01-01"));
    open_recall(u, clinic, patient, "implant_review", d("2026-03-01"));
    open_recall(u, clinic, patient, "scaling", d("2026-02-01"));
    open_recall(u, clinic, patient, "rct_crown", d("2026-02-15"));
    open_recall(u, clinic, patient, "checkup", d("2026-06-01"));  // not due yet
    auto ghost = patient;
    ghost.id = "PAT-GONE";  // never registered
    open_recall(u, clinic, ghost, "rct_crown", d("2026-01-01"));
    auto elsewhere = patient;
    elsewhere.clinic_id = "CLN-B";  // the same patient id has no row in that clinic
    open_recall(u, vc::test::scope_of("CLN-B"), elsewhere, "checkup", d("2026-01-01"));
    u.commit();
  }
  db::Unit u(*store, db::Mode::Read);
  std::vector<std::string> order;
  for (const auto& r : list_recalls(u, clinic, true, "", d("2026-03-01")))
    order.push_back(r.recall.kind + " " + r.recall.due_on);
  // Due by 2026-03-01 includes that day, so the implant_review due then is listed. Urgent kinds
  // come first and routine ones after, each by due date; the ghost patient's recall and the June
  // checkup are left out.
  EXPECT_EQ(order, (std::vector<std::string>{"rct_crown 2026-02-15", "implant_review 2026-03-01",
                                             "checkup 2026-01-01", "scaling 2026-02-01"}));
  // With the due filter off, all five of the patient's recalls appear, and all are still pending.
  EXPECT_EQ(list_recalls(u, clinic, false, "", d("2026-03-01")).size(), 5u);
  EXPECT_EQ(list_recalls(u, clinic, false, "dismissed", d("2026-03-01")).size(), 0u);
  EXPECT_EQ(list_recalls(u, clinic, false, "pending", d("2026-03-01")).size(), 5u);
  EXPECT_TRUE(list_recalls(u, vc::test::scope_of("CLN-B"), false, "", d("2026-03-01")).empty());
}

}  // namespace
}  // namespace vc::messaging
