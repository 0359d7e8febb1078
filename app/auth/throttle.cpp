/*
 * Holds sign-in and enquiry rate state in process memory, one instance of each throttle for the
 * whole server. LoginThrottle keeps two maps of buckets, by caller address and by normalised
 * e-mail, behind one mutex: check runs before any password work, delay_for sets the wait for an
 * account, and record_failure or record_success update both maps afterwards. RateLimit counts
 * accepted hits per key in a sliding window. Both drop idle entries at most once a minute during
 * their own calls.
 */
#include "app/auth/throttle.h"

#include <algorithm>
#include <cmath>

#include "app/auth/users.h"
#include "app/core/clock.h"

namespace vc::auth {

LoginThrottle login_throttle;
RateLimit enquiry_ip_limit(5, 3600);
RateLimit enquiry_phone_limit(3, 86400);
RateLimit enquiry_global_limit(200, 86400);

namespace {

// Every caller without an address shares the one "unknown" bucket, so such callers block one
// another.
std::string ip_key(const std::string& ip) { return ip.empty() ? "unknown" : ip; }

// Times are pushed in order from a monotonic clock, so stale ones are only at the front; a time
// exactly `window` old is already dropped.
void drop_older(std::deque<double>& times, double now, double window) {
  while (!times.empty() && now - times.front() >= window) times.pop_front();
}

}  // namespace

// ---- sign-in throttle ------------------------------------------------------

LoginThrottle::LoginThrottle(MonoClock clock) : clock_(std::move(clock)) {}

// An injected clock when one was given, otherwise core::mono_now.
double LoginThrottle::now() const { return clock_ ? clock_() : core::mono_now(); }

void LoginThrottle::sweep(double now) {
  if (last_sweep_ && now - *last_sweep_ < SWEEP_EVERY_S) return;
  last_sweep_ = now;
  for (auto* buckets : {&by_ip_, &by_account_}) {
    std::erase_if(*buckets, [now](const auto& kv) {
      const auto& b = kv.second;
      const bool blocked = b.blocked_until >= now;
      // A bucket is dropped only when no block is running and its newest failure is over an hour
      // old, longer than either counting window, so no failure that still counts is lost.
      return !blocked && (b.failures.empty() || now - b.failures.back() > SWEEP_AFTER_S);
    });
  }
}

LoginThrottle::Verdict LoginThrottle::check(const std::string& ip, const std::string&) {
  std::lock_guard lock(mutex_);
  const double t = now();
  sweep(t);
  auto it = by_ip_.find(ip_key(ip));
  if (it != by_ip_.end() && it->second.blocked_until > t) {
    // Rounded down but at least 1: with 0.4 s of block left this answers 1, never a retry after 0.
    const auto left = static_cast<long long>(std::floor(it->second.blocked_until - t));
    return {false, std::max(1LL, left)};
  }
  return {true, 0};
}

double LoginThrottle::delay_for(const std::string& email) {
  std::lock_guard lock(mutex_);
  const double t = now();
  auto it = by_account_.find(normalise_email(email));
  if (it == by_account_.end()) return 0;
  const auto n = std::count_if(it->second.failures.begin(), it->second.failures.end(),
                               [t](double f) { return t - f < ACCOUNT_WINDOW_S; });
  if (n <= ACCOUNT_FREE_ATTEMPTS) return 0;
  // Worked numbers: 4 failures in half an hour wait 2^0 = 1 s, 5 wait 2 s, 8 wait 16 s, and 9
  // would give 32, capped at 30.
  return std::min(ACCOUNT_MAX_DELAY_S, std::ldexp(1.0, static_cast<int>(n) - 4));
}

bool LoginThrottle::record_failure(const std::string& ip, const std::string& email) {
  std::lock_guard lock(mutex_);
  const double t = now();
  sweep(t);
  // operator[] creates the bucket on the first failure.
  auto& account = by_account_[normalise_email(email)];
  drop_older(account.failures, t, ACCOUNT_WINDOW_S);
  account.failures.push_back(t);

  auto& address = by_ip_[ip_key(ip)];
  drop_older(address.failures, t, IP_WINDOW_S);
  address.failures.push_back(t);
  // A failure during a block neither extends it nor starts another.
  if (static_cast<int>(address.failures.size()) >= IP_MAX_FAILURES && address.blocked_until <= t) {
    address.blocked_until = t + IP_BLOCK_S;
    return true;
  }
  return false;
}

void LoginThrottle::record_success(const std::string& ip, const std::string& email) {
  std::lock_guard lock(mutex_);
  by_account_.erase(normalise_email(email));
  by_ip_.erase(ip_key(ip));
}

void LoginThrottle::reset() {
  std::lock_guard lock(mutex_);
  by_ip_.clear();
  by_account_.clear();
  last_sweep_.reset();
}

std::pair<std::size_t, std::size_t> LoginThrottle::sizes() {
  std::lock_guard lock(mutex_);
  return {by_ip_.size(), by_account_.size()};
}

// ---- sliding-window limiter -------------------------------------------------

RateLimit::RateLimit(int limit, double window_s, MonoClock clock)
    : limit_(limit), window_s_(window_s), clock_(std::move(clock)) {}

double RateLimit::now() const { return clock_ ? clock_() : core::mono_now(); }

bool RateLimit::allow(const std::string& key) {
  std::lock_guard lock(mutex_);
  const double t = now();
  // The same once-a-minute sweep as the sign-in throttle, here dropping keys whose newest hit is
  // older than the window.
  if (!last_sweep_ || t - *last_sweep_ >= SWEEP_EVERY_S) {
    last_sweep_ = t;
    std::erase_if(hits_, [&](const auto& kv) {
      return kv.second.empty() || t - kv.second.back() > window_s_;
    });
  }
  auto& hits = hits_[key];
  drop_older(hits, t, window_s_);
  // A refused hit is not stored, so refused callers do not push their own window further out.
  if (static_cast<int>(hits.size()) >= limit_) return false;
  hits.push_back(t);
  return true;
}

void RateLimit::reset() {
  std::lock_guard lock(mutex_);
  hits_.clear();
  last_sweep_.reset();
}

std::size_t RateLimit::size() {
  std::lock_guard lock(mutex_);
  return hits_.size();
}

}  // namespace vc::auth
