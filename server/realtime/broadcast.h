// The realtime channel: every text sent reaches each subscriber, in order. A
// subscriber that falls more than the capacity behind is told it lagged and
// resumes at the oldest text still held.
//
// Safe to use from any thread: send, subscribe and a subscriber's receive may
// run concurrently.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestov {

class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  static std::shared_ptr<Broadcast> create(std::size_t capacity) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity));
  }

  class Subscriber {
   public:
    ~Subscriber();
    // Appends the texts not yet received, at most `max` of them, to `out`
    // (the rest wait in the channel); true when some were lost because this
    // subscriber fell too far behind. The shared form hands out the channel's
    // own copy of each text, which never changes.
    bool receive(std::vector<std::shared_ptr<const std::string>>& out, std::size_t max = SIZE_MAX);
    bool receive(std::vector<std::string>& out);

   private:
    friend class Broadcast;
    std::shared_ptr<Broadcast> channel_;
    uint64_t next_ = 0;
    std::function<void()> wake_;
  };

  // Sends one text; sending with nobody listening is not an error.
  void send(std::string text);
  // A new subscriber that receives texts sent from now on; `wake` is called
  // (from the sender's thread, without locks held) after each send.
  std::unique_ptr<Subscriber> subscribe(std::function<void()> wake);
  std::size_t subscriber_count() const;

 private:
  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}
  void unsubscribe(Subscriber* s);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> texts_;
  uint64_t first_seq_ = 0;  // sequence number of texts_.front()
  std::vector<Subscriber*> subscribers_;
};

}  // namespace kestov
