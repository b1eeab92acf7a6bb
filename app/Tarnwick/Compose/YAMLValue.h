// The plain value tree a compose file is loaded into: null, booleans,
// integers, floating-point numbers, strings, lists and mappings whose keys
// are values too (a mapping counts as one only when every key is a string).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Compose::YAML {

struct Value {
  enum class Kind { null, boolean, integer, floating, string, list, mapping };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0;
  std::string string;
  std::vector<Value> items;  // list elements, or mapping values
  std::vector<Value> keys;   // mapping keys, parallel to items, in file order

  static Value null() { return {}; }
  static Value fromBool(bool value);
  static Value fromInt(std::int64_t value);
  static Value fromDouble(double value);
  static Value fromString(std::string value);
  static Value list(std::vector<Value> elements);
  // A mapping of string keys, in the given order.
  static Value mapping(std::vector<std::pair<std::string, Value>> entries);

  bool isNull() const { return kind == Kind::null; }
  bool isBool() const { return kind == Kind::boolean; }
  bool isString() const { return kind == Kind::string; }
  bool isList() const { return kind == Kind::list; }
  // A YAML mapping all of whose keys are strings.
  bool isStringMapping() const;

  // The value under a string key of a mapping, or null when absent.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

// A text the YAML reader could not load: its own message, with the line and
// column (counted from 1) where it noticed the problem.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoadLimits {
  std::size_t maximumNodes = 1'000'000;  // after alias expansion
  std::size_t maximumDepth = 256;
};

// Loads a single YAML document. Plain scalars are typed by the YAML 1.1
// rules (yes/no/on/off booleans, octal, hexadecimal, binary and base-60
// integers), quoted ones are strings; anchors, aliases and "<<" merge keys
// are resolved. None for a text without a document (empty or only comments).
// Throws LoadError for malformed text, several documents, duplicate keys,
// unknown aliases and texts beyond the limits.
std::optional<Value> load(std::string_view text, const LoadLimits& limits = {});

// The type the YAML 1.1 rules give a plain (unquoted, untagged) scalar.
Value resolvePlainScalar(const std::string& text);

}  // namespace Compose::YAML
