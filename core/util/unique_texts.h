// A list of texts in the order they were first added, each held once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace kestov {

// Most lists are a handful of codes, which a linear search checks fastest.
// Past SCAN_LIMIT texts a hash set of them decides, so that a card with
// thousands of barcodes is not checked in quadratic time. Not thread safe.
class UniqueTexts {
 public:
  UniqueTexts() = default;
  // The texts of `list`, each kept once in its first place.
  explicit UniqueTexts(std::vector<std::string> list) {
    for (auto& t : list) add(std::move(t));
  }

  // Appends `text` unless it is held already; true when it was appended.
  bool add(std::string text) {
    if (holds(text)) return false;
    if (!seen_.empty() || items_.size() >= SCAN_LIMIT) {
      if (seen_.empty()) seen_.insert(items_.begin(), items_.end());
      seen_.insert(text);
    }
    items_.push_back(std::move(text));
    return true;
  }

  bool holds(std::string_view text) const {
    if (!seen_.empty()) return seen_.contains(text);
    for (const auto& t : items_)
      if (t == text) return true;
    return false;
  }

  const std::vector<std::string>& items() const { return items_; }
  std::vector<std::string> take() && { return std::move(items_); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  static constexpr std::size_t SCAN_LIMIT = 16;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  std::vector<std::string> items_;
  boost::unordered_flat_set<std::string, Hash, Equal> seen_;
};

}  // namespace kestov
