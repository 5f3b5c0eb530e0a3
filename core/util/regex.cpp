// Runs compiled patterns over UTF-8 text through PCRE2's 8-bit interface, which the macro selects
// and which must therefore be defined before pcre2.h is included. Compiling fills a Regex with the
// code, a match context and an optional step budget. Each search then goes through with_context,
// which chooses the context, and on to match_at for one match or walk_matches for a series;
// collecting and replacing are callbacks on that walk. Searches only read the compiled state,
// while match data and step counts belong to the single call, which is what lets threads share a
// Regex.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/util/regex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace kestov {

namespace {

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  // PCRE2 answers with a negative number for a code it does not know or a text that does not fit,
  // so the bare code is reported instead.
  if (n < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};

}  // namespace

bool RegexMatch::matched(size_t i) const {
  // Covers both an index beyond the pattern's groups and a group that took no part, so group()
  // subtracts only real offsets.
  return i < groups_.size() && groups_[i].first != std::string_view::npos;
}

std::string_view RegexMatch::group(size_t i) const {
  if (!matched(i)) return {};
  return subject_.substr(groups_[i].first, groups_[i].second - groups_[i].first);
}

void Regex::CodeDeleter::operator()(pcre2_real_code_8* p) const { pcre2_code_free(p); }
void Regex::ContextDeleter::operator()(pcre2_real_match_context_8* p) const {
  pcre2_match_context_free(p);
}

// Moving hands over sole ownership of the code and context and leaves null pointers in the source.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

// Returns an empty string on success and the reason otherwise; both ways of building a Regex rely
// on that.
std::string Regex::compile_into(Regex& re, std::string_view pattern, uint32_t match_limit, uint64_t subject_steps) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // A budget is counted by a callout before each item of the pattern.
  const uint32_t options = PCRE2_UTF | PCRE2_UCP | (subject_steps != 0 ? PCRE2_AUTO_CALLOUT : 0);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                   &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    return pcre2_error_text(error_code) + " at offset " + std::to_string(error_offset);
  }
  // Ownership passes to re before the context is created, so the code is still freed if that step
  // fails.
  re.code_.reset(code);
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  if (ctx == nullptr) return "out of memory";
  pcre2_set_match_limit(ctx, match_limit);
  re.context_.reset(ctx);
  re.subject_steps_ = subject_steps;
  return {};
}

Regex::Regex(std::string_view pattern, uint32_t match_limit, uint64_t subject_steps) {
  std::string err = compile_into(*this, pattern, match_limit, subject_steps);
  if (!err.empty()) {
    std::fprintf(stderr, "fixed pattern %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), err.c_str());
    std::abort();
  }
}

Result<Regex> Regex::compile(std::string_view pattern, uint32_t match_limit) {
  Regex re;
  // The zero means no budget, so patterns built at run time carry no callouts and only the match
  // limit bounds them.
  std::string err = compile_into(re, pattern, match_limit, 0);
  if (!err.empty()) return Error{std::move(err)};
  return re;
}

namespace {

// One match attempt with extra match options; shared by the searches below.
Result<std::optional<RegexMatch>> match_at(const pcre2_code* code, pcre2_match_context* ctx,
                                           std::string_view subject, size_t start,
                                           uint32_t options) {
  // PCRE2 would report a start past the end as a bad offset; here it counts as no match.
  if (start > subject.size()) return std::optional<RegexMatch>{};
  // Allocated per call because a match writes its offsets here, and sized from the pattern so that
  // every group has a slot.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return Error{"out of memory"};
  // An empty view may carry a null pointer; PCRE2 wants a valid one.
  static const char EMPTY_PATTERN[] = "";
  const char* ptr = subject.empty() ? EMPTY_PATTERN : subject.data();
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(ptr), subject.size(), start, options,
                       data.get(), ctx);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>{};
  if (rc < 0) return Error{pcre2_error_text(rc)};
  // The slot count is used instead of rc, which stops at the highest group that matched: "(a)(b)?"
  // on "a" gives rc 2 but three pairs, the last one unset.
  uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  std::vector<std::pair<size_t, size_t>> groups;
  groups.reserve(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      groups.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      groups.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
  }
  return std::optional<RegexMatch>{RegexMatch(subject, std::move(groups))};
}

// Walks the non-overlapping matches, calling on_match for each; false when
// an engine error stopped the walk.
template <class F>
bool walk_matches(const pcre2_code* code, pcre2_match_context* ctx, std::string_view subject,
                  F&& on_match) {
  size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    // After an empty match only a non-empty match may start at the same place.
    auto r = match_at(code, ctx, subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!r.ok()) return false;
    if (!r->has_value()) break;
    const RegexMatch& m = **r;
    on_match(m);
    after_empty = m.start() == m.end();
    pos = m.end();
    // No non-empty match can start at the end of the subject, so another attempt would be wasted.
    if (after_empty && pos == subject.size()) break;
  }
  return true;
}

// One step of a search with a budget: the search ends once the budget is spent.
int count_step(pcre2_callout_block*, void* steps_left) {
  auto& left = *static_cast<uint64_t*>(steps_left);
  // A negative return makes pcre2_match give up with that code, which match_at turns into an
  // Error. With a budget of 2, two items pass and the third stops the search.
  if (left == 0) return PCRE2_ERROR_CALLOUT;
  --left;
  return 0;
}

struct ContextFree {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};

}  // namespace

template <class F>
auto Regex::with_context(F&& search) const {
  if (subject_steps_ == 0) return search(context_.get());
  // The shared context is only read; the count lives in a copy of this search's own.
  uint64_t steps_left = subject_steps_;
  // The copy keeps the match limit, so a budgeted search is bound by both.
  std::unique_ptr<pcre2_match_context, ContextFree> counted(pcre2_match_context_copy(context_.get()));
  if (!counted) return search(context_.get());  // out of memory: the per-attempt limit still holds
  // The callout holds a pointer to this frame's counter, so the search has to finish before
  // with_context returns.
  pcre2_set_callout(counted.get(), count_step, &steps_left);
  return search(counted.get());
}

Result<std::optional<RegexMatch>> Regex::try_find(std::string_view subject, size_t start) const {
  return with_context([&](pcre2_match_context* ctx) { return match_at(code_.get(), ctx, subject, start, 0); });
}

std::optional<RegexMatch> Regex::find(std::string_view subject, size_t start) const {
  auto r = try_find(subject, start);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  with_context([&](pcre2_match_context* ctx) {
    // The match passed in lives only for one turn of the walk, so it is copied; the copies still
    // view the caller's subject.
    return walk_matches(code_.get(), ctx, subject, [&](const RegexMatch& m) { out.push_back(m); });
  });
  return out;
}

std::string expand_replacement(const RegexMatch& m, std::string_view rep) {
  std::string out;
  out.reserve(rep.size());
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < rep.size();) {
    char c = rep[i];
    // A "$" that ends the template has nothing to refer to and is copied like ordinary text.
    if (c != '$' || i + 1 >= rep.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char n = rep[i + 1];
    if (n == '$') {
      out.push_back('$');
      i += 2;
    } else if (n == '{') {
      size_t j = i + 2;
      size_t group = 0;
      // The bound keeps the number from overflowing. If digits remain when it stops, no "}"
      // follows and the reference stays literal text.
      while (j < rep.size() && is_digit(rep[j]) && group < 1'000'000) {
        group = group * 10 + static_cast<size_t>(rep[j] - '0');
        ++j;
      }
      if (j > i + 2 && j < rep.size() && rep[j] == '}') {
        out.append(m.group(group));
        i = j + 1;
      } else {
        // Only the "$" is written, and the scan resumes at "{", so a malformed "${x}" comes out
        // unchanged.
        out.push_back('$');
        ++i;
      }
    } else if (is_digit(n)) {
      size_t j = i + 1;
      size_t group = 0;
      // Takes as many digits as it can: "$10" means group 10, never group 1 followed by a zero,
      // which has to be written "${1}0".
      while (j < rep.size() && is_digit(rep[j]) && group < 1'000'000) {
        group = group * 10 + static_cast<size_t>(rep[j] - '0');
        ++j;
      }
      out.append(m.group(group));
      i = j;
    } else {
      out.push_back('$');
      ++i;
    }
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& fn) const {
  std::string out;
  out.reserve(subject.size());
  // End of the subject text already dealt with. Replacing "([0-9]+)mg" by "$1" in "5mg 10mg"
  // writes "5" and sets this to 3, then writes the space and "10" and sets it to 8.
  size_t copied = 0;
  with_context([&](pcre2_match_context* ctx) {
    return walk_matches(code_.get(), ctx, subject, [&](const RegexMatch& m) {
      out.append(subject.substr(copied, m.start() - copied));
      out.append(fn(m));
      copied = m.end();
    });
  });
  // Copies what follows the last match, which is the whole subject when nothing matched.
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject,
                     [&](const RegexMatch& m) { return expand_replacement(m, replacement); });
}

}  // namespace kestov
