// An answer's text shared by every answer that sends it, with the one
// encoded form (gzip on the wire) made of it the first time it is asked for.
//
// Safe to use from any number of threads at once: the text never changes,
// and the encoded form is made once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestov {

// A text with the offsets, ascending, where it may be cut into pieces that
// recur unchanged in the texts made after it (a store's lines).
struct PiecedText {
  std::string text;
  std::vector<std::size_t> piece_starts;
};

class SharedText {
 public:
  explicit SharedText(std::string text) : text_(std::move(text)) {}
  explicit SharedText(PiecedText text) : text_(std::move(text.text)), piece_starts_(std::move(text.piece_starts)) {}
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  std::string_view text() const { return text_; }
  // Where the text may be cut into recurring pieces; empty when nobody said.
  const std::vector<std::size_t>& piece_starts() const { return piece_starts_; }

  // The form `encode(text())` gives, made by the first caller and kept for
  // the others; a caller that finds it being made waits for it. When
  // `encode` throws, nothing is kept and the exception goes to its caller.
  template <class Encode>
  std::string_view encoded(Encode&& encode) const {
    std::call_once(encoded_once_, [&] { encoded_ = encode(std::string_view(text_)); });
    return encoded_;
  }

 private:
  const std::string text_;
  const std::vector<std::size_t> piece_starts_;
  mutable std::once_flag encoded_once_;
  mutable std::string encoded_;
};

}  // namespace kestov
