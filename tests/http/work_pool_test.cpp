/*
 * Checks a WorkPool made with one worker and room for two waiting jobs. The first job blocks the
 * worker on a shared gate, two more jobs queue, and try_submit refuses a fourth. Once the gate
 * opens, all three run in the order they were submitted.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "app/http/context.h"

namespace vc::http {
namespace {

TEST(WorkPool, RunsJobsInOrderAndTurnsAwayWorkPastItsQueue) {
  WorkPool pool(1, 2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> started;
  // The one thread is held by the first job; two more may wait, no more.
  ASSERT_TRUE(pool.try_submit([&, gate] {
    started.set_value();
    gate.wait();
    std::lock_guard lock(mu);
    order.push_back(0);
  }));
  // Waiting here makes sure the worker has taken the first job off the queue, so both later jobs
  // must fit in the queue.
  started.get_future().wait();
  std::promise<void> last_done;
  EXPECT_TRUE(pool.try_submit([&] {
    std::lock_guard lock(mu);
    order.push_back(1);
  }));
  EXPECT_TRUE(pool.try_submit([&] {
    {
      std::lock_guard lock(mu);
      order.push_back(2);
    }
    last_done.set_value();
  }));
  EXPECT_FALSE(pool.try_submit([&] { ADD_FAILURE() << "a job past the queue ran"; }));
  release.set_value();
  last_done.get_future().wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace vc::http
