/*
 * Turns a JSON object into TOML text by recursion over its members. writeTable emits plain values
 * as key lines and nested objects as headed sections, while inlineValue and inlineTable handle
 * what sits inside an array, where a section header cannot appear. Nulls are dropped on both
 * routes, since TOML has no null.
 */
#include "ContainerPersistence/TOMLEncoding.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace ContainerPersistence {

namespace {

using JSONCoding::Json;

bool isBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string basicString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // char may be signed, in which case a UTF-8 byte such as 0xC3 would be negative, compare below
    // 0x20 and be escaped instead of copied.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string keyText(std::string_view key) {
  return isBareKey(key) ? std::string(key) : basicString(key);
}

std::string floatText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[40];
  // Seventeen significant digits let a double read back as the same value, at the price of 0.1
  // printing as 0.10000000000000001.
  std::snprintf(text, sizeof text, "%.17g", value);
  std::string out = text;
  // A whole number such as 3 prints without a point and would read back as an integer, so it
  // becomes 3.0. 1e+20 is already a float by its exponent.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string inlineValue(const Json& value);

std::string inlineTable(const Json& object) {
  std::string out = "{";
  bool first = true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_null()) continue;
    out += first ? " " : ", ";
    first = false;
    out += keyText(it.key()) + " = " + inlineValue(*it);
  }
  // first is still true when there were no members or all were null, which gives "{}".
  return out + (first ? "}" : " }");
}

std::string inlineValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return floatText(value.get<double>());
    case Json::value_t::string:
      return basicString(value.get_ref<const std::string&>());
    case Json::value_t::object:
      return inlineTable(value);
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value) {
        if (element.is_null()) continue;
        out += first ? "" : ", ";
        first = false;
        out += inlineValue(element);
      }
      return out + "]";
    }
    default:
      return {};
  }
}

void writeTable(std::string& out, const Json& table, const std::string& name) {
  // A table's own values come before its sub-tables, which TOML requires.
  for (auto it = table.begin(); it != table.end(); ++it) {
    // Arrays stay in this pass even when they hold objects, so those objects are written as inline
    // tables and not as [[name]] sections.
    if (it->is_null() || it->is_object()) continue;
    out += keyText(it.key()) + " = " + inlineValue(*it) + "\n";
  }
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!it->is_object()) continue;
    // The parent's name already has its quotes, so only the new key goes through keyText: the key
    // "x.y" under a gives the header [a."x.y"].
    std::string childName = (name.empty() ? "" : name + ".") + keyText(it.key());
    if (!out.empty()) out += "\n";
    out += "[" + childName + "]\n";
    writeTable(out, *it, childName);
  }
}

}  // namespace

std::string tomlText(const Json& document) {
  if (!document.is_object()) throw std::invalid_argument("a TOML document must be a table");
  std::string out;
  writeTable(out, document, "");
  return out;
}

}  // namespace ContainerPersistence
