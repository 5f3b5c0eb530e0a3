// A LIKE pattern tested outside the engine with the engine's meaning: ASCII
// letters match either case, '%' any run of characters, '_' any one, no
// escape character. The common shapes (a text, a text then '%', '%' then a
// text, a text between two '%') are tested on the bytes; anything else goes
// to sqlite3_strlike.
#pragma once

#include <string>
#include <string_view>

namespace kestov {

// Valid UTF-8 without NUL: where testing the bytes with ASCII letters folded
// means what LIKE means.
bool like_clean_text(std::string_view text);

class LikePattern {
 public:
  LikePattern() = default;
  explicit LikePattern(std::string pattern);

  // Whether `text` is LIKE the pattern. A NUL must follow its bytes; `clean`
  // is like_clean_text(text), worked out once by the caller.
  bool matches(std::string_view text, bool clean) const;

  const std::string& text() const { return pattern_; }

 private:
  enum class Shape : unsigned char { kGeneric, kExact, kPrefix, kSuffix, kContains, kAny };
  std::string pattern_;
  std::string needle_;  // the text between the '%', lower-cased
  Shape shape_ = Shape::kGeneric;
};

}  // namespace kestov
