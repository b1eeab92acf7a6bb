/*
 * Loads one YAML document into a Value tree, with libyaml splitting the text into events and RE2
 * typing the plain scalars. load() hands the text to a Builder, whose run() loop sends node events
 * to scalar, alias, open or close. Collections under construction wait on a stack of Frames, and
 * complete() puts a finished node into the innermost one or makes it the document. Anchored nodes
 * are kept with their sizes, so that aliases can be copied in and counted against the node limit.
 * Bad input ends in a LoadError with line and column.
 */
#include <re2/re2.h>
#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "Tarnwick/Compose/YAMLValue.h"

namespace Compose::YAML {

Value Value::fromBool(bool value) {
  Value v;
  v.kind = Kind::boolean;
  v.boolean = value;
  return v;
}

Value Value::fromInt(std::int64_t value) {
  Value v;
  v.kind = Kind::integer;
  v.integer = value;
  return v;
}

Value Value::fromDouble(double value) {
  Value v;
  v.kind = Kind::floating;
  v.floating = value;
  return v;
}

Value Value::fromString(std::string value) {
  Value v;
  v.kind = Kind::string;
  v.string = std::move(value);
  return v;
}

Value Value::list(std::vector<Value> elements) {
  Value v;
  v.kind = Kind::list;
  v.items = std::move(elements);
  return v;
}

// Keys and values go into two parallel vectors: items[i] belongs to keys[i], so both must grow
// together. Duplicate keys are not looked for here.
Value Value::mapping(std::vector<std::pair<std::string, Value>> entries) {
  Value v;
  v.kind = Kind::mapping;
  for (auto& [key, value] : entries) {
    v.keys.push_back(fromString(key));
    v.items.push_back(std::move(value));
  }
  return v;
}

// An empty mapping counts as a string mapping.
bool Value::isStringMapping() const {
  if (kind != Kind::mapping) return false;
  for (const auto& key : keys) {
    if (!key.isString()) return false;
  }
  return true;
}

// One non-string key makes the whole mapping unsearchable, and null is returned even for a key it
// has. The pointer refers into items and lasts only as long as that vector is unchanged.
const Value* Value::find(std::string_view key) const {
  if (!isStringMapping()) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].string == key) return &items[i];
  }
  return nullptr;
}

namespace {

// The YAML 1.1 types of plain scalars (the tag repository's bool, int, float
// and null), the forms a YAML 1.1 reader such as the one under the Python
// compose tool types the same way.
const re2::RE2& nullPattern() {
  // The empty alternative at the end makes an empty plain scalar null, as for the value of a bare
  // "key:".
  static const re2::RE2 pattern("~|null|Null|NULL|");
  return pattern;
}
const re2::RE2& truePattern() {
  static const re2::RE2 pattern("yes|Yes|YES|true|True|TRUE|on|On|ON");
  return pattern;
}
const re2::RE2& falsePattern() {
  static const re2::RE2 pattern("no|No|NO|false|False|FALSE|off|Off|OFF");
  return pattern;
}
const re2::RE2& intPattern() {
  // "010" fits the octal form, while "08" fits none of the forms, nor a float, and so stays text.
  static const re2::RE2 pattern(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?["
      "0-9])+");
  return pattern;
}
const re2::RE2& floatPattern() {
  // An exponent needs both a point before it and a sign: "1.5e+3" is a float, "1e3" stays text.
  static const re2::RE2 pattern(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return pattern;
}

std::string withoutUnderscores(std::string_view text) {
  std::string result;
  for (char c : text) {
    if (c != '_') result += c;
  }
  return result;
}

// Splits a leading sign off; true for "-".
bool takeSign(std::string& digits) {
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    const bool negative = digits[0] == '-';
    digits.erase(0, 1);
    return negative;
  }
  return false;
}

// Expects text that intPattern has matched, since the digits are not checked again. Returns
// nothing when the value does not fit 64 bits.
std::optional<std::int64_t> integerValue(const std::string& text) {
  std::string digits = withoutUnderscores(text);
  const bool negative = takeSign(digits);
  unsigned __int128 magnitude = 0;
  // 2^63 is the magnitude of the smallest int64 and one more than the largest; the wider type can
  // hold it and the steps just beyond.
  const auto limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto accumulate = [&](std::string_view part, unsigned base) -> bool {
    for (char c : part) {
      // Setting bit 0x20 lowers the letter: "F" becomes "f", which gives 5 + 10 = 15.
      const unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
      magnitude = magnitude * base + digit;
      // Leaving at once keeps magnitude far from wrapping, however many digits follow.
      if (magnitude > limit) return false;
    }
    return true;
  };
  bool ok = true;
  // Colons mean base 60: "22:22" reads 22, saves 22 * 60 = 1320, adds 22 and gives 1342. The limit
  // is tested for each part and again for the sum.
  if (digits.find(':') != std::string::npos) {
    std::size_t start = 0;
    while (ok) {
      const std::size_t colon = digits.find(':', start);
      unsigned __int128 saved = magnitude * 60;
      magnitude = 0;
      ok = accumulate(std::string_view(digits).substr(start, colon - start), 10);
      magnitude += saved;
      ok = ok && magnitude <= limit;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else if (digits.starts_with("0b")) {
    ok = accumulate(std::string_view(digits).substr(2), 2);
  } else if (digits.starts_with("0x")) {
    ok = accumulate(std::string_view(digits).substr(2), 16);
  } else if (digits.size() > 1 && digits[0] == '0') {
    // Octal: "010" gives 8. The size test above leaves a lone "0" to the decimal branch.
    ok = accumulate(std::string_view(digits).substr(1), 8);
  } else {
    ok = accumulate(digits, 10);
  }
  // A magnitude of exactly 2^63 fits only with a minus sign.
  if (!ok || (!negative && magnitude == limit)) return std::nullopt;
  // Negated in 128 bits, because 2^63 has no positive int64 form to negate.
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude))
                  : static_cast<std::int64_t>(magnitude);
}

double floatValue(const std::string& text) {
  std::string digits = withoutUnderscores(text);
  // Infinity must be tested before the search for "n" below, which would also match the "n" in
  // "inf".
  if (digits.find("inf") != std::string::npos || digits.find("Inf") != std::string::npos ||
      digits.find("INF") != std::string::npos) {
    return digits[0] == '-' ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
  }
  if (digits.find_first_of("nN") != std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  const bool negative = takeSign(digits);
  double value = 0;
  if (const std::size_t colon = digits.rfind(':'); colon != std::string::npos) {
    // Base 60: every part but the last is an integer, the last has the point.
    std::size_t start = 0;
    // For "1:30.5" the loop gives (0 + 1) * 60 = 60, and the last part makes it 90.5.
    while (true) {
      const std::size_t next = digits.find(':', start);
      if (next == std::string::npos) break;
      value = (value + std::strtod(digits.substr(start, next - start).c_str(), nullptr)) * 60;
      start = next + 1;
    }
    value += std::strtod(digits.substr(colon + 1).c_str(), nullptr);
  } else {
    value = std::strtod(digits.c_str(), nullptr);
  }
  return negative ? -value : value;
}

}  // namespace

// Each pattern must match the whole text, so "yes" is true but "yes please" is a string. Text that
// fits no pattern is a string as well.
Value resolvePlainScalar(const std::string& text) {
  if (re2::RE2::FullMatch(text, nullPattern())) return Value::null();
  if (re2::RE2::FullMatch(text, truePattern())) return Value::fromBool(true);
  if (re2::RE2::FullMatch(text, falsePattern())) return Value::fromBool(false);
  if (re2::RE2::FullMatch(text, intPattern())) {
    // Beyond 64 bits the digits stay text; their text form is the same.
    if (auto value = integerValue(text)) return Value::fromInt(*value);
    return Value::fromString(text);
  }
  if (re2::RE2::FullMatch(text, floatPattern())) return Value::fromDouble(floatValue(text));
  return Value::fromString(text);
}

namespace {

constexpr std::string_view yamlTagPrefix = "tag:yaml.org,2002:";

// Owns libyaml's parser, so that its memory is released when a LoadError leaves run(). Copying is
// barred because two copies would free the same buffers.
class Parser {
 public:
  Parser() { yaml_parser_initialize(&parser_); }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

// One event slot used for the whole parse. fill() frees the previous event, so handlers must copy
// whatever strings they want to keep.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* fill() {
    if (filled_) yaml_event_delete(&event_);
    filled_ = true;
    return &event_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

// libyaml counts lines and columns from 0, hence the + 1.
std::string where(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// libyaml leaves absent anchors and tags null; they become empty strings here, which the callers
// test for.
std::string text(const yaml_char_t* bytes) {
  return bytes ? reinterpret_cast<const char*>(bytes) : "";
}

// size covers the node and the nodes below it, so an alias can be charged for its whole copy.
struct Node {
  Value value;
  std::size_t size = 1;  // nodes, for the expansion limit
};

// A collection being built.
struct Frame {
  Value value;
  std::string anchor;
  std::size_t size = 1;
  yaml_mark_t start{};
  // Mappings: the key waiting for its value.
  std::optional<Value> key;
  bool keyIsMerge = false;
  // Finds duplicate string keys without scanning the mapping. A merge key is not entered, so "<<"
  // may occur more than once.
  std::set<std::string> stringKeys;
  std::vector<Value> merges;  // mappings to merge in, the earlier winning
};

class Builder {
 public:
  explicit Builder(const LoadLimits& limits) : limits_(limits) {}

  // Returns nothing when the stream holds no document. The input is not copied, so it must stay
  // valid for the call.
  std::optional<Value> run(std::string_view input) {
    Parser parser;
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
    Event event;
    bool sawDocument = false;
    std::optional<Value> document;
    while (true) {
      if (!yaml_parser_parse(parser.get(), event.fill())) {
        const auto* p = parser.get();
        std::string message = text(reinterpret_cast<const yaml_char_t*>(p->problem));
        if (p->context) message = text(reinterpret_cast<const yaml_char_t*>(p->context)) + ": " + message;
        throw LoadError(message + where(p->problem_mark));
      }
      switch (event->type) {
        case YAML_STREAM_END_EVENT:
          return document;
        case YAML_DOCUMENT_START_EVENT:
          if (sawDocument)
            throw LoadError("expected a single document in the stream" + where(event->start_mark));
          sawDocument = true;
          break;
        case YAML_DOCUMENT_END_EVENT:
          document = std::move(result_);
          // Anchors belong to their document and end with it.
          anchors_.clear();
          break;
        case YAML_SCALAR_EVENT:
          scalar(*event);
          break;
        case YAML_ALIAS_EVENT:
          alias(*event);
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          open(*event);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close(*event);
          break;
        default:
          break;
      }
    }
  }

 private:
  // Throws as soon as the running total passes the limit; callers count before they store or copy
  // a node.
  void count(std::size_t nodes, const yaml_mark_t& mark) {
    total_ += nodes;
    if (total_ > limits_.maximumNodes) throw LoadError("document has too many nodes" + where(mark));
  }

  void scalar(const yaml_event_t& event) {
    const auto& data = event.data.scalar;
    // Taken by length, because a double-quoted scalar can contain a zero byte.
    std::string value(reinterpret_cast<const char*>(data.value), data.length);
    const std::string tag = text(data.tag);
    const bool plain = data.style == YAML_PLAIN_SCALAR_STYLE;
    // "<<" as a plain mapping key merges the mappings under it.
    if (plain && tag.empty() && value == "<<" && !stack_.empty() &&
        stack_.back().value.kind == Value::Kind::mapping && !stack_.back().key) {
      count(1, event.start_mark);
      // Set here without complete(), so it skips the duplicate check; the next finished node is
      // then taken as the merge source. A quoted "<<" does not get here and is an ordinary key.
      stack_.back().key = Value::fromString(value);
      stack_.back().keyIsMerge = true;
      return;
    }
    Value resolved;
    if (tag.empty()) {
      resolved = plain ? resolvePlainScalar(value) : Value::fromString(std::move(value));
    } else if (tag == "!" || tag == std::string(yamlTagPrefix) + "str") {
      resolved = Value::fromString(std::move(value));
    } else if (tag.starts_with(yamlTagPrefix) && (tag.ends_with(":null") || tag.ends_with(":bool") ||
                                                  tag.ends_with(":int") || tag.ends_with(":float"))) {
      // An explicit tag types the text even when it is quoted, so !!int "12" gives the integer 12,
      // while !!int "x" resolves to a string and is refused.
      resolved = resolvePlainScalar(value);
      const bool matches =
          (tag.ends_with(":null") && resolved.isNull()) || (tag.ends_with(":bool") && resolved.isBool()) ||
          (tag.ends_with(":int") && resolved.kind == Value::Kind::integer) ||
          (tag.ends_with(":float") &&
           (resolved.kind == Value::Kind::floating || resolved.kind == Value::Kind::integer));
      if (!matches)
        throw LoadError("value \"" + value + "\" does not fit its tag " + tag + where(event.start_mark));
      // An integer is accepted under a float tag and converted: !!float 3 gives 3.0.
      if (tag.ends_with(":float") && resolved.kind == Value::Kind::integer) {
        resolved = Value::fromDouble(static_cast<double>(resolved.integer));
      }
    } else {
      // Tags of other applications carry no meaning here.
      resolved = plain ? resolvePlainScalar(value) : Value::fromString(std::move(value));
    }
    count(1, event.start_mark);
    complete(Node{std::move(resolved), 1}, text(data.anchor), event.start_mark);
  }

  void alias(const yaml_event_t& event) {
    const std::string name = text(event.data.alias.anchor);
    // A collection's anchor is recorded when it closes, so an alias inside it to that new anchor
    // is not found and no value can contain itself.
    const auto found = anchors_.find(name);
    if (found == anchors_.end())
      throw LoadError("found undefined alias \"" + name + "\"" + where(event.start_mark));
    // Charged at full size before the copy is made: 50 aliases to a node of size 100 add 5000 to
    // the total.
    count(found->second.size, event.start_mark);
    complete(Node{found->second.value, found->second.size}, {}, event.start_mark);
  }

  void open(const yaml_event_t& event) {
    // With a limit of 2, a list inside a list is accepted and a third level throws.
    if (stack_.size() >= limits_.maximumDepth)
      throw LoadError("document is nested too deeply" + where(event.start_mark));
    count(1, event.start_mark);
    Frame frame;
    frame.start = event.start_mark;
    if (event.type == YAML_SEQUENCE_START_EVENT) {
      frame.value.kind = Value::Kind::list;
      frame.anchor = text(event.data.sequence_start.anchor);
    } else {
      frame.value.kind = Value::Kind::mapping;
      frame.anchor = text(event.data.mapping_start.anchor);
    }
    stack_.push_back(std::move(frame));
  }

  void close(const yaml_event_t& event) {
    // The frame leaves the stack first, so that complete() finds the parent on top.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // Merging waits for the end of the mapping, so its own keys win wherever "<<" stands among
    // them.
    if (frame.value.kind == Value::Kind::mapping) merge(frame);
    complete(Node{std::move(frame.value), frame.size}, frame.anchor, event.start_mark);
  }

  static bool containsKey(const Value& mapping, const Value& key) {
    for (const auto& existing : mapping.keys) {
      if (existing == key) return true;
    }
    return false;
  }

  // Keys already present are skipped. Own a:1 with sources {a:2, b:3} and {b:4, c:5} gives a:1,
  // b:3, c:5.
  static void merge(Frame& frame) {
    for (const auto& source : frame.merges) {
      for (std::size_t i = 0; i < source.keys.size(); ++i) {
        if (containsKey(frame.value, source.keys[i])) continue;
        frame.value.keys.push_back(source.keys[i]);
        frame.value.items.push_back(source.items[i]);
      }
    }
  }

  // Every finished node ends here and becomes the document, a list item, a key, a merge source or
  // a key's value, depending on the top frame.
  void complete(Node node, const std::string& anchor, const yaml_mark_t& mark) {
    // The anchor takes its copy before node.value is moved away below.
    if (!anchor.empty()) anchors_[anchor] = node;
    if (stack_.empty()) {
      result_ = std::move(node.value);
      return;
    }
    Frame& parent = stack_.back();
    parent.size += node.size;
    if (parent.value.kind == Value::Kind::list) {
      parent.value.items.push_back(std::move(node.value));
      return;
    }
    // Keys and values alternate in a mapping: with no key waiting, this node is the key, otherwise
    // it is that key's value.
    if (!parent.key) {
      if (node.value.isString() && !parent.stringKeys.insert(node.value.string).second) {
        throw LoadError("duplicate key \"" + node.value.string + "\"" + where(mark));
      }
      parent.key = std::move(node.value);
      return;
    }
    if (parent.keyIsMerge) {
      if (node.value.kind == Value::Kind::mapping) {
        parent.merges.push_back(std::move(node.value));
      } else if (node.value.kind == Value::Kind::list) {
        for (auto& element : node.value.items) {
          if (element.kind != Value::Kind::mapping) {
            throw LoadError("expected a mapping or a list of mappings for merging" + where(mark));
          }
          parent.merges.push_back(std::move(element));
        }
      } else {
        throw LoadError("expected a mapping or a list of mappings for merging" + where(mark));
      }
      // Both are cleared without adding an entry, so "<<" itself does not appear in the result.
      parent.keyIsMerge = false;
      parent.key.reset();
      return;
    }
    parent.value.keys.push_back(std::move(*parent.key));
    parent.value.items.push_back(std::move(node.value));
    parent.key.reset();
  }

  const LoadLimits& limits_;
  std::vector<Frame> stack_;
  std::map<std::string, Node> anchors_;
  std::optional<Value> result_;
  std::size_t total_ = 0;
};

}  // namespace

// The Builder keeps a reference to limits, which holds because it lives only for this call.
std::optional<Value> load(std::string_view text, const LoadLimits& limits) {
  return Builder(limits).run(text);
}

}  // namespace Compose::YAML
