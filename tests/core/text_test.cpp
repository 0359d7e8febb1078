/*
 * Checks the vc::core text helpers against literal inputs and exact outputs. The helpers trim
 * whitespace, fold ASCII case, extract digits, count and cut UTF-8 by code point, pick the first
 * grapheme, and validate and repair text for storage.
 */
#include <gtest/gtest.h>

#include "app/core/text.h"

namespace vc::core {
namespace {

TEST(Text, TrimsFoldsAndPicksDigits) {
  EXPECT_EQ(trim(" \t\r\n Asha Rao \f\v"), "Asha Rao");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(ascii_lower("Owner@Clinic.IN"), "owner@clinic.in");
  // Only the bytes A to Z change, so the uppercase É keeps its multi-byte form while the rest of
  // the Latin letters fold.
  EXPECT_EQ(ascii_lower("ÉCOLE अनिता"), "École अनिता");  // only A-Z are folded
  EXPECT_EQ(digits_of("+91 98765-43210"), "919876543210");
  EXPECT_EQ(digits_of("no digits"), "");
}

TEST(Text, CountsAndCutsByCharactersNotBytes) {
  EXPECT_EQ(utf8_length("abc"), 3u);
  EXPECT_EQ(utf8_length("दाँत"), 4u);  // four code points, twelve bytes
  EXPECT_EQ(first_chars("abc", 2), "ab");
  EXPECT_EQ(first_chars("abc", 3), "abc");
  EXPECT_EQ(first_chars("abc", 200), "abc");
  // Two code points here are six of the twelve bytes, so the cut never splits a character's byte
  // sequence.
  EXPECT_EQ(first_chars("दाँत", 2), "दा");
  EXPECT_EQ(first_chars("", 2), "");
}

TEST(Text, FirstLetterIsAWholeCharacterWithItsMarks) {
  const std::pair<const char*, const char*> cases[] = {
      {"Asha", "A"},  {"राम", "रा"},           {"कुमार", "कु"}, {"श्री", "श्"},  // virama stays on
      {"Émile", "É"}, {"e\u0301x", "e\u0301"}, {"", ""},      {"\xff", ""},  // not text: nothing
  };
  // Input that is not valid UTF-8 gives an empty result, not a partial byte prefix.
  for (const auto& [in, first] : cases) EXPECT_EQ(first_grapheme(in), first) << in;
}

TEST(Text, TextBothDatabasesStoreIsRecognisedAndRepaired) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"Asha Rao", true},
      {"दाँत 🦷", true},
      {""s, true},
      {"nul\0inside"s, false},
      {"\xff", false},              // never valid
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const auto& [s, clean] : cases) {
    EXPECT_EQ(is_clean_text(s), clean) << s;
    // Whatever clean_text returns must pass is_clean_text, for valid and invalid inputs alike.
    EXPECT_TRUE(is_clean_text(clean_text(s)));
    if (clean) {
      EXPECT_EQ(clean_text(s), s);
    }
  }
  // Each bad byte and the trailing NUL become the same three-byte sequence, and the valid text
  // around them keeps its place.
  EXPECT_EQ(clean_text("Mozilla\xff/5.0\0"s), "Mozilla\xEF\xBF\xBD/5.0\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vc::core
