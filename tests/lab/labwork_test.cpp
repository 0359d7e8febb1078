// What counts as lab work and what a lab charges for it, by rate code.
#include "app/lab/labwork.h"

#include <gtest/gtest.h>

namespace vc::lab {
namespace {

// Each row pairs a rate code with a treatment slug. A known code decides on its own, and case and
// surrounding spaces are ignored, as " vc026 " shows. Only an empty code falls back on the slug,
// and that result is never certain; its kind is the slug's first word, so crowns-and-bridges gives
// "crowns". An unknown code such as CUS001 is not lab work, even beside a lab slug.
TEST(LabWork, ClassifiesByRateCodeWithAFallbackOnlyForUncodedLabTreatments) {
  struct Case {
    const char* code;
    const char* slug;
    bool lab;
    const char* label;
    const char* kind;
    bool certain;
  };
  const Case cases[] = {
      {"VC012", "crowns-and-bridges", true, "Zirconia crown (5 yr)", "crown", true},
      {" vc026 ", "", true, "Complete denture (per arch)", "denture", true},
      {"VC014", "crowns-and-bridges", false, "", "", false},  // done at the chair
      {"VC004", "dental-implants", false, "", "", false},
      {"", "crowns-and-bridges", true, "", "crowns", false},
      {"", "dental-implants", true, "", "dental", false},
      {"", "veneers-and-smile-design", true, "", "veneers", false},
      {"CUS001", "dentures", false, "", "", false},  // an unknown code is not guessed at
      {"", "tooth-extraction", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " / " + c.slug);
    const auto got = classify(c.code, c.slug);
    // ASSERT ends this case before the fields of an empty optional are read.
    ASSERT_EQ(got.has_value(), c.lab);
    if (!got) continue;
    EXPECT_EQ(got->label, c.label);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->certain, c.certain);
  }
}

TEST(LabWork, StandardCostIsUnknownRatherThanFreeWhenItCannotBeWorkedOut) {
  // For VC027 a zero third argument leaves the cost unknown rather than zero.
  EXPECT_EQ(standard_cost("VC027", 1, 0), std::nullopt);
  EXPECT_EQ(standard_cost("VC027", 1, 6), 2400);
  EXPECT_EQ(standard_cost("VC027", 2, 3), 3000);
  // VC028 with its defaults has no worked-out cost, like the unrated VC999.
  EXPECT_EQ(standard_cost("VC028"), std::nullopt);
  // VC012 costs 1000 a unit: 3 units give 3000, and 0 units count as 1.
  EXPECT_EQ(standard_cost("VC012", 3), 3000);
  EXPECT_EQ(standard_cost("VC012", 0), 1000);  // at least one unit
  EXPECT_EQ(standard_cost("VC999"), std::nullopt);
  EXPECT_TRUE(has_rate("VC027"));
  EXPECT_FALSE(has_rate("VC005"));
  EXPECT_EQ(unit_cost("vc011"), 500);
  EXPECT_EQ(cost_note("VC010"), "No rate stated for this one yet.");
  EXPECT_EQ(turnaround("VC027"), 14);
  EXPECT_EQ(turnaround(""), DEFAULT_TURNAROUND);
  // The rated codes come back in sorted order.
  EXPECT_EQ(rated_codes(), (std::vector<std::string>{"VC009", "VC011", "VC012", "VC013", "VC024",
                                                     "VC026", "VC027", "VC029", "VC030"}));
}

}  // namespace
}  // namespace vc::lab
