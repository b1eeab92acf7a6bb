/*
 * Converts between a tree of property list values and XML text. Writing walks the tree recursively
 * and appends to one string. Reading is a recursive descent over the text: a single offset moves
 * forward through it, each helper consumes what it recognises, and any mismatch ends the whole
 * read with a PropertyListError that names the offset.
 */
#include "VantrelOS/PropertyList.h"

#include <charconv>
#include <cstring>

namespace VantrelOS {

// Returns null both for a value that is no dictionary and for a missing key. The search is linear,
// and the first of several equal keys wins. The pointer leads into this value and lasts only as
// long as its dictionary is left unchanged.
const PropertyListValue* PropertyListValue::find(std::string_view key) const {
  const auto* entries = dictionary();
  if (!entries) return nullptr;
  for (const auto& [name, value] : *entries)
    if (name == key) return &value;
  return nullptr;
}

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  // Quotes can stay as they are, because the text goes between elements and never into an
  // attribute.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// Appends one value with its line breaks. The depth only sets the number of leading tabs; a key
// and its value both stand one level deeper than their <dict>.
void writeValue(std::string& out, const PropertyListValue& value, int depth) {
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  if (const auto* text = value.string()) {
    out += indent + "<string>";
    appendEscaped(out, *text);
    out += "</string>\n";
  } else if (const auto* flag = value.boolean()) {
    out += indent + (*flag ? "<true/>\n" : "<false/>\n");
  } else if (const auto* number = value.integer()) {
    out += indent + "<integer>" + std::to_string(*number) + "</integer>\n";
  } else if (const auto* array = value.array()) {
    if (array->empty()) {
      out += indent + "<array/>\n";
      return;
    }
    out += indent + "<array>\n";
    for (const auto& element : *array) writeValue(out, element, depth + 1);
    out += indent + "</array>\n";
  } else if (const auto* dictionary = value.dictionary()) {
    if (dictionary->empty()) {
      out += indent + "<dict/>\n";
      return;
    }
    out += indent + "<dict>\n";
    for (const auto& [key, element] : *dictionary) {
      out += indent + "\t<key>";
      appendEscaped(out, key);
      out += "</key>\n";
      writeValue(out, element, depth + 1);
    }
    out += indent + "</dict>\n";
  }
}

// A reader for exactly the elements the writer produces. Depth is bounded so
// that a hostile file cannot exhaust the stack.
class Reader {
 public:
  // Only a view is kept, so the text has to outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads the parts in their fixed order: optional XML declaration, optional DOCTYPE, then one
  // <plist> holding exactly one value. White space and comments may stand between them.
  PropertyListValue document() {
    skipMisc();
    if (startsWith("<?xml")) {
      skipPast("?>");
      skipMisc();
    }
    if (startsWith("<!DOCTYPE")) {
      skipPast(">");
      skipMisc();
    }
    const Tag plist = openTag();
    if (plist.name != "plist" || plist.selfClosing) fail("expected <plist>");
    skipMisc();
    PropertyListValue root = value(0);
    skipMisc();
    expectClose("plist");
    skipMisc();
    if (pos_ != text_.size()) fail("content after </plist>");
    return root;
  }

 private:
  struct Tag {
    std::string name;
    bool selfClosing = false;
  };

  // The root is read at depth 0, so 65 levels pass and the next one fails. The writer has no such
  // limit.
  static constexpr int maximumDepth = 64;

  [[noreturn]] void fail(const std::string& what) const {
    throw PropertyListError("property list: " + what + " at offset " + std::to_string(pos_));
  }

  // The offset never passes the end of the text, which substr would answer with an exception of
  // its own.
  bool startsWith(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

  void skipPast(std::string_view terminator) {
    const auto end = text_.find(terminator, pos_);
    if (end == std::string_view::npos) fail("unterminated markup");
    pos_ = end + terminator.size();
  }

  void skipMisc() {
    // Loops because white space and comments may alternate. The test for '\0' is needed since
    // strchr also finds the terminator of its list and would take a zero byte for white space.
    for (;;) {
      while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) && text_[pos_] != '\0') ++pos_;
      if (startsWith("<!--"))
        skipPast("-->");
      else
        return;
    }
  }

  // Consumes an element up to its '>' and keeps only the name. For "<array/>" the trailing slash
  // is cut off, leaving "array" with selfClosing set; attributes, as in <plist version="1.0">, are
  // dropped.
  Tag openTag() {
    if (pos_ >= text_.size() || text_[pos_] != '<') fail("expected an element");
    const auto end = text_.find('>', pos_);
    if (end == std::string_view::npos) fail("unterminated element");
    std::string_view inside = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag tag;
    if (!inside.empty() && inside.back() == '/') {
      tag.selfClosing = true;
      inside.remove_suffix(1);
    }
    const auto nameEnd = inside.find_first_of(" \t\r\n");
    tag.name = std::string(inside.substr(0, nameEnd));
    // A leading slash means a closing element stands where a value or key was due.
    if (tag.name.empty() || tag.name[0] == '/') fail("expected an opening element");
    return tag;
  }

  void expectClose(std::string_view name) {
    const std::string closing = "</" + std::string(name);
    if (!startsWith(closing)) fail("expected " + closing + ">");
    pos_ += closing.size();
    while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) && text_[pos_] != '\0') ++pos_;
    // Also rejects a longer name: against "dict", "</dictx>" matches the prefix but then meets
    // 'x'. "</dict >" is accepted.
    if (pos_ >= text_.size() || text_[pos_] != '>') fail("malformed closing element");
    ++pos_;
  }

  // Encodes a code point in one to four bytes, six bits in each trailing byte. 0xE9 becomes C3 A9,
  // and 0x20AC becomes E2 82 AC. The caller has already excluded surrogates and values above
  // 0x10FFFF.
  static void appendUTF8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Character data up to the next '<', with references replaced.
  std::string characterData() {
    const auto end = text_.find('<', pos_);
    if (end == std::string_view::npos) fail("unterminated text");
    const std::string_view raw = text_.substr(pos_, end - pos_);
    pos_ = end;
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      const auto semicolon = raw.find(';', i);
      if (semicolon == std::string_view::npos) fail("unterminated reference");
      const std::string_view name = raw.substr(i + 1, semicolon - i - 1);
      if (name == "amp")
        out += '&';
      else if (name == "lt")
        out += '<';
      else if (name == "gt")
        out += '>';
      else if (name == "quot")
        out += '"';
      else if (name == "apos")
        out += '\'';
      else if (name.size() > 1 && name[0] == '#') {
        // "#x41" is read as hexadecimal 41 and "#65" as decimal 65; both give "A".
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        std::uint32_t code = 0;
        const auto [ptr, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        // The whole digit string has to be used up, so "#12z" fails, as does a number too large
        // for 32 bits. Zero and surrogates are refused too.
        if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() || code == 0 ||
            code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
          fail("bad character reference");
        appendUTF8(out, code);
      } else {
        fail("unknown entity");
      }
      // Continues behind the reference, so its result is not scanned again: "&amp;lt;" gives the
      // text "&lt;".
      i = semicolon;
    }
    return out;
  }

  std::string textElement(const Tag& tag) {
    if (tag.selfClosing) return {};
    // Text ends at the next '<', which has to begin the closing element; a comment or child
    // element inside the text is therefore an error.
    std::string text = characterData();
    expectClose(tag.name);
    return text;
  }

  PropertyListValue value(int depth) {
    if (depth > maximumDepth) fail("nesting too deep");
    const Tag tag = openTag();
    if (tag.name == "string") return PropertyListValue(textElement(tag));
    if (tag.name == "true" || tag.name == "false") {
      // Both <true/> and <true></true> are accepted.
      if (!tag.selfClosing) expectClose(tag.name);
      return PropertyListValue(tag.name == "true");
    }
    if (tag.name == "integer") {
      const std::string digits = textElement(tag);
      std::int64_t number = 0;
      // A leading minus is allowed, but a plus sign, surrounding white space or a value outside 64
      // bits is not.
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) fail("bad integer");
      return PropertyListValue(number);
    }
    if (tag.name == "array") {
      PropertyListArray elements;
      if (tag.selfClosing) return PropertyListValue(std::move(elements));
      // Stops at any closing element and leaves it to expectClose to check the name. If the text
      // runs out, openTag inside value() fails, so the loop cannot run on.
      for (skipMisc(); !startsWith("</"); skipMisc()) elements.push_back(value(depth + 1));
      expectClose("array");
      return PropertyListValue(std::move(elements));
    }
    if (tag.name == "dict") {
      PropertyListDictionary entries;
      if (tag.selfClosing) return PropertyListValue(std::move(entries));
      for (skipMisc(); !startsWith("</"); skipMisc()) {
        const Tag keyTag = openTag();
        if (keyTag.name != "key") fail("expected <key>");
        std::string key = textElement(keyTag);
        skipMisc();
        // Repeated keys are all kept, in reading order.
        entries.emplace_back(std::move(key), value(depth + 1));
      }
      expectClose("dict");
      return PropertyListValue(std::move(entries));
    }
    fail("unsupported element <" + tag.name + ">");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string writeXMLPropertyList(const PropertyListValue& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n";
  writeValue(out, root, 0);
  out += "</plist>\n";
  return out;
}

PropertyListValue readXMLPropertyList(std::string_view document) {
  // The tree owns copies of its strings, so the document may go away after the call.
  return Reader(document).document();
}

}  // namespace VantrelOS
