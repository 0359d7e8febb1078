#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/core/decimal.h"
#include "app/core/json.h"

namespace vc::core {
namespace {

namespace json = boost::json;

// One rounding for "one decimal" everywhere: the decimal reading of the
// figure, halves to the even neighbour.
TEST(Decimal, OneDecimalRoundsTheDecimalReadingHalvesToEven) {
  const std::pair<double, double> cases[] = {
      {18.25, 18.2}, {18.35, 18.4},  {18.15, 18.2}, {18.05, 18.0},
      {12.34, 12.3}, {12.36, 12.4},  {0.05, 0.0},   {0.15, 0.2},
      {24.65, 24.6}, {250.0, 250.0}, {-1.25, -1.2}, {18.2500001, 18.3},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round_one_decimal(in), out) << in;
  EXPECT_EQ(round_half_even(229.49999999999997), 230.0);  // 10.2 x 22.5 on paper is 229.5
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(3.5), 4.0);
}

TEST(Json, RealsAreWrittenAsPlainShortestDecimals) {
  const std::pair<double, const char*> cases[] = {
      {18.3, "18.3"},
      {112.5, "112.5"},
      {0.1, "0.1"},
      {18.0, "18.0"},  // still reads back as a real
      {-2.75, "-2.75"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000.0"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0, "0.0"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(real_text(d), text);
    EXPECT_EQ(json::parse(core::serialize(json::value(d))).as_double(), d) << text;  // round trip
  }
  const json::value nested{{"weight_kg", 18.3},
                           {"doses", json::array{112.5, 5, "x"}},
                           {"n", 2},
                           {"text", "a \"quoted\" é"}};
  EXPECT_EQ(core::serialize(nested),
            R"({"weight_kg":18.3,"doses":[112.5,5,"x"],"n":2,"text":"a \"quoted\" é"})");
  // Without reals the text is Boost.JSON's own.
  const json::value plain{{"a", 1}, {"b", json::array{true, nullptr}}};
  EXPECT_EQ(core::serialize(plain), json::serialize(plain));
}

}  // namespace
}  // namespace vc::core
