/*
 * Sorts a LIKE pattern once, at construction, into a shape that plain byte comparison can answer,
 * and keeps its lower-cased text so that a test folds only the tested value. matches() then picks
 * the comparison by shape. Generic patterns and values not marked clean go to sqlite3_strlike, so
 * the byte tests are a shortcut that must agree with it.
 */
#include "core/db/like_pattern.h"

#include <sqlite3.h>

#include "core/util/text.h"

namespace kestov {
namespace {

// The bytes of `v` equal `lower` (lower-cased) with ASCII letters folded.
bool same_letters(std::string_view v, std::string_view lower) {
  if (v.size() != lower.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (ascii_lower(v[i]) != lower[i]) return false;
  return true;
}

// Compares the rest only where the first byte fits in either case; `lower` must come lower-cased.
bool holds_letters(std::string_view v, std::string_view lower) {
  if (lower.empty()) return true;
  if (v.size() < lower.size()) return false;
  const char first = lower.front();
  const char other = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  const std::string_view rest = lower.substr(1);
  for (std::size_t i = 0; i + lower.size() <= v.size(); ++i) {
    if (v[i] != first && v[i] != other) continue;
    if (same_letters(v.substr(i + 1, rest.size()), rest)) return true;
  }
  return false;
}

}  // namespace

bool like_clean_text(std::string_view s) {
  return each_code_point(s, [](char32_t) { return true; });
}

LikePattern::LikePattern(std::string pattern) : pattern_(std::move(pattern)) {
  const std::string& p = pattern_;
  // Returning here leaves shape_ at kGeneric, so matches() asks the engine.
  if (p.find('_') != std::string::npos || !like_clean_text(p)) return;
  const std::size_t lead = p.find_first_not_of('%');
  if (lead == std::string::npos) {
    // An empty pattern matches only empty text, unlike one made of '%' alone.
    shape_ = p.empty() ? Shape::kExact : Shape::kAny;
    return;
  }
  const std::size_t tail = p.find_last_not_of('%');
  // For "%%Ab%", lead is 2 and tail 3, so mid is "Ab" and the shape kContains.
  const std::string_view mid = std::string_view(p).substr(lead, tail - lead + 1);
  if (mid.find('%') != std::string_view::npos) return;
  const bool front = lead > 0, back = tail + 1 < p.size();
  shape_ = front && back ? Shape::kContains : front ? Shape::kSuffix : back ? Shape::kPrefix : Shape::kExact;
  needle_ = ascii_lower(mid);
}

bool LikePattern::matches(std::string_view v, bool clean) const {
  if (shape_ != Shape::kGeneric && clean) {
    const std::string_view x = needle_;
    switch (shape_) {
      case Shape::kExact: return same_letters(v, x);
      case Shape::kPrefix: return v.size() >= x.size() && same_letters(v.substr(0, x.size()), x);
      // Without the size test first, the unsigned subtraction would wrap and substr throw.
      case Shape::kSuffix: return v.size() >= x.size() && same_letters(v.substr(v.size() - x.size()), x);
      case Shape::kContains: return holds_letters(v, x);
      case Shape::kAny: return true;
      case Shape::kGeneric: break;
    }
  }
  return sqlite3_strlike(pattern_.c_str(), v.data(), 0) == 0;
}

}  // namespace kestov
