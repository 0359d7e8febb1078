/*
 * Checks visit-preparation notes: PREP covers exactly the treatments that have recall intervals,
 * and each entry has English lines and as many Hindi ones. block renders a headed bullet list, and
 * append_to adds that block to a message or leaves the message alone.
 */
#include "app/messaging/visit_prep.h"

#include <gtest/gtest.h>

#include "app/messaging/recalls.h"

namespace vc::messaging {
namespace {

TEST(VisitPrep, EveryTreatmentHasAsManyHindiLinesAsEnglishOnes) {
  std::vector<std::string> treatments;
  for (const auto& [slug, interval] : INTERVALS) treatments.emplace_back(slug);
  std::sort(treatments.begin(), treatments.end());
  // covered() must return the slugs of INTERVALS, sorted.
  EXPECT_EQ(covered(), treatments);
  for (const auto& e : PREP) {
    SCOPED_TRACE(std::string(e.slug));
    EXPECT_FALSE(e.en.empty());
    EXPECT_EQ(e.hi.size(), e.en.size());
  }
}

TEST(VisitPrep, TheBlockIsAppendedAfterABlankLineOrNotAtAll) {
  EXPECT_EQ(block("dental-fillings", "en"),
            "Before you come:\n"
            "• Please eat before you come — the area will be numb for an hour or two afterwards.\n"
            "• Allow about 30 minutes at the clinic.");
  // A language without lines of its own reads the English ones under the English heading.
  EXPECT_EQ(block("dental-fillings", "ta"), block("dental-fillings", "en"));
  EXPECT_TRUE(block("dental-fillings", "hi").starts_with("आने से पहले:\n• "));
  // The block is joined directly onto the text as given; the blank line here comes from the
  // message's own "\n\n".
  EXPECT_EQ(append_to("See you soon.\n\n", "dental-fillings", "en"),
            "See you soon.\n\n" + block("dental-fillings", "en"));
  // An empty or unknown slug has no lines, and append_to returns the text unchanged.
  for (const char* slug : {"", "unknown-treatment"}) {
    EXPECT_TRUE(lines(slug, "en").empty());
    EXPECT_EQ(append_to("See you soon.\n", slug, "en"), "See you soon.\n");
  }
}

}  // namespace
}  // namespace vc::messaging
