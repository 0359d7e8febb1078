/*
 * Turns amounts typed as JSON into checked whole-rupee integers and does a bill's arithmetic on
 * them: line totals, subtotal less discount, and settling payments and concessions into paid,
 * balance and status. Every amount passes through rupees, which refuses with a MoneyError naming
 * the field. Refusals write amounts in Western grouping, while inr uses Indian grouping.
 */
#include "app/money/money.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "app/core/text.h"

namespace vc::money {

namespace json = boost::json;

namespace {

constexpr const char* RUPEE = "₹";

// Magnitudes past this are all "over ₹1 crore": capping keeps a long digit
// string or a huge real from overflowing on its way to that refusal.
constexpr std::int64_t CAP = 1'000'000'000'000'000;

// A whole number read from a value, before the range rules run.
struct Whole {
  std::int64_t value = 0;
  bool fractional = false;  // a real with a fraction (12.5)
};

std::string message(std::string_view field, std::string_view rest) {
  return std::string(field) + " " + std::string(rest);
}

// Accepts an optional sign and digits only. "12.5", "1,000" and inner spaces all return nothing,
// which rupees reports as not a whole number. Each step is clamped at CAP.
std::optional<std::int64_t> parse_whole_text(std::string_view text) {
  auto s = core::trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min(CAP, n * 10 + (c - '0'));
  }
  return negative ? -n : n;
}

// A double is truncated and flagged when it had a fraction. For example, 12.5 gives 12 with
// fractional set, so rupees refuses it as paise, while 12.0 passes. NaN and infinity, null, arrays
// and objects give nothing.
std::optional<Whole> whole_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return Whole{std::clamp(v.get_int64(), -CAP, CAP)};
    case json::kind::uint64:
      return Whole{v.get_uint64() > static_cast<std::uint64_t>(CAP)
                       ? CAP
                       : static_cast<std::int64_t>(v.get_uint64())};
    case json::kind::double_: {
      const double d = v.get_double();
      if (!std::isfinite(d)) return std::nullopt;
      const double t = std::trunc(d);
      const double capped = std::clamp(t, -static_cast<double>(CAP), static_cast<double>(CAP));
      return Whole{static_cast<std::int64_t>(capped), t != d};
    }
    case json::kind::string:
      if (auto n = parse_whole_text(v.get_string())) return Whole{*n};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Overflow of the running sum gets the same "over ₹1 crore" refusal as any other oversized amount.
std::int64_t checked_sum(const std::vector<std::int64_t>& amounts, std::string_view field) {
  std::int64_t sum = 0;
  for (auto a : amounts)
    if (__builtin_add_overflow(sum, a, &sum))
      throw MoneyError(message(field, "looks wrong — over ₹1 crore"));
  return sum;
}

// The digits of |n| with a comma before each group, groups taken from the
// right: the last three digits, then groups of `lead` (3 Western, 2 Indian).
std::string grouped(std::int64_t n, std::size_t lead) {
  // The magnitude is negated as unsigned, so the most negative int64 is handled. For example,
  // 1234567 with lead 2 makes head "1234" and out ",567", then ",34,567", giving "12,34,567". With
  // lead 3 it gives "1,234,567".
  const auto magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const auto digits = std::to_string(magnitude);
  if (digits.size() <= 3) return digits;
  std::string head = digits.substr(0, digits.size() - 3);
  std::string out = "," + digits.substr(digits.size() - 3);
  while (head.size() > lead) {
    out = "," + head.substr(head.size() - lead) + out;
    head.erase(head.size() - lead);
  }
  return head + out;
}

// "₹150,000": how the arithmetic's own refusals write amounts.
std::string western(std::int64_t n) {
  return (n < 0 ? "-" : "") + std::string(RUPEE) + grouped(n, 3);
}

}  // namespace

// Booleans are refused first so they get their own message rather than the whole-number one.
std::int64_t rupees(const json::value& value, std::string_view field, bool allow_zero) {
  if (value.is_bool()) throw MoneyError(message(field, "must be a number"));
  const auto whole = whole_of(value);
  if (!whole) throw MoneyError(message(field, "must be a whole number of rupees"));
  if (whole->fractional) throw MoneyError(message(field, "must be whole rupees — no paise"));
  return rupees(whole->value, field, allow_zero);
}

// Checks run negative, then zero, then over MAX_AMOUNT, so a negative amount is always reported as
// negative.
std::int64_t rupees(std::int64_t value, std::string_view field, bool allow_zero) {
  if (value < 0) throw MoneyError(message(field, "cannot be negative"));
  if (value == 0 && !allow_zero) throw MoneyError(message(field, "must be more than zero"));
  if (value > MAX_AMOUNT) throw MoneyError(message(field, "looks wrong — over ₹1 crore"));
  return value;
}

std::int64_t line_total(const json::value& unit_price, std::int64_t qty) {
  const auto price = rupees(unit_price, "unit price");
  return line_total(price, qty);
}

// unit_price is checked here too, so the JSON overload checks it twice. The quantity must lie
// within MIN_QTY to MAX_QTY.
std::int64_t line_total(std::int64_t unit_price, std::int64_t qty) {
  const auto price = rupees(unit_price, "unit price");
  if (qty < MIN_QTY || qty > MAX_QTY) throw MoneyError("Quantity must be between 1 and 32");
  return price * qty;  // at most ₹1 crore times 32: far inside 64 bits
}

// Each line total is rechecked and the subtotal is overflow-checked. For example, subtotal 5000
// with discount 6000 is refused as "Discount ₹6,000 is more than the subtotal ₹5,000".
Totals totals(const std::vector<std::int64_t>& line_totals, std::int64_t discount) {
  std::vector<std::int64_t> checked;
  checked.reserve(line_totals.size());
  for (auto t : line_totals) checked.push_back(rupees(t, "line total"));
  const auto subtotal = checked_sum(checked, "subtotal");
  discount = rupees(discount, "discount");
  if (discount > subtotal)
    throw MoneyError(fmt::format("Discount {} is more than the subtotal {}", western(discount),
                                 western(subtotal)));
  return {subtotal, discount, subtotal - discount};
}

// Concessions are optional. For example, total 1000 with payments of 600 and a concession of 100
// gives balance 300 and status PARTIAL. A zero total with nothing settled stays UNPAID. The
// overpayment message names concessions only when at least one rupee was given.
Settlement settle(std::int64_t total, const std::vector<std::int64_t>& payments,
                  const std::optional<std::vector<std::int64_t>>& concessions) {
  std::vector<std::int64_t> paid_each, given_each;
  for (auto p : payments) paid_each.push_back(rupees(p, "payment"));
  if (concessions)
    for (auto c : *concessions) given_each.push_back(rupees(c, "concession"));
  total = rupees(total, "total");
  const auto paid = checked_sum(paid_each, "payment");
  const auto given = checked_sum(given_each, "concession");
  const auto settled = checked_sum({paid, given}, "payment");
  if (settled > total) {
    if (given >= 1)
      throw MoneyError(
          fmt::format("Payments {} and concessions {} together exceed the bill total {}",
                      western(paid), western(given), western(total)));
    throw MoneyError(
        fmt::format("Payments {} exceed the bill total {}", western(paid), western(total)));
  }
  Settlement s{paid, given, total - paid - given, UNPAID};
  if (s.balance == 0 && total > 0)
    s.status = PAID;
  else if (settled > 0)
    s.status = PARTIAL;
  return s;
}

// Indian grouping: 150000 becomes "₹1,50,000".
std::string inr(std::int64_t n) { return (n < 0 ? "-" : "") + std::string(RUPEE) + grouped(n, 2); }

}  // namespace vc::money
