#include "server/api/throttle.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestov {
namespace {

// Tasks that each wait until the test lets them end.
class Gate {
 public:
  std::function<void()> Task(int id) {
    return [this, id] {
      std::unique_lock lock(mu_);
      started_.push_back(id);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_ > 0; });
      --open_;
    };
  }
  void LetOneEnd() {
    std::lock_guard lock(mu_);
    ++open_;
    changed_.notify_all();
  }
  // Waits until `n` tasks have started; their ids in starting order.
  std::vector<int> StartedWhen(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_.size() >= n; });
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> started_;
  int open_ = 0;
};

TEST(Throttle, RunsAtMostItsCountAtOnceAndTheRestInTurnWithoutHoldingAThread) {
  boost::asio::thread_pool pool(4);
  Throttle two(pool, 2);
  Gate gate;
  for (int id = 0; id < 5; ++id) two.run(gate.Task(id));
  EXPECT_EQ(gate.StartedWhen(2).size(), 2u);
  EXPECT_EQ(two.running(), 2u);
  EXPECT_EQ(two.waiting(), 3u);

  // The waiting ones hold no thread: other work on the pool runs meanwhile.
  std::atomic<bool> other = false;
  boost::asio::post(pool, [&] { other = true; });
  while (!other) std::this_thread::yield();

  for (std::size_t ended = 1; ended <= 3; ++ended) {
    gate.LetOneEnd();
    EXPECT_EQ(gate.StartedWhen(2 + ended).size(), 2 + ended);
    EXPECT_EQ(two.running(), 2u);
  }
  // The waiting ones started in the order they came.
  const std::vector<int> started = gate.StartedWhen(5);
  EXPECT_EQ(std::vector<int>(started.begin() + 2, started.end()), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(two.waiting(), 0u);
  gate.LetOneEnd();
  gate.LetOneEnd();
  pool.join();
  EXPECT_EQ(two.running(), 0u);
}

}  // namespace
}  // namespace kestov
