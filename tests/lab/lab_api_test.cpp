// The lab register, its money side and the bill hooks through the real
// server: cases raised from bills and by hand, the stage machine, splits that
// divide money to the rupee, what the front desk may not see, the ledger, and
// the races of syncing and of removing a payment to a lab.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "tests/money/money_support.h"

namespace vc::lab {
namespace {

namespace json = boost::json;
using money::test::MoneyApi;
using money::test::pin_ist;
using vc::test::HttpResult;

// Reads a string field from a parsed body. boost::json's at() and as_string() throw if the key is
// missing or not a string, which fails the test at that point.
std::string str(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

// Adds helpers over the money fixture for bills, lab cases and stage moves, posting as the desk
// login unless told otherwise.
class LabApi : public MoneyApi {
 protected:
  // A bill of lines {rate_code, treatment_slug, label, qty, unit_price, tooth_numbers}.
  std::string bill_of(json::array items) {
    // Bills go to the fixture's patient; the cases that billing raises are then found with
    // cases_of_bill.
    auto r = server.post("/bills", json::object{{"patient_id", patient_id}, {"items", items}},
                         desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return str(r.json(), "id");
  }

  json::array cases_of_bill(const std::string& bill_id, const vc::test::StaffLogin& who) {
    // Lists up to 1000 cases of every stage as the given login and keeps those whose bill_id
    // matches, so the result follows that login's view of a case.
    auto r = server.get("/lab-cases?stage=all&limit=1000", who.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    json::array out;
    const auto body = r.json();
    for (const auto& c : body.at("items").as_array())
      if (c.at("bill_id") == json::value(bill_id)) out.push_back(c);
    return out;
  }

  std::string hand_case(json::object body) {
    // The fixture's patient is always set, overriding any patient_id the body carried.
    body["patient_id"] = patient_id;
    auto r = server.post("/lab-cases", body, desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return str(r.json(), "id");
  }

  HttpResult move(const std::string& id, json::object body,
                  const vc::test::StaffLogin* who = nullptr) {
    // A null login falls back to the desk.
    return server.post("/lab-cases/" + id + "/stage", body, (who ? *who : desk).auth());
  }

  json::value one(const std::string& id, const vc::test::StaffLogin& who) {
    auto r = server.get("/lab-cases/" + id, who.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // Counts rows in the table itself, so it sees every case whatever a login may list.
  std::int64_t lab_rows() { return count("lab_cases"); }
};

// Builds one bill item; label defaults to empty and tooth_numbers to an empty array.
json::object line(const char* code, const char* slug, std::int64_t qty, std::int64_t price,
                  const char* label = "", json::array teeth = {}) {
  return {{"rate_code", code}, {"treatment_slug", slug}, {"label", label},
          {"qty", qty},        {"unit_price", price},    {"tooth_numbers", teeth}};
}

TEST_F(LabApi, BillingRaisesACaseForEachLabLineAndSyncRaisesNothingTwice) {
  pin_ist(2026, 3, 10, 11, 0);
  const auto id = bill_of({line("VC012", "crowns-and-bridges", 2, 6000, "Crown", {36, 37}),
                           line("VC014", "crowns-and-bridges", 1, 800, "Re-cementation"),
                           line("", "crowns-and-bridges", 1, 3000, "Bridge pontic"),
                           line("CUS001", "dentures", 1, 900, "Clinic's own"),
                           line("VC001", "", 1, 300, "Consultation")});
  // Of the five lines only two raise cases: the VC012 crown and the blank-code line under
  // crowns-and-bridges. VC014 in that same treatment, CUS001 under dentures and the consultation
  // with no treatment raise none.
  auto cases = cases_of_bill(id, owner);
  ASSERT_EQ(cases.size(), 2u);
  std::map<std::string, json::object> by_code;
  for (auto& c : cases) by_code[str(c, "rate_code")] = c.as_object();
  const auto& crown = by_code.at("VC012");
  // The case takes its label from the rate code rather than the line's own "Crown", its units from
  // qty 2, and its billed amount from 2 × 6,000.
  EXPECT_EQ(crown.at("label"), "Zirconia crown (5 yr)");
  EXPECT_EQ(crown.at("kind"), "crown");
  EXPECT_EQ(crown.at("units"), 2);
  EXPECT_EQ(crown.at("billed_amount"), 12000);
  EXPECT_EQ(crown.at("billed_on"), "2026-03-10");
  EXPECT_EQ(crown.at("billed_on_display"), "Tue, 10 Mar");
  EXPECT_EQ(crown.at("tooth_numbers"), (json::array{36, 37}));
  EXPECT_EQ(crown.at("stage"), "pending");
  EXPECT_EQ(crown.at("stage_label"), "To send");
  EXPECT_EQ(crown.at("auto_created"), true);
  EXPECT_EQ(crown.at("reviewed"), false);
  EXPECT_EQ(crown.at("patient_name"), "Asha Rao");
  EXPECT_EQ(crown.at("next_stages"),
            (json::array{json::object{{"stage", "at_lab"}, {"label", "At the lab"}},
                         json::object{{"stage", "cancelled"}, {"label", "Cancelled"}}}));
  // With no rate code the line's own label is kept, and the kind still comes out as crowns.
  const auto& fallback = by_code.at("");
  EXPECT_EQ(fallback.at("label"), "Bridge pontic");
  EXPECT_EQ(fallback.at("kind"), "crowns");

  const auto before = lab_rows();
  // Syncing after billing finds the one bill already covered. It raises nothing and leaves the row
  // count unchanged, while reporting both cases as pending and unreviewed.
  auto r = server.post("/lab-cases/sync", json::object{}, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("raised"), 0);
  EXPECT_EQ(r.json().at("bills_scanned"), 1);
  EXPECT_EQ(r.json().at("counts").at("pending"), 2);
  EXPECT_EQ(r.json().at("counts").at("unreviewed"), 2);
  EXPECT_EQ(lab_rows(), before);
}

TEST_F(LabApi, TwoSyncsAtOnceRaiseEachMissingCaseOnce) {
  std::vector<std::string> bills;
  for (int i = 0; i < 4; ++i)
    bills.push_back(bill_of({line("VC011", "crowns-and-bridges", 1, 4000)}));
  // Bills on file from before the register: their cases are not there yet.
  {
    // Emptying the table by hand leaves four bills whose lab lines have no case, as if they were
    // billed before the register existed.
    db::Unit u(server.app().store(), db::Mode::Write);
    u.exec("DELETE FROM lab_cases");
    u.commit();
  }
  std::vector<std::future<HttpResult>> tries;
  // Six syncs run at once on separate threads. Which of them raises each case depends on timing,
  // so only the totals are checked.
  for (int i = 0; i < 6; ++i)
    tries.push_back(std::async(std::launch::async, [&] {
      return server.post("/lab-cases/sync", json::object{}, owner.auth());
    }));
  std::int64_t raised = 0;
  for (auto& t : tries) {
    const auto r = t.get();
    ASSERT_EQ(r.status, 200) << r.body;
    raised += r.json().at("raised").as_int64();
  }
  // A total of four, four rows and four distinct bill items show that no line got two cases. A
  // single labcase.sync audit entry is expected across all six calls.
  EXPECT_EQ(raised, 4);
  EXPECT_EQ(lab_rows(), 4);
  db::Unit u(server.app().store(), db::Mode::Read);
  EXPECT_EQ(u.query_one("SELECT count(DISTINCT bill_item_id) AS n FROM lab_cases")->i64("n"), 4);
  EXPECT_EQ(
      u.query_one("SELECT count(*) AS n FROM audit_log WHERE action = 'labcase.sync'")->i64("n"),
      1);
}

TEST_F(LabApi, TheStageMachineMovesAlongItsTableAndRefusesWithItsWords) {
  pin_ist(2026, 3, 10, 11, 0);
  // A hand-raised case starts at pending, which the messages call "to send".
  const auto id = hand_case({{"rate_code", "VC011"}, {"label", "Crown 46"}});
  struct Step {
    json::object body;
    int status;
    std::string detail;  // empty: accepted
    std::string stage_after;
  };
  // Steps run in order, and each starts from the stage the previous one left. Inserting or moving
  // a step therefore changes what every later step sees.
  const std::vector<Step> steps = {
      {{{"stage", "ready"}},
       409,
       "A case that is to send cannot move to ready to fit. From here: At the lab, Cancelled.",
       "pending"},
      {{{"stage", "lost"}},
       422,
       "Unknown stage. Use one of: pending, at_lab, trial, ready, fitted, cancelled",
       "pending"},
      {{{"stage", "pending"}}, 409, "This case is already to send.", "pending"},
      {{{"stage", "at_lab"}},
       422,
       "Which lab is it going to? A case at an unnamed lab cannot be chased.",
       "pending"},
      {{{"stage", "at_lab"}, {"lab_name", "Smile Lab"}, {"on", "2026-03-11"}},
       422,
       "That date is in the future.",
       "pending"},
      {{{"stage", "at_lab"}, {"lab_name", "Smile Lab"}, {"on", "10/03/2026"}},
       422,
       "on must be YYYY-MM-DD.",
       "pending"},
      {{{"stage", "at_lab"}, {"lab_name", "Smile Lab"}, {"expected_on", "2026-03-09"}},
       422,
       "Due back before it was sent. Check the date.",
       "pending"},
      {{{"stage", "at_lab"}, {"lab_name", "Smile Lab"}, {"expected_on", "soon"}},
       422,
       "expected_on must be YYYY-MM-DD.",
       "pending"},
      {{{"stage", "at_lab"}, {"lab_name", " Smile Lab "}, {"docket_no", "D-17"}},
       200,
       "",
       "at_lab"},
      {{{"stage", "at_lab"}}, 409, "This case is already at the lab.", "at_lab"},
      {{{"stage", "fitted"}},
       409,
       "A case that is at the lab cannot move to fitted. From here: Trial, Ready to fit, "
       "Cancelled.",
       "at_lab"},
      {{{"stage", "ready"}, {"on", "2026-03-10"}}, 200, "", "ready"},
      {{{"stage", "at_lab"}, {"reason", "Shade too dark"}}, 200, "", "at_lab"},  // a remake
      {{{"stage", "trial"}}, 200, "", "trial"},
      {{{"stage", "cancelled"}, {"reason", "  "}},
       422,
       "Say why. A cancelled case keeps its reason.",
       "trial"},
      {{{"stage", "ready"}}, 200, "", "ready"},
      {{{"stage", "fitted"}}, 200, "", "fitted"},
      {{{"stage", "cancelled"}, {"reason", "late"}},
       409,
       "A case that is fitted cannot move to cancelled. From here: nothing.",
       "fitted"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(json::serialize(s.body));
    // Audit entries are counted before each step so that a refusal can be shown to have written
    // nothing.
    const auto audits = count("audit_log");
    const auto r = move(id, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.detail.empty()) {
      EXPECT_EQ(r.json().at("detail"), json::value(s.detail));
      EXPECT_EQ(count("audit_log"), audits);
    }
    // Reading the case back after every step confirms that refusals left the stage untouched.
    EXPECT_EQ(one(id, desk).at("stage"), json::value(s.stage_after));
  }
  // After the walk, the padded lab name is stored trimmed and the remake out of ready is counted
  // once with its reason. The dates, given or defaulted, all land on the pinned 10 March. Fitted
  // is final, so there is nothing left to move to.
  const auto c = one(id, desk);
  EXPECT_EQ(c.at("lab_name"), "Smile Lab");
  EXPECT_EQ(c.at("docket_no"), "D-17");
  EXPECT_EQ(c.at("remakes"), 1);
  EXPECT_EQ(c.at("remake_reason"), "Shade too dark");
  EXPECT_EQ(c.at("sent_on"), "2026-03-10");
  EXPECT_EQ(c.at("fitted_on"), "2026-03-10");
  EXPECT_EQ(c.at("trial_on"), "2026-03-10");
  EXPECT_EQ(c.at("open"), false);
  EXPECT_EQ(c.at("next_stages"), json::array{});
}

TEST_F(LabApi, ARemakeClearsWhatCameBackAndFittingNeedsItBackFirst) {
  // The clock is pinned to 20 March so that every date used below is in the past.
  pin_ist(2026, 3, 20, 11, 0);
  const auto id = hand_case({{"rate_code", "VC012"}, {"lab_name", "Smile Lab"}});
  ASSERT_EQ(move(id, {{"stage", "at_lab"}, {"on", "2026-03-10"}}).status, 200);
  ASSERT_EQ(move(id, {{"stage", "ready"}, {"on", "2026-03-15"}}).status, 200);
  // Fitting on the 14th comes before the 15th, when the case was marked ready, so it is refused
  // with that date in the message.
  auto r = move(id, {{"stage", "fitted"}, {"on", "2026-03-14"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "Fitted before it came back (Sun, 15 Mar). Check the date.");
  // Sending the case back from ready with a reason is a remake. received_on comes back null,
  // remakes goes to 1, and expected_on is worked afresh as seven days after the resend on the
  // 16th.
  r = move(id, {{"stage", "at_lab"}, {"on", "2026-03-16"}, {"reason", "Loose margin"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("received_on"), nullptr);
  EXPECT_EQ(r.json().at("remakes"), 1);
  EXPECT_EQ(r.json().at("expected_on"), "2026-03-23");
  // Back at the lab, it cannot be fitted until it returns.
  EXPECT_EQ(move(id, {{"stage", "fitted"}}).status, 409);
  ASSERT_EQ(move(id, {{"stage", "ready"}, {"on", "2026-03-18"}}).status, 200);
  ASSERT_EQ(move(id, {{"stage", "fitted"}, {"on", "2026-03-18"}}).status, 200);  // the same day
}

TEST_F(LabApi, ExpectedDatesFollowTheItemsTurnaroundAndOverdueIsWorkedFromISTDates) {
  pin_ist(2026, 3, 10, 23, 45);  // late evening in India, still the 10th there
  // Expected dates count from the 10 March send: VC011 takes five days to the 15th, VC027 fourteen
  // days to the 24th, and a case with no rate code seven days to the 17th.
  const auto pfm = hand_case({{"rate_code", "VC011"}, {"lab_name", "A"}});
  const auto cast = hand_case({{"rate_code", "VC027"}, {"lab_name", "A"}});
  const auto plain = hand_case({{"label", "Night guard"}, {"lab_name", "A"}});
  for (const auto& [id, expected] : std::vector<std::pair<std::string, std::string>>{
           {pfm, "2026-03-15"}, {cast, "2026-03-24"}, {plain, "2026-03-17"}}) {
    auto r = move(id, {{"stage", "at_lab"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("sent_on"), "2026-03-10");
    EXPECT_EQ(r.json().at("expected_on"), json::value(expected)) << id;
  }
  // Marking the plain case ready takes it out of the overdue reckoning for the rest of the test.
  ASSERT_EQ(move(plain, {{"stage", "ready"}}).status, 200);

  pin_ist(2026, 3, 15, 9, 0);  // the crown is due back today
  auto c = one(pfm, desk);
  // A case due back on the day itself is not yet overdue, and overdue_days stays null rather than
  // 0.
  EXPECT_EQ(c.at("overdue"), false);
  EXPECT_EQ(c.at("overdue_days"), nullptr);
  EXPECT_EQ(c.at("expected_on_display"), "Sun, 15 Mar");
  pin_ist(2026, 3, 16, 0, 10);  // ten past midnight in India: a day late
  c = one(pfm, desk);
  // From the first minutes of the next IST day the case is one day late, having waited 16 − 10 = 6
  // days.
  EXPECT_EQ(c.at("overdue"), true);
  EXPECT_EQ(c.at("overdue_days"), 1);
  EXPECT_EQ(c.at("waiting_days"), 6);
  pin_ist(2026, 4, 30, 9, 0);
  EXPECT_EQ(one(plain, desk).at("overdue"), false);  // back at the clinic: never overdue
  // By 30 April both cases still at the lab are overdue. The list puts the VC011 case, due on the
  // 15th, before the VC027 case, due on the 24th.
  auto list = server.get("/lab-cases?stage=overdue", desk.auth());
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json().at("items").as_array().size(), 2u);
  EXPECT_EQ(list.json().at("items").at(0).at("id"), json::value(pfm));  // due back first
  EXPECT_EQ(list.json().at("counts").at("overdue"), 2);
  EXPECT_EQ(list.json().at("labs"), json::array{"A"});
}

TEST_F(LabApi, SplitsDivideTheMoneySoThePartsAddUpToTheRupee) {
  pin_ist(2026, 3, 10, 11, 0);
  struct Case {
    std::int64_t units, billed, cost, moved;
    std::int64_t part_billed, part_cost;
  };
  // Each part matches the moved share rounded down. For example, 10,000 × 2 / 6 = 3,333.3 gives
  // 3,333, 3,001 × 2 / 6 = 1,000.3 gives 1,000, and 7 × 4 / 5 = 5.6 gives 5. The remainder takes
  // whatever is left, so no rupee is lost.
  const std::vector<Case> cases = {
      {6, 10000, 3001, 2, 3333, 1000},  // the remainder keeps 6667 and 2001
      {3, 1000, 1000, 1, 333, 333},          {7, 9999, 1, 3, 4285, 0}, {5, 1, 7, 4, 0, 5},
      {32, 100003, 99997, 31, 96877, 96872},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.units) + " units, " + std::to_string(k.billed));
    // Each split starts from a fresh hand case holding the units and billed amount under test.
    const auto id =
        hand_case({{"label", "Bridge"}, {"units", k.units}, {"billed_amount", k.billed}});
    // lab_cost is patched in as the owner, since the desk may not set it.
    ASSERT_EQ(
        server.patch("/lab-cases/" + id, json::object{{"lab_cost", k.cost}}, owner.auth()).status,
        200);
    auto r =
        server.post("/lab-cases/" + id + "/split", json::object{{"units", k.moved}}, owner.auth());
    ASSERT_EQ(r.status, 201) << r.body;
    const auto both = r.json();
    const auto& part = both.at("part");
    const auto& rest = both.at("remainder");
    EXPECT_EQ(part.at("billed_amount"), k.part_billed);
    EXPECT_EQ(part.at("lab_cost"), k.part_cost);
    EXPECT_EQ(part.at("billed_amount").as_int64() + rest.at("billed_amount").as_int64(), k.billed);
    EXPECT_EQ(part.at("lab_cost").as_int64() + rest.at("lab_cost").as_int64(), k.cost);
    EXPECT_EQ(part.at("units").as_int64() + rest.at("units").as_int64(), k.units);
    // The remainder keeps the original case id.
    EXPECT_EQ(rest.at("id"), json::value(id));
  }
}

TEST_F(LabApi, APartialSendSplitsOffTheTeethGoingAndKeepsTheLineage) {
  pin_ist(2026, 3, 10, 11, 0);
  const auto bill =
      bill_of({line("VC011", "crowns-and-bridges", 6, 2000, "Crowns", {11, 12, 13, 21, 22, 23})});
  // The bill's single six-unit line raises one case covering all six teeth.
  const auto id = str(cases_of_bill(bill, desk).at(0), "id");
  const auto before = lab_rows();
  // Naming a tooth the case does not cover is refused, and the message lists the teeth it does
  // cover.
  auto r = move(
      id, {{"stage", "at_lab"}, {"tooth_numbers", json::array{11, 99}}, {"lab_name", "Smile Lab"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"),
            "Tooth 99 is not on this case. It covers 11, 12, 13, 21, 22, 23.");
  // A refused move takes its split back with it.
  r = move(id, {{"stage", "at_lab"}, {"units", 2}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(lab_rows(), before);

  // Sending two of the six teeth splits them off as a new case at the lab, billed 2 × 2,000 =
  // 4,000. The original stays pending with the other four teeth and 8,000.
  r = move(
      id, {{"stage", "at_lab"}, {"tooth_numbers", json::array{21, 22}}, {"lab_name", "Smile Lab"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto part = r.json();
  EXPECT_NE(part.at("id"), json::value(id));
  EXPECT_EQ(part.at("stage"), "at_lab");
  EXPECT_EQ(part.at("units"), 2);
  EXPECT_EQ(part.at("tooth_numbers"), (json::array{21, 22}));
  EXPECT_EQ(part.at("billed_amount"), 4000);
  EXPECT_EQ(part.at("auto_created"), false);
  {
    // Moving the new part keeps when it was made.
    db::Unit u(server.app().store(), db::Mode::Read);
    const auto made = u.query_one("SELECT created_at FROM lab_cases WHERE id = ?",
                                  {std::string(part.at("id").as_string())});
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->str("created_at").empty());
  }
  // Lineage ties both parts back to the one six-unit bill line.
  EXPECT_EQ(part.at("lineage").at("parts"), 2);
  EXPECT_EQ(part.at("lineage").at("line_units"), 6);
  const auto rest = one(id, desk);
  EXPECT_EQ(rest.at("stage"), "pending");
  EXPECT_EQ(rest.at("units"), 4);
  EXPECT_EQ(rest.at("tooth_numbers"), (json::array{11, 12, 13, 23}));
  EXPECT_EQ(rest.at("billed_amount"), 8000);
  // The remainder reports reviewed as true, and its lineage lists the part now at the lab as a
  // sibling.
  EXPECT_EQ(rest.at("reviewed"), true);
  EXPECT_EQ(rest.at("lineage").at("siblings").at(0).at("stage_label"), "At the lab");
  EXPECT_EQ(rest.at("lineage").at("part_index").as_int64() +
                part.at("lineage").at("part_index").as_int64(),
            3);

  // Split refusals, in their order.
  struct Refusal {
    json::object body;
    int status;
    std::string detail;
  };
  // A null units count is refused, and so is splitting off all 4 units the remainder now holds.
  const std::vector<Refusal> refusals = {
      {{{"units", nullptr}}, 422, "Say how many units are going, or which teeth."},
      {{{"units", 4}},
       422,
       "That is all 4 units. Splitting is for sending part of a case — move the whole thing "
       "instead."},
  };
  for (const auto& k : refusals) {
    r = server.post("/lab-cases/" + id + "/split", k.body, desk.auth());
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(k.detail));
  }
  // A hand case given no units is a single unit and cannot be split.
  const auto single = hand_case({{"label", "Veneer"}});
  r = server.post("/lab-cases/" + single + "/split", json::object{{"units", 1}}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This case is a single unit — there is nothing to split off.");
  // Once cancelled, the remainder refuses splits with a different message.
  ASSERT_EQ(move(id, {{"stage", "cancelled"}, {"reason", "Patient moved"}}).status, 200);
  r = server.post("/lab-cases/" + id + "/split", json::object{{"units", 1}}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            "This case is cancelled. There is nothing left to send in phases.");
}

TEST_F(LabApi, TheFrontDeskNeverSeesNorChangesWhatTheLabCharges) {
  const auto id = hand_case({{"rate_code", "VC012"}, {"units", 2}});
  // As owner the cost side is visible: VC012's standard cost for two units comes out at 2,000,
  // shown beside the typed 1,800.
  auto r = server.patch("/lab-cases/" + id, json::object{{"lab_cost", 1800}}, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("lab_cost"), 1800);
  EXPECT_EQ(r.json().at("standard_cost"), 2000);
  EXPECT_EQ(r.json().at("has_rate"), true);
  EXPECT_EQ(r.json().at("needs_cost"), false);

  // The same six keys must be missing, for both desk and dentist, from the single case and the
  // first listed case. unit_cost must also be missing from the first catalogue item.
  const char* cost_keys[] = {"lab_cost",  "lab_invoice_no", "standard_cost",
                             "cost_note", "has_rate",       "needs_cost"};
  for (const auto* who : {&desk, &dentist}) {
    const auto c = one(id, *who).as_object();
    for (const auto* k : cost_keys) EXPECT_FALSE(c.contains(k)) << k;
    const auto listed = server.get("/lab-cases", who->auth()).json();
    EXPECT_EQ(listed.at("can_see_cost"), false);
    for (const auto* k : cost_keys)
      EXPECT_FALSE(listed.at("items").at(0).as_object().contains(k)) << k;
    const auto cat = server.get("/lab-cases/catalogue", who->auth()).json();
    EXPECT_FALSE(cat.at("items").at(0).as_object().contains("unit_cost"));
  }
  EXPECT_EQ(
      server.get("/lab-cases/catalogue", owner.auth()).json().at("items").at(0).at("unit_cost"),
      500);
  const auto audits = count("audit_log");
  // Each body touches cost, even just to clear it, and is refused whole. The shade sent alongside
  // the invoice number is not kept either, and no audit entry is written.
  for (const auto& body : {json::object{{"lab_cost", 1}}, json::object{{"lab_cost", nullptr}},
                           json::object{{"lab_invoice_no", "INV-1"}, {"shade", "A2"}}}) {
    r = server.patch("/lab-cases/" + id, body, desk.auth());
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.json().at("detail"), "What the lab charges is owner-only.");
  }
  EXPECT_EQ(count("audit_log"), audits);
  EXPECT_EQ(one(id, owner).at("shade"), "");
  EXPECT_EQ(one(id, owner).at("lab_cost"), 1800);
  // Without cost fields the desk can edit, and the padded shade is stored trimmed.
  r = server.patch("/lab-cases/" + id, json::object{{"shade", " A2 "}, {"notes", "Rush"}},
                   desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("shade"), "A2");
  EXPECT_EQ(r.json().at("reviewed"), true);
}

TEST_F(LabApi, HandCasesAndPatchesCheckTheirDates) {
  pin_ist(2026, 3, 10, 11, 0);
  // With neither a label nor a rate code, the case is refused for saying nothing about the work.
  auto r = server.post("/lab-cases", json::object{{"patient_id", patient_id}}, desk.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "Say what the work is — a crown, a denture, an appliance.");
  r = server.post(
      "/lab-cases",
      json::object{{"patient_id", patient_id}, {"label", "Crown"}, {"billed_on", "2026-03-11"}},
      desk.auth());
  EXPECT_EQ(r.json().at("detail"),
            "A case cannot be billed in the future — it tracks work already charged for.");
  r = server.post(
      "/lab-cases",
      json::object{{"patient_id", patient_id}, {"label", "Crown"}, {"billed_on", "March"}},
      desk.auth());
  EXPECT_EQ(r.json().at("detail"), "billed_on must be YYYY-MM-DD.");
  // An unknown patient is a 404, and none of these refusals created a row.
  r = server.post("/lab-cases", json::object{{"patient_id", "PAT-NOPE22"}, {"label", "Crown"}},
                  desk.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "Patient not found");
  EXPECT_EQ(lab_rows(), 0);

  // A lower-case rate code is stored upper-cased and supplies the label from the catalogue.
  const auto id = hand_case({{"rate_code", "vc009"}, {"lab_name", "Smile Lab"}});
  EXPECT_EQ(one(id, desk).at("label"), "Invisible retainer");
  EXPECT_EQ(one(id, desk).at("rate_code"), "VC009");
  ASSERT_EQ(move(id, {{"stage", "at_lab"}, {"on", "2026-03-08"}}).status, 200);
  // The expected date may not fall before the 8 March send date, but it can be cleared with null.
  r = server.patch("/lab-cases/" + id, json::object{{"expected_on", "2026-03-07"}}, desk.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "Due back before it was sent (Sun, 8 Mar). Check the date.");
  r = server.patch("/lab-cases/" + id, json::object{{"expected_on", nullptr}}, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("expected_on"), nullptr);
  ASSERT_EQ(move(id, {{"stage", "cancelled"}, {"reason", "Not needed"}}).status, 200);
  // A cancelled case refuses further edits with 409.
  r = server.patch("/lab-cases/" + id, json::object{{"notes", "x"}}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This case has been cancelled.");
  EXPECT_EQ(server.get("/lab-cases/LAB-NOPE22", desk.auth()).json().at("detail"),
            "No such lab case");
}

TEST_F(LabApi, VoidingABillCancelsItsOpenCasesAndWorkSentBlocksDeletingIt) {
  pin_ist(2026, 3, 10, 11, 0);
  const auto bill = bill_of({line("VC011", "crowns-and-bridges", 1, 4000),
                             line("VC024", "veneers-and-smile-design", 1, 9000),
                             line("VC026", "dentures", 1, 15000)});
  // Each of the three lab lines raised one case; below they are keyed by rate code.
  auto cases = cases_of_bill(bill, desk);
  ASSERT_EQ(cases.size(), 3u);
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) ids[str(c, "rate_code")] = str(c, "id");
  const auto sent = ids.at("VC024");
  ASSERT_EQ(move(sent, {{"stage", "at_lab"}, {"lab_name", "Smile Lab"}}).status, 200);

  // With one case already at the lab, the bill cannot be deleted.
  auto r = server.del("/bills/" + bill, owner.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            "This bill cannot be deleted because lab work has already been sent against it. Void "
            "it instead — that keeps the record and the reason.");

  const auto fitted = ids.at("VC026");
  ASSERT_EQ(move(fitted, {{"stage", "at_lab"}, {"lab_name", "Smile Lab"}}).status, 200);
  ASSERT_EQ(move(fitted, {{"stage", "ready"}}).status, 200);
  ASSERT_EQ(move(fitted, {{"stage", "fitted"}}).status, 200);
  // Voiding cancels only the two cases still open, one pending and one at the lab; the fitted
  // denture stays fitted.
  r = server.post("/bills/" + bill + "/void", json::object{{"reason", "Wrong patient"}},
                  owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("lab_cases_cancelled"), 2);
  EXPECT_EQ(one(fitted, desk).at("stage"), "fitted");  // the work happened
  const auto cancelled = one(ids.at("VC011"), desk);
  EXPECT_EQ(cancelled.at("stage"), "cancelled");
  // The cancel reason is built from the bill id and the void reason.
  EXPECT_EQ(cancelled.at("cancel_reason"), json::value("Bill " + bill + " voided: Wrong patient"));
  // A sync afterwards raises nothing for the voided bill's lines, including those whose cases were
  // cancelled.
  EXPECT_EQ(server.post("/lab-cases/sync", json::object{}, desk.auth()).json().at("raised"), 0);

  // A bill whose cases never left goes with them.
  const auto fresh = bill_of({line("VC012", "crowns-and-bridges", 1, 7000)});
  const auto fresh_case = str(cases_of_bill(fresh, desk).at(0), "id");
  // Here deleting the bill also removes its never-sent case, which then reads as 404.
  r = server.del("/bills/" + fresh, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(server.get("/lab-cases/" + fresh_case, desk.auth()).status, 404);
}

TEST_F(LabApi, StandardRatesFillWhatTheyCanOnlyWhenPressed) {
  // Four hand cases: two units of VC011, one VC027, one VC005, and a VC011 whose cost the owner
  // types in.
  const auto two_pfm = hand_case({{"rate_code", "VC011"}, {"units", 2}});
  const auto cast = hand_case({{"rate_code", "VC027"}});
  const auto implant = hand_case({{"rate_code", "VC005"}});
  const auto typed = hand_case({{"rate_code", "VC011"}});
  ASSERT_EQ(
      server.patch("/lab-cases/" + typed, json::object{{"lab_cost", 900}}, owner.auth()).status,
      200);
  auto r = server.post("/lab-cases/apply-standard-rates", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json().at("detail"), "What the lab charges is owner-only.");

  // Without overwrite only empty costs are filled. The two-unit VC011 gets 1,000, VC027 is counted
  // as needing teeth, VC005 has no standard rate, and the typed 900 is left alone.
  r = server.post("/lab-cases/apply-standard-rates", json::object{}, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("filled"), 1);
  EXPECT_EQ(r.json().at("rate_needs_teeth"), 1);
  EXPECT_EQ(r.json().at("no_standard_rate"), 1);
  EXPECT_EQ(one(two_pfm, owner).at("lab_cost"), 1000);
  EXPECT_EQ(one(two_pfm, owner).at("reviewed"), true);  // raised by hand, so reviewed already
  EXPECT_EQ(one(cast, owner).at("needs_cost"), true);
  EXPECT_EQ(one(implant, owner).at("lab_cost"), nullptr);
  EXPECT_EQ(one(typed, owner).at("lab_cost"), 900);
  // A second run finds nothing left that it can fill.
  r = server.post("/lab-cases/apply-standard-rates", json::object{}, owner.auth());
  EXPECT_EQ(r.json().at("filled"), 0);

  // With overwrite, the typed cost is replaced by the one-unit VC011 standard of 500.
  r = server.post("/lab-cases/apply-standard-rates", json::object{{"overwrite", true}},
                  owner.auth());
  EXPECT_EQ(r.json().at("filled"), 1);
  EXPECT_EQ(one(typed, owner).at("lab_cost"), 500);
  // Once six teeth are given, VC027 gets a standard cost of 2,400.
  ASSERT_EQ(server
                .patch("/lab-cases/" + cast,
                       json::object{{"tooth_numbers", json::array{1, 2, 3, 4, 5, 6}}}, owner.auth())
                .status,
            200);
  EXPECT_EQ(one(cast, owner).at("standard_cost"), 2400);
}

// Two labs across February and March, worked by hand:
//   Feb, Smile Lab: crowns 1000 + 1500, one unknown ("Veneer 11"); paid 2000
//     -> cost 2500, due 500, incomplete
//   Feb, Apex Dental: a denture 2800, one cancelled after sending at 1200; paid 3000
//     -> cost 2800, due -200, credit 200, settled
//   Mar, Smile Lab: a retainer 800; nothing paid -> due 800, unpaid
//   Mar, Apex Dental: no cases, a payment of 500 -> cost 0, due -500, settled
//   Feb total due 300, Mar 300, all 600.
TEST_F(LabApi, TheLedgerOfTwoLabsAcrossTwoMonthsWithACredit) {
  // The clock is pinned to 10 February so that the February send dates are in the past.
  pin_ist(2026, 2, 10, 11, 0);
  // Raises a hand case, sets the owner's cost when one is given, and sends the case to the named
  // lab on the given date. A null cost leaves the case unpriced.
  const auto sent = [&](json::object body, const char* lab, const char* on,
                        std::optional<std::int64_t> cost) {
    const auto id = hand_case(body);
    if (cost) {
      EXPECT_EQ(
          server.patch("/lab-cases/" + id, json::object{{"lab_cost", *cost}}, owner.auth()).status,
          200);
    }
    EXPECT_EQ(move(id, {{"stage", "at_lab"}, {"lab_name", lab}, {"on", on}}).status, 200);
    return id;
  };
  sent({{"rate_code", "VC012"}}, "Smile Lab", "2026-02-02", 1000);
  sent({{"rate_code", "VC013"}}, "Smile Lab", "2026-02-05", 1500);
  sent({{"rate_code", "VC024"}, {"label", "Veneer 11"}}, "Smile Lab", "2026-02-06", std::nullopt);
  sent({{"rate_code", "VC026"}}, "Apex Dental", "2026-02-03", 2800);
  const auto dropped = sent({{"rate_code", "VC027"}}, "Apex Dental", "2026-02-04", 1200);
  ASSERT_EQ(move(dropped, {{"stage", "cancelled"}, {"reason", "Patient declined"}}).status, 200);
  hand_case({{"rate_code", "VC011"}});  // never sent: not in the ledger
  // The clock moves to 12 March before the March send; that date also becomes the default paid_on
  // below.
  pin_ist(2026, 3, 12, 11, 0);
  sent({{"rate_code", "VC009"}}, "Smile Lab", "2026-03-03", 800);

  // Records a payment to a lab for a month as the owner; the padded method is stored trimmed.
  const auto pay = [&](const char* lab, const char* period, std::int64_t amount) {
    auto r = server.post(
        "/lab-settlements",
        json::object{
            {"lab_name", lab}, {"period", period}, {"amount", amount}, {"method", " bank "}},
        owner.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return r;
  };
  auto r = pay("Smile Lab", "2026-02", 2000);
  EXPECT_EQ(r.json().at("amount_display"), "₹2,000");
  EXPECT_EQ(r.json().at("paid_on"), "2026-03-12");
  pay("Apex Dental", "2026-02", 3000);
  pay("Apex Dental", "2026-03", 500);

  r = server.get("/lab-cases/ledger?months=2", owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto l = r.json();
  EXPECT_EQ(l.at("window_months"), 2);
  EXPECT_EQ(l.at("grouped_by"), "sent_on");
  EXPECT_EQ(l.at("labs"), (json::array{"Apex Dental", "Smile Lab"}));
  EXPECT_EQ(l.at("total_due"), 600);
  EXPECT_EQ(l.at("total_due_display"), "₹600");
  const auto& months = l.at("months").as_array();
  ASSERT_EQ(months.size(), 2u);
  const auto& mar = months[0];
  const auto& feb = months[1];
  EXPECT_EQ(mar.at("period"), "2026-03");
  EXPECT_EQ(mar.at("label"), "March 2026");
  // March due is the 800 owed for the retainer, less the 500 paid to the lab that had no March
  // cases.
  EXPECT_EQ(mar.at("due"), 300);
  EXPECT_EQ(feb.at("label"), "February 2026");
  // February's cost is 2,500 + 2,800 = 5,300, leaving out the cancelled 1,200. Paid is 2,000 +
  // 3,000 = 5,000, and due is 500 − 200 = 300. The cancelled case is counted apart from the four
  // others.
  EXPECT_EQ(feb.at("cost"), 5300);
  EXPECT_EQ(feb.at("paid"), 5000);
  EXPECT_EQ(feb.at("due"), 300);
  EXPECT_EQ(feb.at("cases"), 4);
  EXPECT_EQ(feb.at("unpriced_cases"), 1);
  EXPECT_EQ(feb.at("cancelled_cases"), 1);

  // Rows by due, highest first.
  const auto& smile_feb = feb.at("labs").at(0);
  EXPECT_EQ(smile_feb.at("lab_name"), "Smile Lab");
  EXPECT_EQ(smile_feb.at("cost"), 2500);
  EXPECT_EQ(smile_feb.at("due"), 500);
  EXPECT_EQ(smile_feb.at("state"), "incomplete");
  EXPECT_EQ(smile_feb.at("unpriced_labels"), json::array{"Veneer 11"});
  EXPECT_EQ(smile_feb.at("period_label"), "February 2026");
  EXPECT_EQ(smile_feb.at("payments").at(0).at("method"), "bank");
  // The lab paid 3,000 against 2,800 is 200 in credit, yet counts as settled.
  const auto& apex_feb = feb.at("labs").at(1);
  EXPECT_EQ(apex_feb.at("cost"), 2800);
  EXPECT_EQ(apex_feb.at("cancelled_cases"), 1);
  EXPECT_EQ(apex_feb.at("cancelled_cost"), 1200);
  EXPECT_EQ(apex_feb.at("due"), -200);
  EXPECT_EQ(apex_feb.at("due_display"), "-₹200");
  EXPECT_EQ(apex_feb.at("credit"), 200);
  EXPECT_EQ(apex_feb.at("state"), "settled");
  EXPECT_EQ(mar.at("labs").at(0).at("lab_name"), "Smile Lab");
  EXPECT_EQ(mar.at("labs").at(0).at("state"), "unpaid");
  // A payment in a month with no cases still shows as a row, with cost 0 and 500 in credit.
  const auto& apex_mar = mar.at("labs").at(1);
  EXPECT_EQ(apex_mar.at("cost"), 0);
  EXPECT_EQ(apex_mar.at("credit"), 500);
  EXPECT_EQ(apex_mar.at("state"), "settled");

  // One month back leaves February out.
  r = server.get("/lab-cases/ledger?months=1", owner.auth());
  EXPECT_EQ(r.json().at("months").as_array().size(), 1u);
  EXPECT_EQ(r.json().at("total_due"), 300);
}

TEST_F(LabApi, PaymentsToLabsAreTheOwnersAndTwoRemovalsAtOnceRemoveOnce) {
  pin_ist(2026, 3, 12, 11, 0);
  struct Refused {
    const vc::test::StaffLogin* who;
    json::object body;
    int status;
    std::string detail;
  };
  // Neither desk nor dentist may record a payment, paid_on cannot be later than the pinned 12
  // March, and a month of 13 or an amount of 0 is refused.
  const std::vector<Refused> refusals = {
      {&desk,
       {{"period", "2026-03"}, {"amount", 100}},
       403,
       "Recording a payment to a lab is owner-only."},
      {&dentist,
       {{"period", "2026-03"}, {"amount", 100}},
       403,
       "Recording a payment to a lab is owner-only."},
      {&owner,
       {{"period", "2026-03"}, {"amount", 100}, {"paid_on", "2026-03-13"}},
       422,
       "A payment cannot be dated in the future."},
      {&owner, {{"period", "2026-13"}, {"amount", 100}}, 422, ""},
      {&owner, {{"period", "2026-03"}, {"amount", 0}}, 422, ""},
  };
  for (const auto& k : refusals) {
    SCOPED_TRACE(json::serialize(k.body));
    auto r = server.post("/lab-settlements", k.body, k.who->auth());
    EXPECT_EQ(r.status, k.status) << r.body;
    // An empty detail means only the status is checked.
    if (!k.detail.empty()) {
      EXPECT_EQ(r.json().at("detail"), json::value(k.detail));
    }
  }
  // None of the refused attempts wrote a row.
  EXPECT_EQ(count("lab_settlements"), 0);
  EXPECT_EQ(server.get("/lab-cases/ledger", desk.auth()).json().at("detail"),
            "What the clinic pays its labs is owner-only.");

  auto made =
      server.post("/lab-settlements",
                  json::object{{"lab_name", "Smile Lab"}, {"period", "2026-03"}, {"amount", 1500}},
                  owner.auth());
  ASSERT_EQ(made.status, 201) << made.body;
  const auto id = str(made.json(), "id");
  EXPECT_EQ(server.del("/lab-settlements/" + id, desk.auth()).status, 403);
  std::vector<std::future<HttpResult>> tries;
  // Four owner deletes of the same payment race each other; exactly one may succeed, and the rest
  // must find it gone.
  for (int i = 0; i < 4; ++i)
    tries.push_back(std::async(std::launch::async,
                               [&] { return server.del("/lab-settlements/" + id, owner.auth()); }));
  int removed = 0;
  for (auto& t : tries) {
    const auto r = t.get();
    if (r.status == 200) {
      ++removed;
      EXPECT_EQ(r.json().at("deleted"), json::value(id));
    } else {
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(r.json().at("detail"), "Payment not found");
    }
  }
  EXPECT_EQ(removed, 1);
  // Afterwards the table is empty, and the audit log holds one deletion entry, matching the single
  // success.
  EXPECT_EQ(count("lab_settlements"), 0);
  db::Unit u(server.app().store(), db::Mode::Read);
  EXPECT_EQ(u.query_one("SELECT count(*) AS n FROM audit_log WHERE action = 'lab.payment.delete'")
                ->i64("n"),
            1);
}

}  // namespace
}  // namespace vc::lab
