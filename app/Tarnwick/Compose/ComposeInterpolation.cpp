/*
 * Replaces shell-like variable references in the strings of a parsed YAML value. interpolate walks
 * the value recursively and passes each string to substitute, which scans it once from left to
 * right and appends literal text or looked-up values to its result. The set of warned names is
 * shared through the whole walk, so a plain reference to an unset variable is warned about once
 * however often it occurs.
 */
#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeReader.h"
#include "Tarnwick/Compose/ComposeText.h"

namespace Compose {

namespace {

// The text walked as user-perceived characters: a "$" or a letter joined by
// a combining mark is another character, as the shell-like forms expect.
class Characters {
 public:
  // The boundaries must include both the start and the end of the text: character i spans bounds i
  // to i + 1, and count() is one less than their number.
  explicit Characters(std::string_view text) : text_(text), bounds_(Text::characterBoundaries(text)) {}

  std::size_t count() const { return bounds_.size() - 1; }
  std::string_view at(std::size_t i) const { return text_.substr(bounds_[i], bounds_[i + 1] - bounds_[i]); }
  // Out-of-range indexes answer false, so the scanner can look ahead without checking the end. The
  // size test rejects a character of several bytes that merely begins with c.
  bool is(std::size_t i, char c) const { return i < count() && at(i).size() == 1 && at(i)[0] == c; }
  bool isNameStart(std::size_t i) const {
    if (i >= count() || at(i).size() != 1) return false;
    const char c = at(i)[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  bool isNameCharacter(std::size_t i) const {
    return isNameStart(i) || (i < count() && at(i).size() == 1 && at(i)[0] >= '0' && at(i)[0] <= '9');
  }
  // The text of characters [from, to).
  std::string_view span(std::size_t from, std::size_t to) const {
    return text_.substr(bounds_[from], bounds_[to] - bounds_[from]);
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> bounds_;
};

}  // namespace

std::string substitute(std::string_view text, const Environment& environment, std::set<std::string>& warned,
                       Warnings& warnings) {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  const Characters characters(text);
  const std::size_t n = characters.count();

  // Used for "$NAME" and "${NAME}". The forms with an operator search the environment themselves,
  // so an unset variable there adds no warning.
  auto lookup = [&](const std::string& name) -> std::string {
    if (auto found = environment.find(name); found != environment.end()) return found->second;
    if (warned.insert(name).second) {
      warnings.push_back("variable \"" + name + "\" is not set — substituting an empty string");
    }
    return {};
  };

  // Values and operator texts are appended as they are and not scanned again, so a value that
  // contains "$X" keeps it.
  std::string result;
  std::size_t i = 0;
  while (i < n) {
    if (!characters.is(i, '$')) {
      result += characters.at(i++);
      continue;
    }
    // A "$" at the very end has nothing to refer to and stays.
    if (i + 1 == n) {
      result += '$';
      break;
    }
    const std::size_t next = i + 1;
    if (characters.is(next, '$')) {
      result += '$';
      i += 2;
      continue;
    }
    if (characters.isNameStart(next)) {
      std::size_t end = next;
      while (characters.isNameCharacter(end)) ++end;
      result += lookup(std::string(characters.span(next, end)));
      i = end;
      continue;
    }
    // A "$" before anything else, as in "$5", is literal. Scanning resumes at the character after
    // it, which is then handled by the normal rules.
    if (!characters.is(next, '{')) {
      result += '$';
      i = next;
      continue;
    }
    // A braced reference runs to the "}" that closes its "{", nested braces
    // included.
    std::size_t close = next + 1;
    // In "${A:-{b}}" the depth goes 1, 2, 1, 0, so the last brace closes the reference. Without
    // the count the first "}" would end it and leave a stray one behind.
    for (int depth = 1; close < n; ++close) {
      if (characters.is(close, '{')) ++depth;
      if (characters.is(close, '}') && --depth == 0) break;
    }
    // An unclosed reference is copied unchanged up to the end of the text.
    if (close >= n) {
      result += characters.span(i, n);
      break;
    }
    std::size_t nameEnd = next + 1;
    while (nameEnd < close && characters.isNameCharacter(nameEnd)) ++nameEnd;
    const std::string name(characters.span(next + 1, nameEnd));
    std::string_view operation = characters.span(nameEnd, close);
    const std::string_view whole = characters.span(i, close + 1);
    // Moved on before the cases below, as each of them either continues or falls to the loop's
    // end.
    i = close + 1;
    if (name.empty()) {
      result += whole;
      continue;
    }
    if (operation.empty()) {
      result += lookup(name);
      continue;
    }
    // For "${A:-x}" the operation is ":-x"; dropping the colon leaves op '-' and rest "x". The
    // colon makes an empty value count as unset: with A empty, "${A:-x}" gives "x" and "${A-x}"
    // gives nothing.
    const bool colon = operation.starts_with(':');
    if (colon) operation.remove_prefix(1);
    std::optional<std::string> value;
    if (auto found = environment.find(name);
        found != environment.end() && !(colon && found->second.empty())) {
      value = found->second;
    }
    // "${A:}" has nothing after its colon, so op is '\0' and the reference ends in the unsupported
    // branch.
    const char op = operation.empty() ? '\0' : operation[0];
    const std::string rest(operation.empty() ? std::string_view() : operation.substr(1));
    if (op == '-') {
      result += value ? *value : rest;
    } else if (op == '?') {
      if (!value) throw Error::requiredVariable(name, rest);
      result += *value;
    } else if (op == '+') {
      if (value) result += rest;
    } else {
      warnings.push_back("\"" + std::string(whole) + "\" is not a supported substitution — left as-is");
      result += whole;
    }
  }
  return result;
}

YAML::Value interpolate(const YAML::Value& value, const Environment& environment,
                        std::set<std::string>& warned, Warnings& warnings) {
  if (value.isString())
    return YAML::Value::fromString(substitute(value.string, environment, warned, warnings));
  if (value.isList() || value.isStringMapping()) {
    // Works on a copy and replaces its items, so whatever else the list or mapping holds is
    // carried over and the argument stays untouched.
    YAML::Value result = value;
    for (auto& item : result.items) item = interpolate(item, environment, warned, warnings);
    return result;
  }
  return value;
}

}  // namespace Compose
