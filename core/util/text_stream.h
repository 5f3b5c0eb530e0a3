// A text handed on piece by piece while it is still being written: a large
// answer that its connection starts sending before the last of it is made.
//
// Safe to use from any number of threads at once. One side writes (add, then
// finish or fail, once); the other takes what has come.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestov {

class TextStream {
 public:
  // What take found: the pieces added since the last take, in order, and
  // whether the text is over (finished, or failed: then it is not whole and
  // must not pass for a complete answer).
  struct Taken {
    std::vector<std::string> pieces;
    bool over = false;
    bool failed = false;
  };

  TextStream() = default;
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  // Adds the next piece; nothing after finish or fail.
  void add(std::string piece);
  // The text is whole.
  void finish();
  // The text stops here, not whole (its writer failed).
  void fail();

  // What has come since the last take. When that is nothing and the text is
  // not over, `wake` is kept and called once, on the writer's thread, as soon
  // as something comes (replacing any kept before).
  Taken take(std::function<void()> wake);

 private:
  void end(bool failed);

  std::mutex mu_;
  std::vector<std::string> waiting_;
  bool over_ = false;
  bool failed_ = false;
  std::function<void()> wake_;
};

// The writer's hold on a stream: a text left neither finished nor failed
// when the hold goes (its writer threw, say) is failed then.
class TextStreamWriter {
 public:
  explicit TextStreamWriter(std::shared_ptr<TextStream> stream) : stream_(std::move(stream)) {}
  TextStreamWriter(const TextStreamWriter&) = delete;
  TextStreamWriter& operator=(const TextStreamWriter&) = delete;
  ~TextStreamWriter() {
    if (!ended_) stream_->fail();
  }

  void add(std::string piece) { stream_->add(std::move(piece)); }
  void finish() {
    ended_ = true;
    stream_->finish();
  }

 private:
  std::shared_ptr<TextStream> stream_;
  bool ended_ = false;
};

}  // namespace kestov
