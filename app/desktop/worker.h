// The housekeeping worker of the desktop edition: every 30 seconds it checks
// for a release, refreshes the reading feed and backs the database up, each on
// its own interval. No chore may stop the clinic working: each records its
// failure in the state file, and the next due turn tries again.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/core/store.h"

namespace vc::desktop {

inline constexpr double UPDATES_EVERY = 21600;
inline constexpr double READING_EVERY = 7200;
inline constexpr double BACKUP_EVERY = 1200;
inline constexpr double WAKE_EVERY = 30;

class Worker {
 public:
  // The intervals start now: the release check is due at once, the reading
  // feed after a minute, the first backup after two.
  explicit Worker(db::Store& store);
  ~Worker();
  // On a background thread named "vc-housekeeping".
  void start();
  // Wakes the thread and waits for it to end.
  void stop();
  // One turn: every chore that is due. Never throws.
  void turn();

 private:
  db::Store& store_;
  double last_update_, last_reading_, last_backup_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vc::desktop
