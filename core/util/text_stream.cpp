/*
 * Pieces gather in a queue that the taker empties whole, and a kept wake is moved out under the
 * mutex but called after its release, so the callback can itself call take without locking up.
 */
#include "core/util/text_stream.h"

#include <utility>

namespace kestov {

void TextStream::add(std::string piece) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (over_) return;
    waiting_.push_back(std::move(piece));
    wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
}

void TextStream::finish() { end(false); }

void TextStream::fail() { end(true); }

void TextStream::end(bool failed) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (over_) return;
    over_ = true;
    failed_ = failed;
    wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
}

TextStream::Taken TextStream::take(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  Taken taken;
  taken.pieces = std::exchange(waiting_, {});
  taken.over = over_;
  taken.failed = failed_;
  // Decided under the lock add uses, so no piece slips in between finding nothing and keeping the
  // wake.
  if (taken.pieces.empty() && !over_) wake_ = std::move(wake);
  return taken;
}

}  // namespace kestov
