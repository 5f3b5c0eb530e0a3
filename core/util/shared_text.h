// An answer's text shared by every answer that sends it, with the one
// encoded form (gzip on the wire) made of it the first time it is asked for.
//
// Safe to use from any number of threads at once: the text never changes,
// and the encoded form is made once.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kestov {

class SharedText {
 public:
  explicit SharedText(std::string text) : text_(std::move(text)) {}
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  std::string_view text() const { return text_; }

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
  mutable std::once_flag encoded_once_;
  mutable std::string encoded_;
};

}  // namespace kestov
