// YAML text written with libyaml from a value's JSON form.
#include <yaml.h>

#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>

#include "ContainerCommands/Output/Output.h"

namespace ContainerCommands::Output {

namespace {

using JSONCoding::Json;

// Plain text that a YAML reader would take for something other than a
// string (a null, a boolean, a number, a date, a merge key) is quoted.
bool looksLikeAnotherType(const std::string& text) {
  // A plain scalar with no text reads back as null.
  if (text.empty()) return true;
  // The test on the first character is broad on purpose: "1.2.3-beta" is quoted although it is no
  // number, and quotes do not change what a reader gets.
  static constexpr std::string_view startsOfOtherTypes = "0123456789+-.=<~";
  if (startsOfOtherTypes.find(text.front()) != std::string_view::npos) return true;
  static constexpr std::array<std::string_view, 10> words{"null", "true", "false", "yes", "no",
                                                          "on",   "off",  "y",     "n",   "nan"};
  // Whole words are compared without regard to case, so "No" is quoted and "nothing" is not.
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : words)
    if (lower == word) return true;
  return false;
}

// A float that YAML readers read back as one: always with a fraction point.
std::string floatText(double value) {
  // NaN and the infinities are settled before dump(), which would write them as null.
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  std::string text = Json(value).dump();
  if (text.find('.') == std::string::npos) {
    // The fraction goes before the exponent: "1e+20" becomes "1.0e+20". Without an exponent it
    // goes at the end.
    const std::size_t exponent = text.find_first_of("eE");
    text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
  }
  return text;
}

// The pointer borrows the string's own storage, so it holds only while `text` lives unchanged. The
// cast drops const for libyaml's parameter type; libyaml copies the bytes into the event.
yaml_char_t* bytes(const std::string& text) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str()));
}

// Serves for one document: document() closes the stream and moves the text out, so a second value
// needs a new Emitter.
class Emitter {
 public:
  Emitter() {
    if (!yaml_emitter_initialize(&emitter_)) throw std::runtime_error("cannot make a YAML emitter");
    // libyaml keeps this pointer to text_, and emitter_ owns memory freed in the destructor. A
    // copy would write into the first object's text and free that memory twice, hence the deleted
    // copy operations.
    yaml_emitter_set_output(&emitter_, &Emitter::append, &text_);
    // Lets printable non-ASCII characters stand as themselves instead of as escapes.
    yaml_emitter_set_unicode(&emitter_, 1);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // libyaml accepts events only in this order: stream start, document start, one root node, then
  // the two ends. The 1 passed to the document events makes the marks implicit, so no "---" line
  // is written. text_ is complete only after the closing events have flushed libyaml's buffer.
  std::string document(const Json& value) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emit(event);
    node(value);
    yaml_document_end_event_initialize(&event, 1);
    emit(event);
    yaml_stream_end_event_initialize(&event);
    emit(event);
    return std::move(text_);
  }

 private:
  // Called by libyaml whenever its buffer is flushed, with pieces that need not match lines or
  // values. Returning 1 reports success.
  static int append(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  // yaml_emitter_emit takes over the event's contents even when it fails, so callers may reuse
  // their event variable and must not delete it. libyaml holds some events back to look ahead, so
  // a problem can surface at a later event than the one that caused it.
  void emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&emitter_, &event))
      throw std::invalid_argument(std::string("cannot write YAML: ") +
                                  (emitter_.problem ? emitter_.problem : "unknown problem"));
  }

  void scalar(const std::string& text, yaml_scalar_style_t style) {
    yaml_event_t event;
    // The length is passed explicitly, so the text is not cut at a zero byte. The two 1s let the
    // scalar go without a tag in both plain and quoted form.
    yaml_scalar_event_initialize(&event, nullptr, nullptr, bytes(text), static_cast<int>(text.size()), 1, 1,
                                 style);
    emit(event);
  }

  void string(const std::string& text) {
    // With the "any" style libyaml starts from plain and turns to quotes where the syntax needs
    // them, as for "a: b"; it does not check for other types.
    scalar(text, looksLikeAnotherType(text) ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
  }

  // Recurses through the value; each start event must be matched by its end event. Keys go through
  // string() as well, so a key "yes" is quoted just like a value.
  void node(const Json& value) {
    yaml_event_t event;
    switch (value.type()) {
      case Json::value_t::object:
        yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_ANY_MAPPING_STYLE);
        emit(event);
        for (auto it = value.begin(); it != value.end(); ++it) {
          string(it.key());
          node(it.value());
        }
        yaml_mapping_end_event_initialize(&event);
        emit(event);
        return;
      case Json::value_t::array:
        yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_ANY_SEQUENCE_STYLE);
        emit(event);
        for (const Json& element : value) node(element);
        yaml_sequence_end_event_initialize(&event);
        emit(event);
        return;
      case Json::value_t::string:
        string(value.get_ref<const std::string&>());
        return;
      case Json::value_t::null:
        // Goes to scalar() directly: string() would quote the word and turn the null into a
        // string. Booleans and numbers below do the same.
        scalar("null", YAML_PLAIN_SCALAR_STYLE);
        return;
      case Json::value_t::boolean:
        scalar(value.get<bool>() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
        return;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        scalar(value.dump(), YAML_PLAIN_SCALAR_STYLE);
        return;
      case Json::value_t::number_float:
        scalar(floatText(value.get<double>()), YAML_PLAIN_SCALAR_STYLE);
        return;
      default:
        throw std::invalid_argument("a value of this kind has no YAML form");
    }
  }

  yaml_emitter_t emitter_{};
  std::string text_;
};

}  // namespace

std::string renderYAMLDocument(const Json& document) {
  std::string text = Emitter().document(document);
  // emit() ends the output with its own line feed.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace ContainerCommands::Output
