// Whole-text matching of ICU regular expressions with named groups, as image
// references are validated and split. A pattern is compiled once; matching
// is safe from any thread. ASCII text, the usual case, is matched as UTF-16
// (ICU's fast path); other text as UTF-8 without conversion.
#pragma once

#include <unicode/uversion.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace VantrelOCI {

// A pattern ICU refused to compile; the text names ICU's error code.
class RegexCompileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NamedGroupRegex {
 public:
  // Compiles with no options; RegexCompileError when ICU refuses the pattern.
  explicit NamedGroupRegex(std::string_view pattern);
  ~NamedGroupRegex();
  NamedGroupRegex(NamedGroupRegex&&) noexcept;
  NamedGroupRegex& operator=(NamedGroupRegex&&) noexcept;

  // Matchers are costly to make, so idle ones are kept for the next match.
  struct MatcherPool;

  const std::string& pattern() const { return pattern_; }
  // The names of the named groups, in the order they appear in the pattern text.
  const std::vector<std::string>& captureGroupNames() const { return names_; }

  // The text of each named group (by captureGroupNames() position) when the
  // first match found from the start of the text covers all of it; a group
  // that took no part is absent. Nothing when the text is not matched whole.
  // The views point into `text`.
  std::optional<std::vector<std::optional<std::string_view>>> firstMatchGroups(std::string_view text) const;

  // Whether the whole text matches, any way the pattern allows (anchored at
  // both ends, with backtracking), rather than only by the first match.
  bool matchesEntirely(std::string_view text) const;

  // The named groups of a whole-text first match as a table; throws
  // VantrelError invalidArgument "invalid format for image reference" otherwise.
  std::map<std::string, std::string> matches(std::string_view text) const;

 private:
  std::string pattern_;
  std::unique_ptr<icu::RegexPattern> compiled_;
  std::vector<std::string> names_;
  std::vector<int> groupNumbers_;
  std::unique_ptr<MatcherPool> matchers_;
};

// `text.matches(regex: pattern)`: compiles the pattern and returns the named
// groups of a whole-text first match.
std::map<std::string, std::string> matches(std::string_view text, std::string_view pattern);

// The names of "(?<name>" groups in a pattern text, in order.
std::vector<std::string> captureGroupNames(std::string_view pattern);

// The length of UTF-8 text in user-perceived characters (extended grapheme
// clusters); for ASCII without carriage returns, its byte count.
std::size_t graphemeClusterCount(std::string_view text);

}  // namespace VantrelOCI
