#include "server/realtime/broadcast.h"

#include <algorithm>

namespace kestov {

Broadcast::Subscriber::~Subscriber() {
  if (channel_) channel_->unsubscribe(this);
}

bool Broadcast::Subscriber::receive(std::vector<std::string>& out) {
  std::lock_guard lock(channel_->mu_);
  bool lagged = next_ < channel_->first_seq_;
  if (lagged) next_ = channel_->first_seq_;
  uint64_t end = channel_->first_seq_ + channel_->texts_.size();
  for (; next_ < end; ++next_) out.push_back(channel_->texts_[next_ - channel_->first_seq_]);
  return lagged;
}

void Broadcast::send(std::string text) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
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
