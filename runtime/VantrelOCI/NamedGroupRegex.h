// Whole-text matching of regular expressions with named groups, as image
// references, names, label keys and hosts are validated and split. Matching
// takes time linear in the text (RE2), whatever the text: these patterns see
// outside input. A pattern is compiled once; matching is safe from any thread.
//
// Patterns are written in the usual syntax ("(?<name>...)" groups,
// leftmost-first alternation) restricted to what means the same in every
// engine: ASCII literals, character classes, "\w", groups, alternation,
// repetition, and "^"/"$" only at the ends. "\w" is a word character in the
// Unicode sense (letters, marks, decimal digits, connector punctuation,
// ZWNJ and ZWJ); text beyond ASCII is matched by nothing else, and text that
// is not valid UTF-8 matches nothing.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace VantrelOCI {

// A pattern that does not compile or uses what the wrapper does not offer;
// the text says which.
class RegexCompileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NamedGroupRegex {
 public:
  // Compiles the pattern; RegexCompileError when it cannot.
  explicit NamedGroupRegex(std::string_view pattern);
  ~NamedGroupRegex();
  NamedGroupRegex(NamedGroupRegex&&) noexcept;
  NamedGroupRegex& operator=(NamedGroupRegex&&) noexcept;

  const std::string& pattern() const { return pattern_; }
  // The names of the named groups, in the order they appear in the pattern text.
  const std::vector<std::string>& captureGroupNames() const { return names_; }

  // The text of each named group (by captureGroupNames() position) when the
  // first match found from the start of the text covers all of it; a group
  // that took no part is absent. Nothing when the text is not matched whole.
  // The views point into `text`.
  std::optional<std::vector<std::optional<std::string_view>>> firstMatchGroups(std::string_view text) const;

  // Whether the whole text matches, any way the pattern allows (anchored at
  // both ends), rather than only by the first match.
  bool matchesEntirely(std::string_view text) const;

  // The named groups of a whole-text first match as a table; throws
  // VantrelError invalidArgument "invalid format for image reference" otherwise.
  std::map<std::string, std::string> matches(std::string_view text) const;

 private:
  // The program for the text; none when the text cannot match at all.
  const re2::RE2* programFor(std::string_view text) const;

  std::string pattern_;
  std::unique_ptr<re2::RE2> ascii_;        // for ASCII text
  std::unique_ptr<re2::RE2> beyondASCII_;  // for other text, when "\w" is used
  std::vector<std::string> names_;
  std::vector<int> groupNumbers_;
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
