/*
 * Checks the formulary list against every table that uses its codes as keys: condition rules, the
 * paediatric dose and refusal tables, and the child default sets may name only listed codes. It
 * also requires each listed drug to have exactly one paediatric status. The adult default sets
 * must follow from each row's own tags, and the phrases for a child's preparation are pinned. A
 * helper builds the set of listed codes, and most tests reduce to membership checks against it.
 */
#include "app/clinical/formulary.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/clinical/conditions.h"
#include "app/clinical/paediatric.h"

namespace vc::clinical {
namespace {

// A set collapses repeated codes, so comparing its size with FORMULARY's size is how a duplicate
// row is detected.
std::set<std::string> formulary_codes() {
  std::set<std::string> codes;
  for (const auto& e : FORMULARY) codes.insert(e.code);
  return codes;
}

// Codes are keys other tables rely on: a renamed code detaches its rules and
// its child dose without any error.
TEST(Formulary, EveryCodeNamedElsewhereIsInTheList) {
  const auto codes = formulary_codes();
  EXPECT_EQ(codes.size(), FORMULARY.size()) << "a code is listed twice";
  // Pins the list at 26 rows, so adding or removing a drug also means revisiting every table keyed
  // by its code.
  EXPECT_EQ(FORMULARY.size(), 26u);
  for (const auto& rule : RULES)
    for (const auto& code : rule.when_codes) EXPECT_TRUE(codes.contains(code)) << rule.id;
  for (const auto& [code, spec] : paediatric::DRUGS) EXPECT_TRUE(codes.contains(code)) << code;
  for (const auto& [code, reason] : paediatric::REFUSED) EXPECT_TRUE(codes.contains(code)) << code;
  for (const auto& [set, list] : DEFAULT_SETS_CHILD)
    for (const auto& code : list) EXPECT_TRUE(codes.contains(code)) << set;
  EXPECT_NO_THROW(check_default_sets());
}

TEST(Formulary, EveryDrugHasOnePaediatricStatus) {
  // Drugs that have neither a child dose nor a refusal. Listing them here makes "no status" a
  // deliberate third choice, so a new drug must be placed in exactly one of the three.
  const std::set<std::string> none = {
      "FRM-METROGEL", "FRM-CALD3",   "FRM-BCOMPLEX",  "FRM-VITC500", "FRM-IRONFA",
      "FRM-LYCOPENE", "FRM-VITE400", "FRM-PROBIOTIC", "FRM-MVSYRUP", "FRM-CALSYRUP"};
  for (const auto& e : FORMULARY) {
    // Each contains() converts to 0 or 1, so the sum counts statuses: 0 means the drug was never
    // classified, and 2 means it is both dosed and refused.
    const int statuses = paediatric::DRUGS.contains(e.code) + paediatric::REFUSED.contains(e.code) +
                         none.contains(e.code);
    EXPECT_EQ(statuses, 1) << e.code;
  }
  // A child set holds only drugs with a child dose, and no NSAID.
  for (const auto& [set, list] : DEFAULT_SETS_CHILD)
    for (const auto& code : list) {
      EXPECT_TRUE(paediatric::DRUGS.contains(code)) << set << " " << code;
      EXPECT_EQ(std::find(NSAIDS.begin(), NSAIDS.end(), code), NSAIDS.end()) << code;
    }
}

// Tags are gathered in FORMULARY row order, so each expected vector fixes both which drugs a set
// holds and their order.
TEST(Formulary, TheRowsTagsGiveTheAdultSets) {
  std::map<std::string, std::vector<std::string>> tagged;
  for (const auto& e : FORMULARY)
    for (const auto& set : e.is_default_for) tagged[set].push_back(e.code);
  using Codes = std::vector<std::string>;
  EXPECT_EQ(tagged,
            (std::map<std::string, Codes>{
                {"extraction",
                 {"FRM-AMOXCLAV625", "FRM-IBUPARA", "FRM-PANTO40", "FRM-SALINE", "FRM-PROBIOTIC"}},
                {"rct", {"FRM-AMOXCLAV625", "FRM-IBUPARA", "FRM-PANTO40", "FRM-CHX02"}},
                {"abscess", {"FRM-AMOXCLAV625", "FRM-METRO400", "FRM-PROBIOTIC"}},
                {"scaling", {"FRM-CHX02", "FRM-METROGEL"}},
                {"pericoronitis", {"FRM-METRO400"}}}));
  // The new ibuprofen entry goes in last, whatever its sort order.
  EXPECT_EQ(FORMULARY.back().code, "FRM-IBU");
  // The last row carries sort_order 24, so position in the list and sort_order are independent and
  // neither can be derived from the other.
  EXPECT_EQ(FORMULARY.back().sort_order, 24);
}

TEST(Formulary, ChildPreparationPhrases) {
  const std::pair<const char*, const char*> cases[] = {
      {"FRM-AMOX500", "125 mg or 250 mg / 5 ml syrup"},
      {"FRM-PARA650", "120 mg or 250 mg / 5 ml syrup"},
      {"FRM-AMOXCLAV625", "200 mg or 400 mg / 5 ml suspension"},
      {"FRM-METRO400", "200 mg / 5 ml suspension"},
      {"FRM-AZITHRO500", "200 mg / 5 ml suspension"},
      {"FRM-CLINDA300", "75 mg / 5 ml suspension"},
      {"FRM-IBU", "100 mg / 5 ml syrup"},
      {"FRM-CHX02", "5 ml, diluted with an equal amount of water"},
      {"FRM-SALINE", "half a glass"},
      {"FRM-IBUPARA", ""},
      {"FRM-CALD3", ""},
      {"FRM-NOSUCH", ""},
  };
  // Drugs with no child preparation, a fixed combination and an unknown code all give an empty
  // phrase rather than an error.
  for (const auto& [code, phrase] : cases) EXPECT_EQ(paediatric_presentation(code), phrase) << code;
}

}  // namespace
}  // namespace vc::clinical
