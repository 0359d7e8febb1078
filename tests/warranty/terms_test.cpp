/*
 * Checks the warranty table and its lookups: which warranty keys a treatment slug maps to, and how
 * many days of cover a key gives with or without a zirconia tier. It also checks how get fills the
 * tier into the summaries on a returned copy, the length of each list in WARRANTIES, and the JSON
 * list that available builds. None of these tests start a server; they call the lookups directly.
 */
#include <gtest/gtest.h>

#include "app/warranty/terms.h"

namespace vc::warranty {
namespace {

namespace json = boost::json;

// Several slugs share one key, and an unknown or empty slug gives an empty list rather than an
// error.
TEST(WarrantyTerms, TreatmentsFindTheirTypesInTableOrder) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"crowns-and-bridges", {"zirconia"}},
      {"veneers-and-smile-design", {"zirconia"}},
      {"dental-implants", {"implant"}},
      {"root-canal-treatment", {"rct"}},
      {"dental-fillings", {"filling"}},
      {"kids-dentistry", {"filling"}},
      {"tooth-extraction", {}},
      {"", {}}};
  for (const auto& [slug, keys] : cases) EXPECT_EQ(for_treatment(slug), keys) << slug;
}

// Zirconia without a tier gives no days. A tier given to a key that does not use one is ignored
// (rct with 10 is still 30 days). An unknown key gives no value, with or without a tier.
TEST(WarrantyTerms, DaysOfCoverNeverInventATier) {
  struct Case {
    const char* key;
    std::optional<int> tier;
    std::optional<std::int64_t> days;
  };
  const std::vector<Case> cases = {{"zirconia", std::nullopt, std::nullopt},
                                   {"zirconia", 5, 1825},
                                   {"zirconia", 10, 3650},
                                   {"implant", std::nullopt, 3650},
                                   {"rct", 10, 30},
                                   {"filling", std::nullopt, 7},
                                   {"forever", 5, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(term_days(c.key, c.tier), c.days) << c.key;
}

// get returns an optional copy. The tier's number replaces the placeholder in both the English and
// the Hindi text.
TEST(WarrantyTerms, GetFillsTheTierIntoBothSummariesOnACopy) {
  const auto ten = get("zirconia", 10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->summary_en,
            "Covered against manufacturing defect for 10 years from the date of fitting. A valid "
            "claim costs you nothing.");
  EXPECT_NE(ten->summary_hi.find("10 साल"), std::string::npos);
  EXPECT_EQ(ten->years, 10);
  // The table itself keeps its placeholder for the next patient.
  EXPECT_NE(get("zirconia", 5)->summary_en.find("5 years"), std::string::npos);
  const auto untiered = get("zirconia");
  // Even without a tier, the raw placeholder never reaches the caller.
  EXPECT_EQ(untiered->summary_en.find("{years}"), std::string::npos);
  EXPECT_FALSE(untiered->years);
  EXPECT_FALSE(get("forever"));
}

TEST(WarrantyTerms, ListsHoldTheCountsThePromisesNeed) {
  // covered, not covered, conditions, and whether a note explains the term.
  const std::map<std::string, std::tuple<std::size_t, std::size_t, std::size_t, bool>> expected = {
      {"zirconia", {4, 7, 3, false}},
      {"implant", {3, 7, 5, true}},
      {"rct", {3, 6, 3, true}},
      {"filling", {3, 6, 2, true}}};
  // expected.at throws for any key that is in WARRANTIES but not in the map, so adding a type
  // without adding its counts here fails the test.
  for (const auto& t : WARRANTIES) {
    SCOPED_TRACE(t.key);
    const auto& [covered, not_covered, conditions, note] = expected.at(t.key);
    EXPECT_EQ(t.covered_en.size(), covered);
    EXPECT_EQ(t.not_covered_en.size(), not_covered);
    EXPECT_EQ(t.conditions_en.size(), conditions);
    EXPECT_EQ(!t.note_en.empty(), note);
  }
  EXPECT_EQ(get("filling")->claim_en, "Call and come in. We replace the filling at no charge.");
}

TEST(WarrantyTerms, AvailableIsSortedByKeyAndSaysWhoNeedsATier) {
  const auto list = available();
  // The list is sorted by key, so index 0 is filling, 1 is implant and 3 is zirconia.
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& t : list) keys.emplace_back(t.at("key").as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"filling", "implant", "rct", "zirconia"}));
  EXPECT_EQ(list.at(3).at("needs_tier"), true);
  // Zirconia's term_days is null because its days depend on the tier, unlike implant's fixed 10
  // years.
  EXPECT_EQ(list.at(3).at("term_days"), nullptr);
  EXPECT_EQ(list.at(1).at("needs_tier"), false);
  EXPECT_EQ(list.at(1).at("term_years"), 10);
  EXPECT_EQ(list.at(0).at("term_days"), 7);
}

}  // namespace
}  // namespace vc::warranty
