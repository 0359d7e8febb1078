#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/auth/throttle.h"
#include "app/core/clock.h"

namespace vc::auth {
namespace {

// A monotonic clock the test moves by hand, so window edges can be hit exactly.
struct ManualClock {
  std::shared_ptr<double> t = std::make_shared<double>(1000.0);
  MonoClock fn() const {
    return [t = t] { return *t; };
  }
  void advance(double s) const { *t += s; }
};

using Sizes = std::pair<std::size_t, std::size_t>;

class Throttle : public ::testing::Test {
 protected:
  ManualClock clock;
  LoginThrottle throttle{clock.fn()};

  void fail(int n, const std::string& ip, const std::string& email) {
    for (int i = 0; i < n; ++i) throttle.record_failure(ip, email);
  }
};

TEST_F(Throttle, TheTenthFailureFromAnAddressBlocksItForFifteenMinutes) {
  for (int i = 1; i <= 9; ++i)
    EXPECT_FALSE(throttle.record_failure("10.0.0.1", "a" + std::to_string(i) + "@x.in")) << i;
  EXPECT_TRUE(throttle.check("10.0.0.1", "a@x.in").allowed);
  EXPECT_TRUE(throttle.record_failure("10.0.0.1", "other@x.in"));

  // Whatever e-mail the next attempt names.
  for (const char* email : {"a1@x.in", "nobody@x.in", ""}) {
    const auto v = throttle.check("10.0.0.1", email);
    EXPECT_FALSE(v.allowed) << email;
    EXPECT_EQ(v.retry_after, 900) << email;
  }
  EXPECT_TRUE(throttle.check("10.0.0.2", "a1@x.in").allowed);

  // Retry-After counts down in whole seconds, never below 1.
  clock.advance(899.5);
  EXPECT_EQ(throttle.check("10.0.0.1").retry_after, 1);
  clock.advance(0.5);
  EXPECT_TRUE(throttle.check("10.0.0.1").allowed);
}

TEST_F(Throttle, AFailureDuringABlockNeitherExtendsItNorStartsAnother) {
  fail(10, "10.0.0.1", "a@x.in");
  clock.advance(100);
  EXPECT_FALSE(throttle.record_failure("10.0.0.1", "a@x.in"));
  EXPECT_EQ(throttle.check("10.0.0.1").retry_after, 800);
  clock.advance(799);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(throttle.record_failure("10.0.0.1", "a@x.in"));
  EXPECT_EQ(throttle.check("10.0.0.1").retry_after, 1);
  // The block ends on time; the nine failures made during it are still in the
  // window, so the next one starts a new block.
  clock.advance(1);
  EXPECT_TRUE(throttle.check("10.0.0.1").allowed);
  EXPECT_TRUE(throttle.record_failure("10.0.0.1", "a@x.in"));
}

TEST_F(Throttle, AddressFailuresOlderThanTheWindowDoNotCount) {
  fail(9, "10.0.0.1", "a@x.in");
  clock.advance(900);  // exactly 900 s old: out of the window
  EXPECT_FALSE(throttle.record_failure("10.0.0.1", "a@x.in"));
  EXPECT_TRUE(throttle.check("10.0.0.1").allowed);
}

TEST_F(Throttle, AccountDelayDoublesFromTheFourthFailureUpTo30Seconds) {
  const double expected[] = {0, 0, 0, 0, 1, 2, 4, 8, 16, 30, 30, 30};
  for (int n = 0; n < 12; ++n) {
    EXPECT_EQ(throttle.delay_for("dr@x.in"), expected[n]) << "after " << n << " failures";
    // Each from its own address: the delay is per account, never a refusal.
    throttle.record_failure("10.0.1." + std::to_string(n), "dr@x.in");
    EXPECT_TRUE(throttle.check("10.0.1." + std::to_string(n)).allowed);
  }
  EXPECT_EQ(throttle.delay_for("other@x.in"), 0);
}

TEST_F(Throttle, TheAccountKeyIsTheTrimmedLowerCasedEmail) {
  fail(4, "10.0.0.1", "  Dr@X.in ");
  EXPECT_EQ(throttle.delay_for("dr@x.in"), 1);
}

TEST_F(Throttle, AccountFailuresExactly1800SecondsOldNoLongerCount) {
  fail(4, "10.0.0.1", "dr@x.in");
  clock.advance(1799.5);
  EXPECT_EQ(throttle.delay_for("dr@x.in"), 1);
  clock.advance(0.5);
  EXPECT_EQ(throttle.delay_for("dr@x.in"), 0);
}

TEST_F(Throttle, SuccessClearsBothBuckets) {
  fail(9, "10.0.0.1", "dr@x.in");
  EXPECT_EQ(throttle.delay_for("dr@x.in"), 30);
  throttle.record_success("10.0.0.1", "dr@x.in");
  EXPECT_EQ(throttle.delay_for("dr@x.in"), 0);
  // The address starts again from one: nine more failures do not block it.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(throttle.record_failure("10.0.0.1", "x@x.in"));
  EXPECT_TRUE(throttle.check("10.0.0.1").allowed);
}

TEST_F(Throttle, AnUnknownAddressSharesTheBucketUnknown) {
  fail(10, "", "");
  EXPECT_FALSE(throttle.check("unknown").allowed);
  EXPECT_FALSE(throttle.check("").allowed);
  throttle.record_success("unknown", "");
  EXPECT_TRUE(throttle.check("").allowed);
}

TEST_F(Throttle, SweepForgetsIdleBucketsAtMostOnceAMinuteButKeepsBlockedOnes) {
  throttle.check("x");  // first sweep
  throttle.record_failure("10.0.0.1", "a@x.in");
  fail(10, "10.0.0.9", "b@x.in");  // blocked until +900
  EXPECT_EQ(throttle.sizes(), (Sizes{2, 2}));

  clock.advance(3600);  // latest failure exactly an hour old: kept
  throttle.check("x");
  EXPECT_EQ(throttle.sizes(), (Sizes{2, 2}));

  clock.advance(30);  // idle for more than an hour, but swept less than a minute ago
  throttle.check("x");
  EXPECT_EQ(throttle.sizes(), (Sizes{2, 2}));

  clock.advance(30);
  throttle.check("x");
  EXPECT_EQ(throttle.sizes(), (Sizes{0, 0}));
}

TEST_F(Throttle, ResetForgetsEverything) {
  fail(10, "10.0.0.1", "a@x.in");
  throttle.reset();
  EXPECT_TRUE(throttle.check("10.0.0.1").allowed);
  EXPECT_EQ(throttle.delay_for("a@x.in"), 0);
}

TEST(LoginThrottleProcess, RunsOnTheProgramsMonotonicClock) {
  login_throttle.reset();
  for (int i = 0; i < 10; ++i) login_throttle.record_failure("192.0.2.7", "a@x.in");
  const auto v = login_throttle.check("192.0.2.7");
  EXPECT_FALSE(v.allowed);
  EXPECT_LE(v.retry_after, 900);
  EXPECT_GE(v.retry_after, 899);
  core::advance_mono(900);
  EXPECT_TRUE(login_throttle.check("192.0.2.7").allowed);
  login_throttle.reset();
}

class Limiter : public ::testing::Test {
 protected:
  ManualClock clock;
};

TEST_F(Limiter, AcceptsUpToTheLimitAndARefusedHitIsNotCounted) {
  RateLimit phone(3, 86400, clock.fn());
  EXPECT_TRUE(phone.allow("9876543210"));
  clock.advance(1);
  EXPECT_TRUE(phone.allow("9876543210"));
  clock.advance(1);
  EXPECT_TRUE(phone.allow("9876543210"));
  clock.advance(8);
  EXPECT_FALSE(phone.allow("9876543210"));  // at 10 s: refused, not counted
  EXPECT_TRUE(phone.allow("9123456780"));   // keys are independent

  // The first hit leaves the window when exactly a day old; had the refused
  // hit counted, the window would still be full.
  clock.advance(86400 - 10);
  EXPECT_TRUE(phone.allow("9876543210"));
  EXPECT_FALSE(phone.allow("9876543210"));
  clock.advance(1);
  EXPECT_TRUE(phone.allow("9876543210"));
}

TEST_F(Limiter, SweepForgetsKeysIdleLongerThanTheWindow) {
  RateLimit ip(5, 3600, clock.fn());
  ip.allow("a");
  ip.allow("b");
  clock.advance(3600);
  ip.allow("c");  // "a" and "b" exactly a window old: kept
  EXPECT_EQ(ip.size(), 3u);
  clock.advance(30);
  ip.allow("c");  // swept less than a minute ago
  EXPECT_EQ(ip.size(), 3u);
  clock.advance(30);
  ip.allow("c");
  EXPECT_EQ(ip.size(), 1u);
}

TEST_F(Limiter, ResetForgetsEveryKey) {
  RateLimit global(1, 60, clock.fn());
  EXPECT_TRUE(global.allow("all"));
  EXPECT_FALSE(global.allow("all"));
  global.reset();
  EXPECT_TRUE(global.allow("all"));
}

TEST(LimiterConcurrency, ConcurrentHitsNeverExceedTheLimit) {
  RateLimit limit(100, 3600);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (limit.allow("all")) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 100);
}

TEST(EnquiryLimits, ThePhoneLimiterTakesThreeADayOnTheProgramsClock) {
  enquiry_phone_limit.reset();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(enquiry_phone_limit.allow("9876543210")) << i;
  EXPECT_FALSE(enquiry_phone_limit.allow("9876543210"));
  core::advance_mono(86400);
  EXPECT_TRUE(enquiry_phone_limit.allow("9876543210"));
  enquiry_phone_limit.reset();
}

}  // namespace
}  // namespace vc::auth
