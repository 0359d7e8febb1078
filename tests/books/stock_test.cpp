// What is left of each delivery: everything taken comes from the
// earliest-expiring stock first, undated stock last.
#include <gtest/gtest.h>

#include "app/books/stock.h"

namespace vc::books {
namespace {

using namespace std::chrono;

core::Date d(int y, unsigned m, unsigned day) {
  return year_month_day{year(y), month(m), std::chrono::day(day)};
}

StockMove mv(std::string kind, std::int64_t qty, std::optional<std::string> expires = {}) {
  StockMove m;
  m.kind = std::move(kind);
  m.qty = qty;
  m.expires_on = std::move(expires);
  return m;
}

std::vector<std::int64_t> left(const Shelf& s) {
  std::vector<std::int64_t> out;
  for (const auto& l : s.lots) out.push_back(l.left);
  return out;
}

TEST(StockShelf, UsesComeFromTheEarliestExpiryFirst) {
  struct Case {
    const char* name;
    std::vector<StockMove> moves;
    std::vector<std::int64_t> lots_left;  // lots in expiry order
    std::int64_t on_hand;
  };
  const std::vector<Case> cases = {
      // June's delivery recorded first still waits for March's to run out.
      {"march before june",
       {mv("in", 10, "2027-06-30"), mv("in", 10, "2027-03-31"), mv("out", -12)},
       {0, 8},
       8},
      {"undated last",
       {mv("in", 5), mv("in", 4, "2027-09-01"), mv("in", 3, "2027-05-01"), mv("out", -8)},
       {0, 0, 4},
       4},
      {"count finds three more: an undated lot",
       {mv("in", 2, "2027-05-01"), mv("count", 3)},
       {2, 3},
       5},
      {"count finds two fewer: taken from the earliest",
       {mv("in", 4, "2027-06-01"), mv("in", 4, "2027-05-01"), mv("count", -2)},
       {2, 4},
       6},
      {"same expiry keeps recorded order",
       {mv("in", 3, "2027-05-01"), mv("in", 3, "2027-05-01"), mv("out", -4)},
       {0, 2},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = shelf_of(c.moves, d(2027, 1, 10));
    EXPECT_EQ(left(s), c.lots_left);
    EXPECT_EQ(s.on_hand, c.on_hand);
  }
}

TEST(StockShelf, ExpiryWarningsCountWhatIsLeft) {
  const auto today = d(2027, 1, 1);
  // 60 days ahead is 2 March; 61 days is 3 March.
  const auto s = shelf_of({mv("in", 5, "2026-12-31"), mv("in", 7, "2027-03-02"),
                           mv("in", 9, "2027-03-03"), mv("in", 2), mv("out", -3)},
                          today);
  EXPECT_EQ(s.expired_qty, 2);
  EXPECT_EQ(s.expiring_qty, 7);
  EXPECT_EQ(s.next_expiry, d(2027, 3, 2));
  EXPECT_EQ(s.on_hand, 20);

  // Once the expired lot is used up there is nothing to write off.
  const auto used =
      shelf_of({mv("in", 5, "2026-12-31"), mv("in", 7, "2027-02-01"), mv("out", -6)}, today);
  EXPECT_EQ(used.expired_qty, 0);
  EXPECT_EQ(used.expiring_qty, 6);
}

}  // namespace
}  // namespace vc::books
