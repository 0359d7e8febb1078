// The money arithmetic every figure passes through: one table of cases, the
// refusal messages word for word.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "app/money/money.h"

namespace vc::money {
namespace {

namespace json = boost::json;

// A Case either yields a JSON value compared with expected, or it is marked refused, in which case
// its MoneyError text is compared with the string in expected.
struct Case {
  const char* name;
  std::function<json::value()> run;
  json::value expected;  // the result, or a string holding the refusal
  bool refused = false;
};

// Flattens a settlement into one object so a whole result compares in one EXPECT_EQ. Leaving given
// as nullopt passes no concession list at all, which differs from passing an empty one.
json::value settled(std::int64_t total, std::vector<std::int64_t> paid,
                    std::optional<std::vector<std::int64_t>> given = std::nullopt) {
  const auto s = settle(total, paid, given);
  return json::object{{"paid", s.amount_paid},
                      {"concession", s.concession},
                      {"balance", s.balance},
                      {"status", s.status}};
}

json::value totalled(std::vector<std::int64_t> lines, std::int64_t discount = 0) {
  const auto t = totals(lines, discount);
  return json::object{{"subtotal", t.subtotal}, {"discount", t.discount}, {"total", t.total}};
}

// Wraps a message as a JSON string so refused cases use the same expected field as results.
json::value refusal(const char* text) { return json::string(text); }

TEST(Money, CasesGiveTheirResultOrTheirExactRefusal) {
  // For rupees, booleans are refused, while a digit string with blanks and a sign is accepted. A
  // real is accepted only without a fraction, but any decimal string is refused, even "12.0". The
  // second argument names the field in the message and defaults to amount, and passing false third
  // refuses zero.
  const std::vector<Case> cases = {
      {"true is no number", [] { return json::value(rupees(json::value(true))); },
       refusal("amount must be a number"), true},
      {"false is no number", [] { return json::value(rupees(json::value(false), "payment")); },
       refusal("payment must be a number"), true},
      {"a string of digits", [] { return json::value(rupees(json::value("12"))); }, 12},
      {"blanks and a sign around digits", [] { return json::value(rupees(json::value(" +12 "))); },
       12},
      {"a real without a fraction", [] { return json::value(rupees(json::value(12.0))); }, 12},
      {"a real with a fraction", [] { return json::value(rupees(json::value(12.5))); },
       refusal("amount must be whole rupees — no paise"), true},
      {"a decimal string", [] { return json::value(rupees(json::value("12.5"))); },
       refusal("amount must be a whole number of rupees"), true},
      {"a decimal string without a fraction",
       [] { return json::value(rupees(json::value("12.0"))); },
       refusal("amount must be a whole number of rupees"), true},
      {"letters", [] { return json::value(rupees(json::value("twelve"))); },
       refusal("amount must be a whole number of rupees"), true},
      {"null", [] { return json::value(rupees(json::value(nullptr))); },
       refusal("amount must be a whole number of rupees"), true},
      {"a list", [] { return json::value(rupees(json::array{1})); },
       refusal("amount must be a whole number of rupees"), true},
      {"infinity",
       [] { return json::value(rupees(json::value(std::numeric_limits<double>::infinity()))); },
       refusal("amount must be a whole number of rupees"), true},
      {"negative", [] { return json::value(rupees(-3)); }, refusal("amount cannot be negative"),
       true},
      {"negative real", [] { return json::value(rupees(json::value(-3.0), "unit price")); },
       refusal("unit price cannot be negative"), true},
      {"zero where allowed", [] { return json::value(rupees(0)); }, 0},
      {"zero where refused", [] { return json::value(rupees(0, "payment", false)); },
       refusal("payment must be more than zero"), true},
      {"exactly one crore", [] { return json::value(rupees(10'000'000)); }, 10'000'000},
      {"one rupee over a crore", [] { return json::value(rupees(10'000'001)); },
       refusal("amount looks wrong — over ₹1 crore"), true},
      {"a huge digit string is refused, never wrapped",
       [] { return json::value(rupees(json::value("99999999999999999999999"))); },
       refusal("amount looks wrong — over ₹1 crore"), true},
      {"a huge negative string",
       [] { return json::value(rupees(json::value("-99999999999999999999999"))); },
       refusal("amount cannot be negative"), true},
      {"a huge real", [] { return json::value(rupees(json::value(1e300))); },
       refusal("amount looks wrong — over ₹1 crore"), true},
      {"the largest unsigned JSON integer",
       [] { return json::value(rupees(json::value(std::numeric_limits<std::uint64_t>::max()))); },
       refusal("amount looks wrong — over ₹1 crore"), true},

      {"a line of no items", [] { return json::value(line_total(500, 0)); },
       refusal("Quantity must be between 1 and 32"), true},
      {"a line of 33", [] { return json::value(line_total(500, 33)); },
       refusal("Quantity must be between 1 and 32"), true},
      {"a free line", [] { return json::value(line_total(0, 3)); }, 0},
      {"32 at a crore", [] { return json::value(line_total(10'000'000, 32)); }, 320'000'000},
      {"a unit price with paise", [] { return json::value(line_total(json::value(99.5), 1)); },
       refusal("unit price must be whole rupees — no paise"), true},

      {"no lines", [] { return totalled({}); },
       json::object{{"subtotal", 0}, {"discount", 0}, {"total", 0}}},
      {"no ceiling on the sum",
       [] {
         // Each line is capped at a crore, but the sum is not: 6,000,000 twice gives a subtotal of
         // 12,000,000.
         return totalled({6'000'000, 6'000'000});
       },
       json::object{{"subtotal", 12'000'000}, {"discount", 0}, {"total", 12'000'000}}},
      {"a line over a crore", [] { return totalled({10'000'001}); },
       refusal("line total looks wrong — over ₹1 crore"), true},
      {"a discount over the subtotal", [] { return totalled({1000}, 1500); },
       refusal("Discount ₹1,500 is more than the subtotal ₹1,000"), true},
      {"Western grouping in the arithmetic's messages", [] { return totalled({150'000}, 160'000); },
       refusal("Discount ₹160,000 is more than the subtotal ₹150,000"), true},
      {"a discount of the whole subtotal", [] { return totalled({1000}, 1000); },
       json::object{{"subtotal", 1000}, {"discount", 1000}, {"total", 0}}},
      {"a negative discount", [] { return totalled({1000}, -1); },
       refusal("discount cannot be negative"), true},

      {"a zero bill is not paid", [] { return settled(0, {}, std::vector<std::int64_t>{}); },
       json::object{{"paid", 0}, {"concession", 0}, {"balance", 0}, {"status", "unpaid"}}},
      {"paid partly by concession", [] { return settled(1000, {600}, {{400}}); },
       json::object{{"paid", 600}, {"concession", 400}, {"balance", 0}, {"status", "paid"}}},
      {"a concession alone is partial", [] { return settled(1000, {}, {{200}}); },
       json::object{{"paid", 0}, {"concession", 200}, {"balance", 800}, {"status", "partial"}}},
      {"a part payment",
       [] {
         // No concession list is passed, so concession comes back as 0.
         return settled(1000, {300, 200});
       },
       json::object{{"paid", 500}, {"concession", 0}, {"balance", 500}, {"status", "partial"}}},
      {"payments and concessions over the total", [] { return settled(1000, {800}, {{300}}); },
       refusal("Payments ₹800 and concessions ₹300 together exceed the bill total ₹1,000"), true},
      {"payments over the total", [] { return settled(1000, {1200}); },
       refusal("Payments ₹1,200 exceed the bill total ₹1,000"), true},
      {"an invalid payment is reported before an invalid total", [] { return settled(-1, {-5}); },
       refusal("payment cannot be negative"), true},
      {"a total over a crore", [] { return settled(12'000'000, {}); },
       refusal("total looks wrong — over ₹1 crore"), true},

      {"inr 0", [] { return json::value(inr(0)); }, "₹0"},
      {"inr 999", [] { return json::value(inr(999)); }, "₹999"},
      {"inr 1000", [] { return json::value(inr(1000)); }, "₹1,000"},
      {"inr one lakh", [] { return json::value(inr(100'000)); }, "₹1,00,000"},
      {"inr 1234567", [] { return json::value(inr(1'234'567)); }, "₹12,34,567"},
      {"inr one crore", [] { return json::value(inr(10'000'000)); }, "₹1,00,00,000"},
      {"inr 12345678", [] { return json::value(inr(12'345'678)); }, "₹1,23,45,678"},
      {"inr -1500", [] { return json::value(inr(-1500)); }, "-₹1,500"},
      {"inr -999", [] { return json::value(inr(-999)); }, "-₹999"},
      {"inr of the smallest integer",
       [] { return json::value(inr(std::numeric_limits<std::int64_t>::min())); },
       "-₹92,23,37,20,36,85,47,75,808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused) {
      try {
        const auto got = c.run();
        // A refused case that returns a value fails and shows what it gave. Only MoneyError is
        // caught, so any other exception fails the test through gtest.
        ADD_FAILURE() << "accepted, giving " << json::serialize(got);
      } catch (const MoneyError& e) {
        EXPECT_EQ(e.what(), std::string(c.expected.as_string()));
      }
    } else {
      EXPECT_EQ(c.run(), c.expected);
    }
  }
}

}  // namespace
}  // namespace vc::money
