#include "app/core/ids.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vc::core {
namespace {

// Upper case, lower case, then digits, 62 in all; a token may use only these.
const std::string TOKEN_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(Ids, AlphabetAvoidsLookalikes) {
  EXPECT_EQ(ID_ALPHABET.size(), 32u);
  EXPECT_EQ(std::set<char>(ID_ALPHABET.begin(), ID_ALPHABET.end()).size(), 32u);
  for (char c : std::string_view("01IO")) EXPECT_EQ(ID_ALPHABET.find(c), std::string_view::npos);
}

TEST(Ids, ShapeOfNewId) {
  struct Case {
    const char* prefix;
    std::size_t length;  // 0 means the default
    std::size_t total;
  };
  // The totals imply a default length of six: "PAT" + "-" + 6 = 10 and "X" + "-" + 6 = 8. An empty
  // prefix still gets its dash, so length 6 gives 7.
  const Case cases[] = {{"PAT", 0, 10}, {"AUD", 10, 14}, {"APT", 1, 5}, {"", 6, 7}, {"X", 0, 8}};
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      std::string id = c.length == 0 ? new_id(c.prefix) : new_id(c.prefix, c.length);
      ASSERT_EQ(id.size(), c.total) << id;
      std::string head = std::string(c.prefix) + "-";
      ASSERT_EQ(id.substr(0, head.size()), head) << id;
      std::string tail = id.substr(head.size());
      ASSERT_EQ(tail.find_first_not_of(ID_ALPHABET), std::string::npos) << id;
      ASSERT_EQ(tail.find_first_of("01IO"), std::string::npos) << id;
    }
  }
  // Length zero yields only the prefix and its dash, not the default length.
  EXPECT_EQ(new_id("PAT", 0), "PAT-");
}

TEST(Ids, NewTokenLengthAndCharset) {
  // Length 32 goes through the no-argument overload, so this also checks that its default is 32.
  for (std::size_t length : {32u, 1u, 7u, 64u, 100u}) {
    for (int i = 0; i < 100; ++i) {
      std::string t = length == 32 ? new_token() : new_token(length);
      ASSERT_EQ(t.size(), length);
      ASSERT_EQ(t.find_first_not_of(TOKEN_CHARS), std::string::npos) << t;
    }
  }
  EXPECT_EQ(new_token(0), "");
}

TEST(Ids, RandomBytes) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(1).size(), 1u);
  EXPECT_EQ(random_bytes(4096).size(), 4096u);
  // 256 bits repeating would mean the source is not random at all.
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

// Counts how often each character of `alphabet` appears over `draws` strings and
// checks every count is within `tolerance` of its expectation.
template <typename Draw>
void expect_uniform(std::string_view alphabet, int draws, Draw draw, double tolerance) {
  std::array<std::uint64_t, 256> counts{};
  std::uint64_t total = 0;
  for (int i = 0; i < draws; ++i) {
    // Reading each byte as unsigned char keeps values above 127 valid as indexes into the 256
    // counters.
    for (unsigned char c : draw()) {
      ++counts[c];
      ++total;
    }
  }
  const double expected = static_cast<double>(total) / static_cast<double>(alphabet.size());
  for (char c : alphabet) {
    const double n = static_cast<double>(counts[static_cast<unsigned char>(c)]);
    EXPECT_GT(n, expected * (1 - tolerance)) << "'" << c << "' too rare";
    EXPECT_LT(n, expected * (1 + tolerance)) << "'" << c << "' too common";
  }
}

// Ten percent of 3,750 is 375, about six standard deviations, so a fair generator almost never
// fails.
TEST(Ids, IdCharactersAreUniform) {
  // 120,000 characters, 3,750 expected each (standard deviation about 60).
  expect_uniform(
      ID_ALPHABET, 20000, [] { return new_id("P").substr(2); }, 0.10);
}

// Eight percent of about 10,300 is roughly 825, about eight standard deviations, yet well under a
// 25% excess.
TEST(Ids, TokenCharactersAreUniform) {
  // 640,000 characters, about 10,300 expected each (standard deviation about 100). A plain
  // byte % 62 would make the first eight characters 25% more common and fail here.
  expect_uniform(
      TOKEN_CHARS, 20000, [] { return new_token(); }, 0.08);
}

TEST(Ids, SafeFromManyThreads) {
  constexpr int THREADS = 4;
  constexpr int EACH = 2000;
  // Each thread appends only to its own inner vector, and the outer vector is sized before any
  // thread starts, so no container is written by two threads; 4 × 2,000 = 8,000 distinct tokens
  // are expected.
  std::vector<std::vector<std::string>> made(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < EACH; ++i) made[t].push_back(new_token());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * EACH));
}

}  // namespace
}  // namespace vc::core
