/*
 * Fans texts out through one bounded queue in which a text's sequence number is first_seq_ plus
 * its index. Each subscriber keeps only its own position, next_, so a slow one never holds up
 * send. A wake carries no text; the subscriber fetches with receive. The channel's mutex guards
 * the queue, the subscriber list and the positions.
 */
#include "server/realtime/broadcast.h"

#include <algorithm>

namespace kestov {

Broadcast::Subscriber::~Subscriber() {
  if (channel_) channel_->unsubscribe(this);
}

bool Broadcast::Subscriber::receive(std::vector<std::shared_ptr<const std::string>>& out, std::size_t max) {
  std::lock_guard lock(channel_->mu_);
  // With capacity 2 and three texts sent, first_seq_ is 1; a subscriber still at 0 lost one text
  // and resumes at 1.
  bool lagged = next_ < channel_->first_seq_;
  if (lagged) next_ = channel_->first_seq_;
  uint64_t end = channel_->first_seq_ + channel_->texts_.size();
  for (std::size_t n = 0; next_ < end && n < max; ++next_, ++n) out.push_back(channel_->texts_[next_ - channel_->first_seq_]);
  return lagged;
}

bool Broadcast::Subscriber::receive(std::vector<std::string>& out) {
  std::vector<std::shared_ptr<const std::string>> shared;
  bool lagged = receive(shared);
  for (const auto& t : shared) out.push_back(*t);
  return lagged;
}

void Broadcast::send(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  // Copied so they run after mu_ is released: a wake that calls receive would otherwise deadlock.
  // A copy may still run after its subscriber is gone.
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(shared));
    if (texts_.size() > capacity_) {
      texts_.pop_front();
      ++first_seq_;
    }
    for (auto* s : subscribers_)
      if (s->wake_) wakes.push_back(s->wake_);
  }
  for (auto& w : wakes) w();
}

std::unique_ptr<Broadcast::Subscriber> Broadcast::subscribe(std::function<void()> wake) {
  auto s = std::unique_ptr<Subscriber>(new Subscriber());
  s->channel_ = shared_from_this();
  s->wake_ = std::move(wake);
  std::lock_guard lock(mu_);
  // Set under the same lock that registers the subscriber, so no send can fall between the two.
  s->next_ = first_seq_ + texts_.size();
  subscribers_.push_back(s.get());
  return s;
}

std::size_t Broadcast::subscriber_count() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

void Broadcast::unsubscribe(Subscriber* s) {
  std::lock_guard lock(mu_);
  std::erase(subscribers_, s);
}

}  // namespace kestov
