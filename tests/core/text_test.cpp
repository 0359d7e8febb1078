#include <gtest/gtest.h>

#include "app/core/text.h"

namespace vc::core {
namespace {

TEST(Text, TrimsFoldsAndPicksDigits) {
  EXPECT_EQ(trim(" \t\r\n Asha Rao \f\v"), "Asha Rao");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(ascii_lower("Owner@Clinic.IN"), "owner@clinic.in");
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
  EXPECT_EQ(first_chars("दाँत", 2), "दा");
  EXPECT_EQ(first_chars("", 2), "");
}

}  // namespace
}  // namespace vc::core
