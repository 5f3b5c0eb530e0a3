// Compiled regular expressions over UTF-8 text, the one pattern engine of the
// core (PCRE2, backtracking, with Unicode classes: "\s" is Unicode white
// space, "\b" a Unicode word boundary, "(?i)" Unicode case-insensitive).
//
// A Regex is compiled once and then only read: every const member may be
// called from any number of threads at once. Fixed patterns are meant to live
// in function-local statics, which C++ initialises exactly once:
//
//   static const Regex DIGITS("[0-9]+");
//
// Every match attempt runs under a match limit, so that a pattern that
// backtracks badly on some text ends with an error instead of running away.
// A subject that is not valid UTF-8 cannot be searched: the attempt fails like
// one that hit the limit.
//
// The match limit holds per attempt, and a search tries an attempt at each
// place of the subject, so a long subject costs up to its length times the
// limit. A pattern walked over text from outside may also be given a budget
// of steps per subject, shared by all the attempts of one search (one find,
// or one whole walk of find_all or replace_all): past it the search ends with
// an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace kestov {

// Backtracking steps allowed per match attempt unless a pattern sets its own.
inline constexpr uint32_t DEFAULT_MATCH_LIMIT = 1'000'000;

// One match: byte offsets into the subject that was searched. The subject
// must outlive the match for group() to be used.
class RegexMatch {
 public:
  RegexMatch(std::string_view subject, std::vector<std::pair<size_t, size_t>> groups)
      : subject_(subject), groups_(std::move(groups)) {}

  // Byte offsets of the whole match.
  size_t start() const { return groups_[0].first; }
  size_t end() const { return groups_[0].second; }
  // Number of groups, the whole match (group 0) included.
  size_t group_count() const { return groups_.size(); }
  // True when group i took part in the match.
  bool matched(size_t i) const;
  // The text of group i; empty when it did not take part or does not exist.
  std::string_view group(size_t i) const;
  std::string_view text() const { return group(0); }

 private:
  std::string_view subject_;
  std::vector<std::pair<size_t, size_t>> groups_;  // npos pairs for unset groups
};

class Regex {
 public:
  // Compiles a fixed pattern of the program. A fixed pattern that does not
  // compile is a programming fault: the process prints the reason and aborts.
  // `subject_steps` not 0: the steps one search may take over its whole
  // subject (a pattern with such a budget matches a few times slower).
  explicit Regex(std::string_view pattern, uint32_t match_limit = DEFAULT_MATCH_LIMIT, uint64_t subject_steps = 0);

  // Compiles a pattern built at run time; the engine's message when it does not compile.
  static Result<Regex> compile(std::string_view pattern, uint32_t match_limit = DEFAULT_MATCH_LIMIT);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // The leftmost match that starts at or after byte `start`, none when there
  // is none. An error of the engine (match limit, invalid UTF-8) is an Error.
  // `start` must lie on a character boundary; past the end gives none.
  Result<std::optional<RegexMatch>> try_find(std::string_view subject, size_t start = 0) const;

  // As try_find, with an engine error read as no match.
  std::optional<RegexMatch> find(std::string_view subject, size_t start = 0) const;

  // True when the pattern matches somewhere in the subject.
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }

  // Every non-overlapping match, left to right. After an empty match the next
  // one may not be empty at the same place (Perl's rule), so the walk always
  // ends. The walk stops at the first engine error (the subject's budget
  // spent, say); the matches found before it are kept.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // The subject with every non-overlapping match replaced by the expansion of
  // `replacement`: "${n}" and "$n" stand for group n (empty when unset),
  // "$$" for one dollar sign; any other "$" is kept as it is. On an engine
  // error the rest of the subject from there on is copied unchanged.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

  // As replace_all, with each match replaced by what `fn` returns for it.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const RegexMatch&)>& fn) const;

 private:
  Regex() = default;
  static std::string compile_into(Regex& re, std::string_view pattern, uint32_t match_limit, uint64_t subject_steps);
  // Runs one search: `search` gets the match context to use, one that counts
  // the subject's budget when the pattern has one.
  template <class F>
  auto with_context(F&& search) const;

  struct CodeDeleter {
    void operator()(pcre2_real_code_8* p) const;
  };
  struct ContextDeleter {
    void operator()(pcre2_real_match_context_8* p) const;
  };
  std::unique_ptr<pcre2_real_code_8, CodeDeleter> code_;
  std::unique_ptr<pcre2_real_match_context_8, ContextDeleter> context_;
  uint64_t subject_steps_ = 0;
};

// Expands a replacement template ("${n}", "$n", "$$") for one match.
std::string expand_replacement(const RegexMatch& m, std::string_view replacement);

}  // namespace kestov
