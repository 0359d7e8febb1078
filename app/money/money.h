// Money arithmetic: every amount in the system is a whole number of rupees in
// a signed 64-bit integer. No paise, no real numbers, no rounding of money.
#pragma once

#include <boost/json.hpp>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vc::money {

// An amount a person typed or a figure the rules refuse; answered 422 with the
// message unchanged.
struct MoneyError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// ₹1 crore: no single amount a person types may exceed it.
inline constexpr std::int64_t MAX_AMOUNT = 10'000'000;
inline constexpr std::int64_t MIN_QTY = 1;
inline constexpr std::int64_t MAX_QTY = 32;

inline constexpr const char* UNPAID = "unpaid";
inline constexpr const char* PARTIAL = "partial";
inline constexpr const char* PAID = "paid";

// A typed amount as whole non-negative rupees. `value` may be of any JSON
// kind; the first word of every refusal is `field`.
std::int64_t rupees(const boost::json::value& value, std::string_view field = "amount",
                    bool allow_zero = true);
std::int64_t rupees(std::int64_t value, std::string_view field = "amount", bool allow_zero = true);
// A bool or a real would silently become an integer here: pass a json::value.
template <class T>
requires std::same_as<T, bool> || std::floating_point<T> std::int64_t rupees(T,
                                                                             std::string_view = {},
                                                                             bool = true)
= delete;

std::int64_t line_total(const boost::json::value& unit_price, std::int64_t qty);
std::int64_t line_total(std::int64_t unit_price, std::int64_t qty);

struct Totals {
  std::int64_t subtotal = 0;
  std::int64_t discount = 0;
  std::int64_t total = 0;
};
Totals totals(const std::vector<std::int64_t>& line_totals, std::int64_t discount = 0);

struct Settlement {
  std::int64_t amount_paid = 0;
  std::int64_t concession = 0;
  std::int64_t balance = 0;
  std::string status;
};
Settlement settle(std::int64_t total, const std::vector<std::int64_t>& payments,
                  const std::optional<std::vector<std::int64_t>>& concessions = std::nullopt);

// "₹1,50,000": Indian digit grouping; "-₹1,500" for a negative amount.
std::string inr(std::int64_t n);

}  // namespace vc::money
