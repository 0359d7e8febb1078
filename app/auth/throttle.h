// In-memory throttles: the sign-in throttle (a hard limit per caller address, a
// growing delay per account) and a sliding-window limiter. Process memory
// only: empty at start, lost at restart, not shared between processes.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vc::auth {

// Monotonic seconds. The process-wide instances read core::mono_now.
using MonoClock = std::function<double()>;

class LoginThrottle {
 public:
  static constexpr int IP_MAX_FAILURES = 10;
  static constexpr double IP_WINDOW_S = 900;
  static constexpr double IP_BLOCK_S = 900;
  static constexpr int ACCOUNT_FREE_ATTEMPTS = 3;
  static constexpr double ACCOUNT_MAX_DELAY_S = 30;
  static constexpr double ACCOUNT_WINDOW_S = 1800;
  static constexpr double SWEEP_AFTER_S = 3600;
  static constexpr double SWEEP_EVERY_S = 60;

  explicit LoginThrottle(MonoClock clock = {});

  struct Verdict {
    bool allowed = true;
    long long retry_after = 0;  // whole seconds; 0 when allowed
  };
  // Before any password work: is this address blocked? The e-mail is unused.
  Verdict check(const std::string& ip, const std::string& email = "");
  // Seconds to wait before answering a sign-in attempt for this account.
  double delay_for(const std::string& email);
  // True when this failure started a new block of the address.
  bool record_failure(const std::string& ip, const std::string& email);
  // A correct password clears the slate for both the account and the address.
  void record_success(const std::string& ip, const std::string& email);
  void reset();

  // Buckets held (address, account); sweeping is otherwise invisible.
  std::pair<std::size_t, std::size_t> sizes();

 private:
  struct Bucket {
    std::deque<double> failures;
    double blocked_until = 0;
  };
  void sweep(double now);
  double now() const;

  MonoClock clock_;
  std::mutex mutex_;
  std::map<std::string, Bucket> by_ip_;
  std::map<std::string, Bucket> by_account_;
  std::optional<double> last_sweep_;
};

// Sliding window: at most `limit` accepted hits per key in any `window_s`.
class RateLimit {
 public:
  static constexpr double SWEEP_EVERY_S = 60;

  RateLimit(int limit, double window_s, MonoClock clock = {});

  // Asks and records at once: true means accepted and counted; a refused hit
  // is not counted.
  bool allow(const std::string& key);
  void reset();
  std::size_t size();  // keys held

  int limit() const { return limit_; }
  double window_s() const { return window_s_; }

 private:
  double now() const;

  const int limit_;
  const double window_s_;
  MonoClock clock_;
  std::mutex mutex_;
  std::map<std::string, std::deque<double>> hits_;
  std::optional<double> last_sweep_;
};

// One per server process.
extern LoginThrottle login_throttle;
extern RateLimit enquiry_ip_limit;      // 5 an hour per address ("unknown" when none)
extern RateLimit enquiry_phone_limit;   // 3 a day per phone number's digits
extern RateLimit enquiry_global_limit;  // 200 a day, key "all"

}  // namespace vc::auth
