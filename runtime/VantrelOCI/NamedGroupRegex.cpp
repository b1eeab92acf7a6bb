/*
 * Matches text against a restricted pattern syntax by translating the pattern for RE2 and running
 * one of up to two compiled programs. The constructor does the translating and compiling, and
 * records the group names in an order that fixes the positions in each result. At match time
 * programFor picks a program from the text's bytes or reports that no match is possible;
 * firstMatchGroups and matchesEntirely then run it with different anchoring. Grapheme clusters are
 * counted separately, through ICU.
 */
#include "VantrelOCI/NamedGroupRegex.h"

#include <re2/re2.h>
#include <unicode/brkiter.h>
#include <unicode/uniset.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "VantrelError/VantrelError.h"

namespace VantrelOCI {

namespace {

[[noreturn]] void refusePattern(std::string_view pattern, const std::string& why) {
  throw RegexCompileError("cannot compile regular expression " + std::string(pattern) + ": " + why);
}

// In the RE2 pattern for text beyond ASCII "\w" stands for every character
// beyond ASCII as well; those are then checked against the Unicode word
// characters by hand.
constexpr std::string_view wordRanges = "\\w\\x{80}-\\x{10FFFF}";

// `hasWordClass` tells the constructor whether a second program for text beyond ASCII is worth
// building.
struct Translation {
  std::string pattern;  // RE2 syntax
  bool hasWordClass = false;
};

// Rewrites a pattern into RE2 syntax, refusing whatever could match text
// beyond ASCII other than through "\w", or means something else in RE2.
// With `wideWords` "\w" takes every character beyond ASCII too.
Translation translate(std::string_view pattern, bool wideWords) {
  Translation out;
  bool inClass = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (static_cast<unsigned char>(c) >= 0x80) refusePattern(pattern, "characters beyond ASCII");
    if (c == '\\') {
      if (next == 'w') {
        out.hasWordClass = true;
        // The wide form needs its own brackets only outside a class: "\w+" becomes
        // "[\w\x{80}-\x{10FFFF}]+", while in "[\w.-]" the ranges are put straight into the open
        // class.
        if (!wideWords)
          out.pattern += "\\w";
        else
          out.pattern += inClass ? std::string(wordRanges) : "[" + std::string(wordRanges) + "]";
        ++i;
        continue;
      }
      // Escaped punctuation passes and stands for itself. Other letters and digits are refused,
      // among them "\d", "\b" and "\1".
      if (std::isalnum(static_cast<unsigned char>(next)) && next != 'n' && next != 't' && next != 'r')
        refusePattern(pattern, "\\" + std::string(1, next) + " is not offered");
      out.pattern += c;
      // A backslash at the very end is copied alone, which RE2 then rejects when compiling.
      if (next != '\0') out.pattern += next;
      ++i;
      continue;
    }
    // Inside a class ".", "$" and "(" are literals, so the checks below are skipped. An escaped
    // "]" was consumed above and does not end the class.
    if (inClass) {
      if (c == '[') refusePattern(pattern, "nested classes are not offered");
      if (c == ']') inClass = false;
      out.pattern += c;
      continue;
    }
    switch (c) {
      case '[':
        if (next == '^') refusePattern(pattern, "negated classes are not offered");
        inClass = true;
        break;
      case '.':
        refusePattern(pattern, "\".\" is not offered");
      case '^':
        if (i != 0) refusePattern(pattern, "\"^\" only at the start");
        break;
      case '$':
        if (i + 1 != pattern.size()) refusePattern(pattern, "\"$\" only at the end");
        break;
      case '(':
        if (next != '?') break;
        if (i + 2 < pattern.size() && pattern[i + 2] == ':') break;
        // Requiring a letter after "(?<" keeps out the lookbehinds "(?<=" and "(?<!".
        if (i + 3 < pattern.size() && pattern[i + 2] == '<' &&
            std::isalpha(static_cast<unsigned char>(pattern[i + 3]))) {
          // Two steps here and one from the loop pass over "(?<", so "(?<tag>a)" becomes
          // "(?P<tag>a)".
          out.pattern += "(?P<";
          i += 2;
          continue;
        }
        refusePattern(pattern, "only \"(?:\" and \"(?<name>\" groups are offered");
      default:
        break;
    }
    out.pattern += c;
  }
  return out;
}

// What "\w" means beyond ASCII.
const icu::UnicodeSet& wordCharacters() {
  // Built on first use and then frozen, so that several threads can read it at once. If building
  // throws, the next call tries again.
  static const icu::UnicodeSet set = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet words(
        icu::UnicodeString(u"[\\p{Alphabetic}\\p{Mark}\\p{Decimal_Number}\\p{Connector_Punctuation}"
                           u"\\u200c\\u200d]"),
        status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("UnicodeSet: ") + u_errorName(status));
    words.freeze();
    return words;
  }();
  return set;
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether every character beyond ASCII is valid UTF-8 and a word character.
bool onlyWordCharactersBeyondASCII(std::string_view text) {
  // U8_NEXT is used with 32-bit offsets, so a longer text counts as not matching.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // U8_NEXT moves `at` past the whole character and gives a negative value for malformed UTF-8.
  // ASCII characters are passed over, as the pattern itself decides about them.
  for (int32_t at = 0; at < length;) {
    UChar32 character;
    U8_NEXT(bytes, at, length, character);
    if (character < 0) return false;
    if (character >= 0x80 && !wordCharacters().contains(character)) return false;
  }
  return true;
}

[[noreturn]] void invalidFormat() {
  throw VantrelError(VantrelError::Code::invalidArgument, "invalid format for image reference");
}

std::unique_ptr<re2::RE2> compile(std::string_view original, const std::string& translated,
                                  RE2::Options::Encoding encoding) {
  RE2::Options options;
  // RE2 would otherwise log a bad pattern itself; here the reason travels in the exception, with
  // the pattern as the caller wrote it.
  options.set_log_errors(false);
  options.set_encoding(encoding);
  auto compiled = std::make_unique<re2::RE2>(translated, options);
  if (!compiled->ok()) refusePattern(original, compiled->error());
  return compiled;
}

re2::StringPiece piece(std::string_view text) {
  // An empty view may have no address; RE2 would then report every empty
  // group as one that took no part.
  static constexpr char nothing[] = "";
  return text.data() ? re2::StringPiece(text.data(), text.size()) : re2::StringPiece(nothing, 0);
}

}  // namespace

NamedGroupRegex::NamedGroupRegex(std::string_view pattern) : pattern_(pattern) {
  // ASCII text, the usual case, is matched byte by byte by a smaller program.
  const Translation translation = translate(pattern, false);
  // Latin-1 treats each byte as one character, which for ASCII text gives the same result as
  // UTF-8.
  ascii_ = compile(pattern, translation.pattern, RE2::Options::EncodingLatin1);
  // Without "\w" nothing in the pattern can match beyond ASCII, so the pointer stays null and
  // programFor reports no match for such text.
  if (translation.hasWordClass)
    beyondASCII_ = compile(pattern, translate(pattern, true).pattern, RE2::Options::EncodingUTF8);
  // The qualification is needed: inside the class the member captureGroupNames() hides the free
  // function.
  names_ = VantrelOCI::captureGroupNames(pattern);
  // RE2 also numbers unnamed groups, so positions and numbers can differ: in "(?<a>x)(y)(?<b>z)"
  // the names sit at 0 and 1 but have the numbers 1 and 3.
  const auto& numbers = ascii_->NamedCapturingGroups();
  for (const auto& name : names_) {
    auto found = numbers.find(name);
    // The names come from scanning the raw text, so "\(?<x>" yields "x" although its parenthesis
    // is a literal. Such a pattern is refused here.
    if (found == numbers.end()) refusePattern(pattern, "no group named " + name);
    groupNumbers_.push_back(found->second);
  }
}

// These are defined here because the header only declares re2::RE2, and unique_ptr needs the
// complete type to destroy it.
NamedGroupRegex::~NamedGroupRegex() = default;
NamedGroupRegex::NamedGroupRegex(NamedGroupRegex&&) noexcept = default;
NamedGroupRegex& NamedGroupRegex::operator=(NamedGroupRegex&&) noexcept = default;

const re2::RE2* NamedGroupRegex::programFor(std::string_view text) const {
  if (isASCII(text)) return ascii_.get();
  // Beyond ASCII only "\w" matches anything, and only word characters.
  if (!beyondASCII_ || !onlyWordCharactersBeyondASCII(text)) return nullptr;
  return beyondASCII_.get();
}

std::optional<std::vector<std::optional<std::string_view>>> NamedGroupRegex::firstMatchGroups(
    std::string_view text) const {
  const re2::RE2* program = programFor(text);
  if (!program) return std::nullopt;
  const re2::StringPiece input = piece(text);
  // Entry 0 is the whole match, so group n is found[n] and one extra entry is needed. Up to 15
  // groups fit the array without a heap allocation.
  const auto count = static_cast<std::size_t>(program->NumberOfCapturingGroups()) + 1;
  std::array<re2::StringPiece, 16> few;
  std::vector<re2::StringPiece> many;
  re2::StringPiece* found = few.data();
  if (count > few.size()) {
    many.resize(count);
    found = many.data();
  }
  // The first match that a search from the start would report, then whether
  // it covers the whole text.
  if (!program->Match(input, 0, input.size(), RE2::ANCHOR_START, found, static_cast<int>(count)))
    return std::nullopt;
  // For "a|ab" and the text "ab" the first match is "a", of length 1 against 2, so there is no
  // result, although matchesEntirely accepts the text.
  if (found[0].size() != input.size()) return std::nullopt;

  std::vector<std::optional<std::string_view>> groups;
  groups.reserve(groupNumbers_.size());
  for (int number : groupNumbers_) {
    const re2::StringPiece& group = found[static_cast<std::size_t>(number)];
    // A null address means the group took no part; a group that matched nothing has an address and
    // gives an empty view. The offset from `input` is carried over to `text`.
    if (group.data() == nullptr)
      groups.emplace_back(std::nullopt);
    else
      groups.emplace_back(text.substr(static_cast<std::size_t>(group.data() - input.data()), group.size()));
  }
  return groups;
}

bool NamedGroupRegex::matchesEntirely(std::string_view text) const {
  const re2::RE2* program = programFor(text);
  if (!program) return false;
  const re2::StringPiece input = piece(text);
  // No groups are requested, which spares RE2 the work of tracking them.
  return program->Match(input, 0, input.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

std::map<std::string, std::string> NamedGroupRegex::matches(std::string_view text) const {
  auto groups = firstMatchGroups(text);
  if (!groups) invalidFormat();
  std::map<std::string, std::string> table;
  // A group that took no part gets no key, so callers must be ready for a missing name. The texts
  // are copied and outlive `text`.
  for (std::size_t i = 0; i < names_.size(); ++i)
    if ((*groups)[i]) table.insert_or_assign(names_[i], std::string(*(*groups)[i]));
  return table;
}

std::map<std::string, std::string> matches(std::string_view text, std::string_view pattern) {
  // Compiles on each call; for repeated use, keep a NamedGroupRegex instead.
  return NamedGroupRegex(pattern).matches(text);
}

std::vector<std::string> captureGroupNames(std::string_view pattern) {
  static const re2::RE2 groupOpening("\\(\\?<(\\w+)>");
  re2::StringPiece rest(pattern.data(), pattern.size());
  std::vector<std::string> names;
  std::string name;
  while (re2::RE2::FindAndConsume(&rest, groupOpening, &name)) names.push_back(name);
  return names;
}

std::size_t graphemeClusterCount(std::string_view text) {
  bool plain = true;
  // Carriage return is the ASCII exception because "\r\n" forms one cluster: "a\r\n" has three
  // bytes but two clusters.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') {
      plain = false;
      break;
    }
  if (plain) return text.size();

  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps the count independent of the user's settings.
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error(std::string("BreakIterator: ") + u_errorName(status));
  UText input = UTEXT_INITIALIZER;
  utext_openUTF8(&input, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("utext_openUTF8: ") + u_errorName(status));
  clusters->setText(&input, status);
  std::size_t count = 0;
  if (U_SUCCESS(status)) {
    // first() stands at the start, and each next() reaches the end of one cluster, so "e" with a
    // combining accent adds one.
    clusters->first();
    while (clusters->next() != icu::BreakIterator::DONE) ++count;
  }
  // The status is checked only after closing, so the UText is released on failure too.
  utext_close(&input);
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("BreakIterator::setText: ") + u_errorName(status));
  return count;
}

}  // namespace VantrelOCI
