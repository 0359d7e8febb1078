#include <gtest/gtest.h>

#include "app/core/store.h"
#include "app/core/table.h"
#include "app/core/text.h"
#include "app/patients/name_pairs.h"
#include "app/patients/register.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::patients {
namespace {

// Every search runs both with the trigram index and with the plain scan
// (other dialects, and fragments too short for trigrams); they must agree.
class SearchTest : public ::testing::TestWithParam<bool> {
 protected:
  test::TempDir dir;
  std::unique_ptr<db::Store> store =
      db::Store::open("sqlite:///" + (dir.path() / "p.db").string(), {.readers = 2});
  const db::Scope clinic = test::scope_of("CLN-A");

  void SetUp() override {
    db::Unit u(*store, db::Mode::Write);
    db::create_missing(u, {&patients_table(), &name_pairs_table()});
    if (GetParam()) ensure_search_index(u);
    add(u, "PAT-000001", "Asha Rao", "9876543210");
    add(u, "PAT-000002", "Ravi Sharma", "9123456780");
    add(u, "PAT-000003", "Meera ASHAnti", "7000000001");
    add(u, "PAT-000004", "Twin 56789", "8000000002");
    add(u, "PAT-000005", "Ashok 100%", "8000000003");
    add(u, "PAT-000006", "Asha Former", "9876543299", "CLN-A", false);  // anonymised
    add(u, "PAT-000007", "Asha Elsewhere", "9876543210", "CLN-B");
    add(u, "PAT-000008", "Bina", "");
    u.commit();
  }

  static void add(db::Unit& u, const char* id, const char* name, const char* phone,
                  const char* clinic_id = "CLN-A", bool active = true) {
    Patient p;
    p.id = id;
    p.name = name;
    p.phone = phone;
    p.active = active;
    insert_patient(u, test::scope_of(clinic_id), p);
  }

  std::vector<std::string> names(std::string_view q, std::int64_t limit = 50,
                                 std::int64_t offset = 0, std::int64_t* total = nullptr) {
    db::Unit u(*store, db::Mode::Read);
    const auto page = search_patients(u, clinic, q, limit, offset);
    if (total) *total = page.total;
    std::vector<std::string> out;
    for (const auto& p : page.items) out.push_back(p.name);
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_P(SearchTest, MatchesNamesAnywhereInAnyCaseAndPhonesByTheirDigits) {
  struct Case {
    const char* q;
    Names expected;
  } cases[] = {
      {"asha", {"Asha Rao", "Meera ASHAnti"}},
      {"  ASHA ", {"Asha Rao", "Meera ASHAnti"}},  // trimmed for the name
      {"sh", {"Asha Rao", "Ashok 100%", "Meera ASHAnti", "Ravi Sharma"}},
      {"43210", {"Asha Rao"}},
      {"98765-432", {"Asha Rao"}},  // phone digits in the order typed, other characters dropped
      {"56789", {"Twin 56789"}},    // five digits also match a name holding them
      {"345678", {"Ravi Sharma"}},
      {"100%", {"Ashok 100%"}},  // LIKE wildcards are taken literally
      {"%", {"Ashok 100%"}},
      {"_", {}},
      {"nobody", {}},
      {"ash*", {}},  // no operator of the full-text syntax gets through
      {"a\"sha", {}},
      {"asha OR ravi", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.q), c.expected) << "q=" << c.q;
}

// Two or three letters are answered from the name pairs; what they find must
// be what a plain "contains, in any case" finds over the same register.
TEST_P(SearchTest, ShortFragmentsFindEveryNameHoldingThem) {
  {
    db::Unit u(*store, db::Mode::Write);
    add(u, "PAT-000009", "Ana-Maria D'Souza", "8000000004");
    add(u, "PAT-000010", "SHANTANU Rao", "8000000005");
    add(u, "PAT-000011", "Priyanka (Pinky)", "8000000006");
    add(u, "PAT-000012", "Zoë Anand", "8000000007");
    u.commit();
  }
  const std::vector<std::string> active = {
      "Asha Rao", "Ravi Sharma",       "Meera ASHAnti", "Twin 56789",       "Ashok 100%",
      "Bina",     "Ana-Maria D'Souza", "SHANTANU Rao",  "Priyanka (Pinky)", "Zoë Anand"};
  for (const std::string q :
       {"as", "AS", "sH", "sha", "SHA", "an", "ANa", "ao",  "rao", "ma", "ar",
        "nt", "ky", "ë",  "oë",  "za",  "ou", "'s",  "a-m", "zz",  "qz", "hra"}) {
    Names expected;
    for (const auto& name : active)
      if (core::ascii_lower(name).find(core::ascii_lower(q)) != std::string::npos)
        expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    std::int64_t total = -1;
    EXPECT_EQ(names(q, 50, 0, &total), expected) << "q=" << q;
    EXPECT_EQ(total, static_cast<std::int64_t>(expected.size())) << "q=" << q;
  }
}

TEST_P(SearchTest, NamePairsAreMadeForADatabaseFromBeforeThem) {
  // A database from before the pairs: they are made for every clinic's
  // active patients, once.
  {
    db::Unit u(*store, db::Mode::Write);
    u.exec("DELETE FROM patient_name_pairs");
    ensure_name_pairs(u);
    ensure_name_pairs(u);  // a second start finds them made
    u.commit();
  }
  EXPECT_EQ(names("as"), (Names{"Asha Rao", "Ashok 100%", "Meera ASHAnti"}));
  EXPECT_EQ(names("arm"), Names{"Ravi Sharma"});
  EXPECT_EQ(names("ew"), Names{});  // "Asha Elsewhere" is another clinic's
  EXPECT_EQ(names("fo"), Names{});  // "Asha Former" is anonymised
  {
    db::Unit u(*store, db::Mode::Read);
    EXPECT_EQ(u.query_one("SELECT count(*) AS n FROM patient_name_pairs WHERE clinic_id = ? AND "
                          "pair = ?",
                          {"CLN-B", "ew"})
                  ->i64("n"),
              1);
  }
}

TEST_P(SearchTest, NeverShowsAnonymisedPatientsOrAnotherClinics) {
  EXPECT_EQ(names("9876543"), Names{"Asha Rao"});
  EXPECT_EQ(names("Former"), Names{});
  EXPECT_EQ(names("Elsewhere"), Names{});
}

TEST_P(SearchTest, CountsEveryMatchAndPagesInNameOrder) {
  std::int64_t total = 0;
  EXPECT_EQ(names("", 50, 0, &total), (Names{"Asha Rao", "Ashok 100%", "Bina", "Meera ASHAnti",
                                             "Ravi Sharma", "Twin 56789"}));
  EXPECT_EQ(total, 6);

  EXPECT_EQ(names("", 2, 1, &total), (Names{"Ashok 100%", "Bina"}));
  EXPECT_EQ(total, 6);

  EXPECT_EQ(names("a", 2, 4, &total), (Names{"Ravi Sharma"}));
  EXPECT_EQ(total, 5);

  EXPECT_EQ(names("a", 10, 9, &total), Names{});
  EXPECT_EQ(total, 5);

  EXPECT_EQ(names("a", 0, 0, &total), Names{});
  EXPECT_EQ(total, 5);
}

TEST_P(SearchTest, PagesStayInOrderAndCountedWhenMatchesAreMany) {
  // A thousand and more matches: pages deep in the list still line up, and
  // the total counts the matches past the page too.
  const int w = 1000;
  {
    db::Unit u(*store, db::Mode::Write);
    for (int i = 0; i < w + 100; ++i) {
      const auto n = std::to_string(10000 + i);
      add(u, ("PAT-W" + n).c_str(), ("Walk " + n).c_str(), "9000000000");
    }
    u.commit();
  }
  const auto walk = [](int i) { return "Walk " + std::to_string(10000 + i); };
  struct Case {
    const char* q;
    std::int64_t limit, offset, total;
    Names expected;
  } cases[] = {
      {"walk", 2, 0, w + 100, {walk(0), walk(1)}},
      {"walk", 3, w - 1, w + 100, {walk(w - 1), walk(w), walk(w + 1)}},
      {"walk", 50, w + 98, w + 100, {walk(w + 98), walk(w + 99)}},
      {"walk", 5, w + 100, w + 100, {}},
      {"", 1, w + 105, w + 106, {"Walk " + std::to_string(10000 + w + 99)}},  // after 6 others
      {"900000", 1, 0, w + 100, {walk(0)}},         // the phones match too
      {"walk 1000", 2, 0, 10, {walk(0), walk(1)}},  // a narrow search in one walk
      {"wa", 3, w - 1, w + 100, {walk(w - 1), walk(w), walk(w + 1)}},  // from the name pairs
      {"ALK", 2, w + 99, w + 100, {walk(w + 99)}},
      {"al", 0, 0, w + 100, {}},
  };
  for (const auto& c : cases) {
    std::int64_t total = 0;
    EXPECT_EQ(names(c.q, c.limit, c.offset, &total), c.expected)
        << "q=" << c.q << " offset=" << c.offset;
    EXPECT_EQ(total, c.total) << "q=" << c.q << " offset=" << c.offset;
  }
}

TEST_P(SearchTest, FollowsRenamesAndDeletions) {
  {
    db::Unit u(*store, db::Mode::Write);
    u.exec("UPDATE patients SET name = ?, phone = ? WHERE id = ?",
           {"Kavita Joshi", "9555512345", "PAT-000002"});
    u.exec("DELETE FROM patients WHERE id = ?", {"PAT-000003"});
    u.commit();
  }
  EXPECT_EQ(names("kavita"), Names{"Kavita Joshi"});
  EXPECT_EQ(names("55512"), Names{"Kavita Joshi"});
  EXPECT_EQ(names("sharma"), Names{});
  EXPECT_EQ(names("ashanti"), Names{});
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTrigramIndex, SearchTest, ::testing::Bool());

}  // namespace
}  // namespace vc::patients
