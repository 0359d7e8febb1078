/*
 * Runs the desktop chores on one background thread. The constructor backdates each last-run time
 * so the release check is due on the first turn and the others later. start() loops, waiting up to
 * WAKE_EVERY seconds on the condition variable, and calls turn() with the mutex released, so
 * stop() can set stopping_ and notify without waiting for a chore to end.
 */
#include "app/desktop/worker.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/desktop/backup.h"
#include "app/desktop/profile.h"
#include "app/desktop/state_file.h"
#include "app/desktop/updates.h"

namespace vc::desktop {

Worker::Worker(db::Store& store) : store_(store) {
  const double now = core::mono_now();
  // One second past the interval, so the first turn finds the release check due.
  last_update_ = now - UPDATES_EVERY - 1;
  // Due once more than 60 seconds have passed, so on the first turn after that; the backup below
  // likewise after 120 seconds.
  last_reading_ = now - READING_EVERY + 60;
  last_backup_ = now - BACKUP_EVERY + 120;
}

Worker::~Worker() { stop(); }

void Worker::start() {
  std::lock_guard lock(mutex_);
  // A second start() while the thread runs does nothing.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] {
#ifndef _WIN32
    pthread_setname_np(pthread_self(), "vc-housekeeping");
#endif
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (wake_.wait_for(lock, std::chrono::duration<double>(WAKE_EVERY),
                         [this] { return stopping_; }))
        break;
      lock.unlock();
      turn();
      lock.lock();
    }
  });
}

void Worker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joined from the worker thread itself, where join cannot succeed.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Worker::turn() {
  try {
    const auto token = state::get("device_token");
    // Without a non-empty device token no chore runs and no last-run time moves, so all stay due
    // until the device is set up.
    if (!token.is_string() || token.as_string().empty()) return;
    // Each time is noted before its chore runs: a failing chore waits its
    // whole interval before the next try.
    if (core::mono_now() - last_update_ > UPDATES_EVERY) {
      last_update_ = core::mono_now();
      updates::check();
    }
    if (core::mono_now() - last_reading_ > READING_EVERY) {
      last_reading_ = core::mono_now();
      reading::refresh();
    }
    if (core::mono_now() - last_backup_ > BACKUP_EVERY) {
      last_backup_ = core::mono_now();
      bool complete;
      {
        // The read unit is scoped to end before backup::run starts.
        db::Unit read(store_, db::Mode::Read);
        complete = profile::is_setup_complete(read);
      }
      if (complete) backup::run(false);
    }
  } catch (const std::exception& e) {
    log::get("vellumcrest.desktop")->error("desktop housekeeping failed: {}", e.what());
  } catch (...) {
    log::get("vellumcrest.desktop")->error("desktop housekeeping failed");
  }
}

}  // namespace vc::desktop
