// Rounding of measured quantities (weights, doses) as a person does it on
// paper: on the decimal reading of the figure, halves to the even neighbour.
#pragma once

namespace vc::core {

// To a whole number. The figure is first read to six decimals, so a product
// such as 10.2 x 22.5 counts as the 229.5 it is on paper, not the binary
// 229.49999999999997.
double round_half_even(double x);

// To one decimal place by the same rule: 18.25 gives 18.2, 18.35 gives 18.4,
// 12.34 gives 12.3. The one rounding for "one decimal" everywhere.
double round_one_decimal(double x);

}  // namespace vc::core
