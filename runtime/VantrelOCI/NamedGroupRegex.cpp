#include "VantrelOCI/NamedGroupRegex.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "VantrelError/VantrelError.h"

namespace VantrelOCI {

namespace {

// Text seen by ICU with native indexes that are byte offsets of the
// original: ASCII text widened to UTF-16, which ICU's regex engine matches
// fastest, and any other text read in place as UTF-8.
class MatchInput {
 public:
  explicit MatchInput(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      char16_t* units = small_.data();
      if (text.size() > small_.size()) {
        large_.resize(text.size());
        units = large_.data();
      }
      std::copy(text.begin(), text.end(), units);
      utext_openUChars(&text_, units, static_cast<int64_t>(text.size()), &status);
    } else {
      utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
    }
    if (U_FAILURE(status)) throw std::runtime_error(std::string("utext_open: ") + u_errorName(status));
  }
  ~MatchInput() { utext_close(&text_); }
  MatchInput(const MatchInput&) = delete;
  MatchInput& operator=(const MatchInput&) = delete;
  UText* get() { return &text_; }

 private:
  std::array<char16_t, 256> small_;  // most references fit; no allocation then
  std::u16string large_;
  UText text_ = UTEXT_INITIALIZER;
};

std::unique_ptr<icu::RegexMatcher> makeMatcher(const icu::RegexPattern& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("RegexPattern::matcher: ") + u_errorName(status));
  return matcher;
}

std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), 0,
      where, status));
  if (U_FAILURE(status))
    throw RegexCompileError("cannot compile regular expression " + std::string(pattern) + ": " +
                            u_errorName(status));
  return compiled;
}

[[noreturn]] void invalidFormat() {
  throw VantrelError(VantrelError::Code::invalidArgument, "invalid format for image reference");
}

}  // namespace

struct NamedGroupRegex::MatcherPool {
  std::mutex mutex;
  std::vector<std::unique_ptr<icu::RegexMatcher>> idle;
};

namespace {

// A matcher of the pool set to one input, handed back when done.
class MatcherLease {
 public:
  MatcherLease(NamedGroupRegex::MatcherPool& pool, const icu::RegexPattern& pattern, MatchInput& input)
      : pool_(pool) {
    {
      std::lock_guard lock(pool_.mutex);
      if (!pool_.idle.empty()) {
        matcher_ = std::move(pool_.idle.back());
        pool_.idle.pop_back();
      }
    }
    if (!matcher_) matcher_ = makeMatcher(pattern);
    matcher_->reset(input.get());
  }
  ~MatcherLease() {
    // Drop the matcher's hold on the input before it goes back.
    static const icu::UnicodeString nothing;
    matcher_->reset(nothing);
    std::lock_guard lock(pool_.mutex);
    if (pool_.idle.size() < maxIdle) pool_.idle.push_back(std::move(matcher_));
  }
  MatcherLease(const MatcherLease&) = delete;
  MatcherLease& operator=(const MatcherLease&) = delete;
  icu::RegexMatcher* operator->() { return matcher_.get(); }

 private:
  static constexpr std::size_t maxIdle = 64;
  NamedGroupRegex::MatcherPool& pool_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
};

}  // namespace

NamedGroupRegex::NamedGroupRegex(std::string_view pattern)
    : pattern_(pattern),
      compiled_(compile(pattern)),
      names_(VantrelOCI::captureGroupNames(pattern)),
      matchers_(std::make_unique<MatcherPool>()) {
  for (const auto& name : names_) {
    UErrorCode status = U_ZERO_ERROR;
    int number = compiled_->groupNumberFromName(
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))),
        status);
    if (U_FAILURE(status)) throw RegexCompileError("no group named " + name + " in " + pattern_);
    groupNumbers_.push_back(number);
  }
}

NamedGroupRegex::~NamedGroupRegex() = default;
NamedGroupRegex::NamedGroupRegex(NamedGroupRegex&&) noexcept = default;
NamedGroupRegex& NamedGroupRegex::operator=(NamedGroupRegex&&) noexcept = default;

std::optional<std::vector<std::optional<std::string_view>>> NamedGroupRegex::firstMatchGroups(
    std::string_view text) const {
  MatchInput input(text);
  MatcherLease matcher(*matchers_, *compiled_, input);
  UErrorCode status = U_ZERO_ERROR;
  // The first match that find() would report is the one starting at 0 when
  // there is any, and that is what lookingAt() finds; a match starting later
  // could not cover the whole text anyway.
  if (!matcher->lookingAt(status) || U_FAILURE(status)) return std::nullopt;
  if (matcher->end64(status) != static_cast<int64_t>(text.size())) return std::nullopt;

  std::vector<std::optional<std::string_view>> groups;
  groups.reserve(groupNumbers_.size());
  for (int number : groupNumbers_) {
    int64_t start = matcher->start64(number, status);
    int64_t end = matcher->end64(number, status);
    if (U_FAILURE(status) || start < 0)
      groups.emplace_back(std::nullopt);
    else
      groups.emplace_back(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  return groups;
}

bool NamedGroupRegex::matchesEntirely(std::string_view text) const {
  MatchInput input(text);
  MatcherLease matcher(*matchers_, *compiled_, input);
  UErrorCode status = U_ZERO_ERROR;
  bool matched = matcher->matches(status);
  return U_SUCCESS(status) && matched;
}

std::map<std::string, std::string> NamedGroupRegex::matches(std::string_view text) const {
  auto groups = firstMatchGroups(text);
  if (!groups) invalidFormat();
  std::map<std::string, std::string> table;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if ((*groups)[i]) table.insert_or_assign(names_[i], std::string(*(*groups)[i]));
  return table;
}

std::map<std::string, std::string> matches(std::string_view text, std::string_view pattern) {
  return NamedGroupRegex(pattern).matches(text);
}

std::vector<std::string> captureGroupNames(std::string_view pattern) {
  static const auto groupOpening = compile("\\(\\?<(\\w+)>");
  MatchInput input(pattern);
  auto matcher = makeMatcher(*groupOpening);
  matcher->reset(input.get());
  std::vector<std::string> names;
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status) && U_SUCCESS(status)) {
    int64_t start = matcher->start64(1, status);
    int64_t end = matcher->end64(1, status);
    if (U_FAILURE(status)) break;
    names.emplace_back(
        pattern.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  return names;
}

std::size_t graphemeClusterCount(std::string_view text) {
  bool plain = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') {
      plain = false;
      break;
    }
  if (plain) return text.size();

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error(std::string("BreakIterator: ") + u_errorName(status));
  MatchInput input(text);
  clusters->setText(input.get(), status);
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("BreakIterator::setText: ") + u_errorName(status));
  std::size_t count = 0;
  clusters->first();
  while (clusters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

}  // namespace VantrelOCI
