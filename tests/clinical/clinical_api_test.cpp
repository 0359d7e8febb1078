/*
 * Tests the clinical HTTP routes for medical conditions, prescribing rules, formulary, paediatric
 * dose and examination catalogue, requesting as dentist, owner and front desk. The ClinicalApi
 * fixture creates a fresh server and three logins per test, and exec writes straight to the store.
 * Paediatric sign-off is process-wide state changed through set_sign_off, so every test that
 * clears it restores the shipped sign-off. The start-up tests point servers at a temporary
 * database directory to check what formulary seeding inserts, keeps or skips across restarts.
 */
#include <gtest/gtest.h>

#include "app/clinical/formulary.h"
#include "app/clinical/paediatric.h"
#include "app/clinical/tables.h"
#include "app/core/log.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::clinical {
namespace {

namespace json = boost::json;
using test::StaffLogin;

// Members are initialised in declaration order; the server must come first because each make_staff
// call registers a login on it.
class ClinicalApi : public ::testing::Test {
 protected:
  test::TestServer server;
  StaffLogin dentist = test::make_staff(server, "dentist");
  StaffLogin owner = test::make_staff(server, "owner");
  StaffLogin desk = test::make_staff(server, "front_desk");

  // set_sign_off changes state shared by every test in the process, so the shipped sign-off is put
  // back after each test; otherwise a test that clears it would switch paediatric dosing off for
  // later tests.
  void TearDown() override { paediatric::set_sign_off(paediatric::shipped_sign_off()); }

  // Each call opens and commits its own write unit, so the change is visible to the next request
  // made through the server.
  void exec(const std::string& sql, const db::Params& params = {}) {
    db::Unit u(server.app().store(), db::Mode::Write);
    u.exec(sql, params);
    u.commit();
  }

  // Requests as the dentist and returns the item codes in the order served; a non-200 answer is
  // reported without stopping the test.
  std::vector<std::string> formulary_codes() {
    auto r = server.get("/formulary", dentist.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> codes;
    const auto answer = r.json();
    for (const auto& item : answer.at("items").as_array())
      codes.emplace_back(item.at("code").as_string());
    return codes;
  }
};

// The exam catalogue refuses with the generic "Forbidden", while the other routes give a reason in
// their own words.
TEST_F(ClinicalApi, RolesThatMayNotSeeClinicalDataAreRefusedInTheirOwnWords) {
  const std::pair<const char*, const char*> refusals[] = {
      {"/medical-conditions", "Not permitted to see medical history"},
      {"/prescribing-rules", "Not permitted to prescribe"},
      {"/formulary", "Not permitted to prescribe"},
      {"/paediatric-dose?code=FRM-PARA650&weight_kg=13", "Not permitted to prescribe"},
      {"/exam/catalogue", "Forbidden"},
  };
  for (const auto& [path, detail] : refusals) {
    // Each path is tried with and without the /api prefix, expecting the same answers under both.
    for (const std::string prefix : {"", "/api"}) {
      auto r = server.get(prefix + path, desk.auth());
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.json(), (json::object{{"detail", detail}})) << path;
      // Without credentials the answer is 401, not 403, so the refusal detail is checked only for
      // a logged-in desk user.
      EXPECT_EQ(server.get(prefix + path).status, 401) << path;
      EXPECT_EQ(server.get(prefix + path, owner.auth()).status, 200) << path;
      EXPECT_EQ(server.get(prefix + path, dentist.auth()).status, 200) << path;
    }
  }
}

TEST_F(ClinicalApi, ServesTheConditionsRulesAndCatalogue) {
  auto r = server.get("/medical-conditions", dentist.auth());
  const auto items = r.json().at("items").as_array();
  // Fifteen conditions are served; the entry at index 13 is a free-text one rather than a flag.
  ASSERT_EQ(items.size(), 15u);
  EXPECT_EQ(items[0], json::parse(R"j({"key":"hypertension",
      "label":"High blood pressure (hypertension)","group":"Heart and circulation","kind":"flag"
})j"));
  EXPECT_EQ(items[13].at("kind"), "text");

  r = server.get("/prescribing-rules", dentist.auth());
  const auto rules = r.json().as_object();
  EXPECT_EQ(rules.at("rules").as_array().size(), 14u);
  // The second rule's codes are the same four drugs as the "nsaids" group below, in the same
  // order.
  EXPECT_EQ(rules.at("rules").as_array()[1].at("when_codes"),
            json::parse(R"(["FRM-IBUPARA","FRM-ACECLOPARA","FRM-KETORO10","FRM-IBU"])"));
  EXPECT_EQ(rules.at("groups"), json::parse(R"({"penicillins":["FRM-AMOXCLAV625","FRM-AMOX500"],
                            "nsaids":["FRM-IBUPARA","FRM-ACECLOPARA","FRM-KETORO10","FRM-IBU"]})"));
  EXPECT_EQ(rules.at("disclaimer"),
            "These checks cover the interactions listed above and nothing else. They do not know "
            "about the patient's other medicines, they cannot read a drug typed by hand except "
            "through the allergy box, and an empty warning here is not clearance.");

  r = server.get("/api/exam/catalogue", owner.auth());
  EXPECT_EQ(r.json().at("form_order").as_array().size(), 9u);
  EXPECT_EQ(r.json().at("forms").at("rest").at("follow_label"), "Review visit (optional)");
}

TEST_F(ClinicalApi, PaediatricDoseAnswersResultsAndRefusalsAlike) {
  // Only an age is given, so the weight is estimated from age (15.3 kg at 5 years) and the answer
  // says so with "estimated": true.
  auto r = server.get("/paediatric-dose?code=FRM-PARA650&age_years=5", dentist.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = r.json().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : answer) keys.emplace_back(kv.key());
  // The answer's keys come in a fixed order, so the first three are checked by position.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"ok", "reviewed", "code"}));
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("estimated"), true);
  EXPECT_EQ(answer.at("weight_kg"), 15.3);
  EXPECT_EQ(answer.at("dose"), "9.5 ml (228 mg)");

  // A drug refused for children still answers 200: the refusal is in the body, with its reason
  // taken from REFUSED.
  r = server.get("/paediatric-dose?code=FRM-IBUPARA&age_years=8", dentist.auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (json::object{{"ok", false},
                                    {"reason", paediatric::REFUSED.at("FRM-IBUPARA")},
                                    {"reviewed", true}}));

  // An unknown code also gives 200 with "ok": false rather than an HTTP error.
  r = server.get("/paediatric-dose?code=FRM-NOSUCH", dentist.auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("ok"), false);

  // With an empty sign-off the answer is the not-reviewed message even for a drug that REFUSED
  // covers, so the sign-off check decides first.
  paediatric::set_sign_off({"", std::nullopt});
  r = server.get("/paediatric-dose?code=FRM-IBUPARA&age_years=8", dentist.auth());
  EXPECT_EQ(r.json(),
            (json::object{
                {"ok", false}, {"reason", paediatric::NOT_REVIEWED_MESSAGE}, {"reviewed", false}}));
}

TEST_F(ClinicalApi, PaediatricDoseQueryOutsideItsBoundsIsRefused) {
  // Each query gives 422: no code, a weight of 0.5 or 251 kg, 121 years, 1441 months, liquid_index
  // 10, a non-numeric age, or an overlong code.
  for (const char* query :
       {"", "?weight_kg=13", "?code=FRM-PARA650&weight_kg=0.5", "?code=FRM-PARA650&weight_kg=251",
        "?code=FRM-PARA650&age_years=121", "?code=FRM-PARA650&age_months=1441",
        "?code=FRM-PARA650&liquid_index=10", "?code=FRM-PARA650&age_years=five",
        "?code=FRM-PARA6500000000000000000000000000000000000"}) {
    auto r = server.get(std::string("/paediatric-dose") + query, dentist.auth());
    EXPECT_EQ(r.status, 422) << query;
  }
}

TEST_F(ClinicalApi, FormularyListsActiveRowsInSortOrderWithChildStatus) {
  const auto codes = formulary_codes();
  // Twenty-six active rows come from seeding.
  ASSERT_EQ(codes.size(), 26u);
  const auto at = [&](const char* code) {
    return std::find(codes.begin(), codes.end(), code) - codes.begin();
  };
  // Positions are checked relative to each other, so the order is pinned without fixing every
  // index.
  EXPECT_EQ(at("FRM-IBU"), at("FRM-KETORO10") + 1);
  EXPECT_EQ(at("FRM-PANTO40"), at("FRM-IBU") + 1);
  EXPECT_EQ(codes.front(), "FRM-AMOXCLAV625");

  auto r = server.get("/formulary", dentist.auth());
  const auto answer = r.json().as_object();
  const auto item = [&](const char* code) {
    for (const auto& i : answer.at("items").as_array())
      if (i.at("code") == code) return i.as_object();
    return json::object{};
  };
  // The full shape of one item, including the child-use fields next to the prescribing defaults.
  EXPECT_EQ(item("FRM-AMOXCLAV625"),
            json::parse(R"({"code":"FRM-AMOXCLAV625","drug_name":"Amoxicillin + Clavulanic acid",
                "strength":"625 mg","form":"tablet","category":"antibiotic",
                "caution":"Penicillin allergy — ask before prescribing.","default_dose":"1 tab",
                "default_frequency":"1-0-1","default_duration":"5 days","default_route":"oral",
                "default_timing":"after food","default_instructions":"",
                "is_default_for":["extraction","rct","abscess"],"paediatric":true,
                "paediatric_refused":"","paediatric_presentation":"200 mg or 400 mg / 5 ml suspension"})"));
  // A drug on the refused list reads "paediatric": false with its reason. FRM-VITE400 is also
  // false but with an empty reason, so false alone does not mean refused.
  EXPECT_EQ(item("FRM-KETORO10").at("paediatric"), false);
  EXPECT_EQ(item("FRM-KETORO10").at("paediatric_refused").as_string(),
            paediatric::REFUSED.at("FRM-KETORO10"));
  EXPECT_EQ(item("FRM-SALINE").at("paediatric"), true);
  EXPECT_EQ(item("FRM-SALINE").at("paediatric_presentation"), "half a glass");
  EXPECT_EQ(item("FRM-SALINE").at("default_route"), "rinse");
  EXPECT_EQ(item("FRM-VITE400").at("paediatric"), false);
  EXPECT_EQ(item("FRM-VITE400").at("paediatric_refused"), "");
  // Child sets list, for each procedure, the codes offered for a child.
  EXPECT_EQ(answer.at("child_sets"),
            json::parse(R"({"extraction":["FRM-AMOXCLAV625","FRM-PARA650","FRM-SALINE"],
                            "rct":["FRM-AMOXCLAV625","FRM-PARA650","FRM-CHX02"],
                            "scaling":["FRM-CHX02"],
                            "abscess":["FRM-AMOXCLAV625","FRM-METRO400","FRM-PARA650"]})"));

  // Inactive rows are not served; equal sort orders go by name; another
  // clinic's rows never show; an unreadable tag list reads as none.
  exec("UPDATE formulary_items SET active = ? WHERE code = ?", {db::val(false), "FRM-SERRATIO"});
  // (PostgreSQL refuses text that is not JSON at all: there, JSON that is no list.)
  exec("UPDATE formulary_items SET sort_order = ?, is_default_for = ? WHERE code = ?",
       {db::val(10), test::on_postgres() ? R"({"oops": 1})" : "oops", "FRM-AMOX500"});
  // Inserts a row under another clinic with sort order 1; it would lead the list if rows were not
  // limited to this clinic.
  db::Unit u(server.app().store(), db::Mode::Write);
  db::insert(u, test::scope_of("CLN-OTHER"), formulary_items_table(),
             {{"id", "FRM-ELSEWH"},
              {"code", "FRM-OTHER"},
              {"drug_name", "Aardvark oil"},
              {"sort_order", db::val(1)}});
  u.commit();
  const auto after = formulary_codes();
  // Twenty-six rows minus the deactivated FRM-SERRATIO gives 25; the other clinic's row is not
  // counted.
  EXPECT_EQ(after.size(), 25u);
  EXPECT_EQ(std::find(after.begin(), after.end(), "FRM-SERRATIO"), after.end());
  // FRM-AMOX500 now leads. With sort orders equal, names decide, and "Amoxicillin" sorts before
  // "Amoxicillin + Clavulanic acid".
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2),
            (std::vector<std::string>{"FRM-AMOX500", "FRM-AMOXCLAV625"}));
  r = server.get("/formulary", dentist.auth());
  // The unreadable tag list on FRM-AMOX500 is served as an empty array rather than failing the
  // request.
  EXPECT_EQ(r.json().at("items").as_array()[0].at("is_default_for"), json::array{});
}

// Both servers in a start-up test derive the URL from the same directory, so the second opens the
// first one's database.
std::string db_url(const test::TempDir& dir) { return test::database_url(dir.path()); }

TEST(FormularyStartup, TopUpInsertsOnlyWhatIsMissingAcrossRestarts) {
  test::TempDir dir;
  // Returns a settings hook that points the server at the shared database and sets whether seeding
  // runs on start.
  const auto with_db = [&](bool seed) {
    return [&dir, seed](core::Settings& s, AppOptions&) {
      s.database_url = db_url(dir);
      s.seed_on_start = seed;
    };
  };
  {
    test::TestServer first(with_db(false));
    // Even with seed_on_start off, the first start on an empty database logs that it seeded all 26
    // items, so the formulary top-up runs on every start.
    EXPECT_TRUE(first.logs().contains("INFO vellumcrest.clinic.seed: seeded 26 formulary item(s)"));
    EXPECT_TRUE(first.logs().contains(
        "INFO vellumcrest.clinic: paediatric dosing: ON (table signed off by reg. Vellumcrest "
        "Labs on 2026-08-09)"));
    // The edits are made while the first server is still open and are committed before it is
    // destroyed at the end of the block.
    db::Unit u(first.app().store(), db::Mode::Write);
    // A prescriber corrects a dose; a drug goes missing.
    u.exec("UPDATE formulary_items SET default_dose = ?, caution = ? WHERE code = ?",
           {"2 tabs", "", "FRM-PARA650"});
    u.exec("DELETE FROM formulary_items WHERE code = ?", {"FRM-IBU"});
    u.commit();
  }
  test::TestServer second(with_db(true));
  // Only the one deleted item is re-inserted; seeding on start does not add duplicates of rows
  // already present.
  EXPECT_TRUE(second.logs().contains("INFO vellumcrest.clinic.seed: seeded 1 formulary item(s)"));
  db::Unit u(second.app().store(), db::Mode::Read);
  const auto para = u.query_one("SELECT * FROM formulary_items WHERE code = ?", {"FRM-PARA650"});
  ASSERT_TRUE(para);
  // The edited dose and the cleared caution survive the restart, so existing rows are not
  // overwritten.
  EXPECT_EQ(para->str("default_dose"), "2 tabs");
  EXPECT_EQ(para->str("caution"), "");
  EXPECT_EQ(u.query_one("SELECT COUNT(*) AS n FROM formulary_items")->i64("n"), 26);
  const auto ibu = u.query_one("SELECT * FROM formulary_items WHERE code = ?", {"FRM-IBU"});
  ASSERT_TRUE(ibu);
  // The re-inserted row gets a fresh FRM- id, the current clinic's id, its seed sort order of 24
  // and an empty "[]" default-for list.
  EXPECT_TRUE(ibu->str("id").starts_with("FRM-"));
  EXPECT_EQ(ibu->str("clinic_id"), core::settings()->clinic_id);
  EXPECT_EQ(ibu->i64("sort_order"), 24);
  EXPECT_EQ(ibu->str("is_default_for"), "[]");
}

TEST(FormularyStartup, AnUnreadableFormularyTableIsSkippedAndStartGoesOn) {
  test::TempDir dir;
  {
    // Creates a formulary_items table with only two columns before any server starts.
    auto store = db::Store::open(db_url(dir));
    db::Unit u(*store, db::Mode::Write);
    u.exec("CREATE TABLE formulary_items (id VARCHAR NOT NULL PRIMARY KEY, clinic_id VARCHAR)");
    u.commit();
  }
  // Debug level is needed for the skipped message to appear in the logs, and Restore puts the
  // level back to info when the test leaves scope, even after a failed assertion.
  log::set_level(spdlog::level::debug);
  struct Restore {
    ~Restore() { log::set_level(spdlog::level::info); }
  } restore;
  // Seeding's own formulary step would stop start-up on this table; the
  // every-start top-up only logs.
  test::TestServer server([&](core::Settings& s, AppOptions&) {
    s.database_url = db_url(dir);
    s.seed_on_start = false;
  });
  EXPECT_TRUE(server.logs().contains("DEBUG vellumcrest.clinic: formulary top-up skipped"));
  // Start-up finished and the server still answers requests.
  EXPECT_EQ(server.get("/health").status, 200);
}

TEST(PaediatricStartup, AnOffSignOffIsAWarning) {
  // The sign-off is cleared before the server starts so that the start-up log reports dosing as
  // off.
  paediatric::set_sign_off({"", std::nullopt});
  test::TestServer server;
  // This test has no fixture TearDown, so the shipped sign-off is restored by hand once the server
  // has started.
  paediatric::set_sign_off(paediatric::shipped_sign_off());
  EXPECT_TRUE(server.logs().contains(
      "WARNING vellumcrest.clinic: paediatric dosing: OFF — the mg/kg table in paediatric has "
      "not been signed off."));
}

}  // namespace
}  // namespace vc::clinical
