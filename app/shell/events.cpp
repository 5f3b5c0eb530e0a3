/*
 * Carries events from posting threads to the window thread, waking it once per batch.
 */
#include "app/shell/events.h"

namespace kestov::desktop {

bool EventQueue::post(UserEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(event));
    if (!wake_pending_) wake = wake_pending_ = true;
  }
  // Runs after the lock is released, so wake_ cannot hold up other posters.
  if (wake && wake_) wake_();
  return true;
}

void EventQueue::drain(const std::function<void(UserEvent&)>& handle) {
  if (handling_) return;
  handling_ = true;
  for (;;) {
    UserEvent event;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || closed_) {
        // Cleared under the lock that found the queue empty, so the next post wakes again.
        wake_pending_ = false;
        break;
      }
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    handle(event);
  }
  handling_ = false;
}

void EventQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

}  // namespace kestov::desktop
