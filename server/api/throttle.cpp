/*
 * Keeps a count of running tasks and a queue of waiting ones under one mutex. `run` either takes a
 * place or queues the task; `start` posts it to the pool and, when it ends, passes its place to
 * the oldest waiting task or gives it up.
 */
#include "server/api/throttle.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace kestov {

void Throttle::run(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= at_once_) {
      waiting_.push_back(std::move(task));
      return;
    }
    ++running_;
  }
  start(std::move(task));
}

void Throttle::start(std::function<void()> task) {
  boost::asio::post(pool_, [this, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // what it holds goes before the next one starts
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // `running_` stays unchanged because the ended task's place passes straight to this one, so a
    // new caller cannot slip in between.
    start(std::move(next));
  });
}

std::size_t Throttle::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t Throttle::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace kestov
