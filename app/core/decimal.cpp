#include "app/core/decimal.h"

#include <cmath>

namespace vc::core {

namespace {

// `x` read to six decimals, rounded to a whole number of 10^-scale units.
double round_scaled(double x, int scale) {
  // micro-units of the scaled value: x * 10^scale read to six decimals.
  const long long micro = std::llround(x * std::pow(10.0, 6 + scale));
  long long units = micro / 1000000;
  long long rest = micro % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --units;
  }
  if (rest > 500000 || (rest == 500000 && units % 2 != 0)) ++units;
  return static_cast<double>(units) / std::pow(10.0, scale);
}

}  // namespace

double round_half_even(double x) { return round_scaled(x, 0); }

double round_one_decimal(double x) { return round_scaled(x, 1); }

}  // namespace vc::core
