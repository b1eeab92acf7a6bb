/*
 * Builds metadata values as trees and writes them as text. Strings live in text_, while maps and
 * arrays keep their entries in children_, which description() walks recursively.
 */
#include "ContainerLog/LogMetadata.h"

namespace ContainerLog {

MetadataValue MetadataValue::stringConvertible(std::string description) {
  MetadataValue value(Kind::stringConvertible);
  value.text_ = std::move(description);
  return value;
}

MetadataValue MetadataValue::dictionary(const Metadata& entries) {
  MetadataValue value(Kind::dictionary);
  for (const auto& entry : entries) value.children_.emplace_back(entry.first, entry.second);
  return value;
}

MetadataValue MetadataValue::array(std::vector<MetadataValue> elements) {
  MetadataValue value(Kind::array);
  for (auto& element : elements) value.children_.emplace_back(std::string(), std::move(element));
  return value;
}

// Quotes go around map keys but not around values, and nothing is escaped: a = "1" and b = array
// of "x" and "y" give `["a": 1, "b": [x, y]]`.
std::string MetadataValue::description() const {
  switch (kind_) {
    case Kind::string:
    case Kind::stringConvertible:
      return text_;
    case Kind::dictionary: {
      // Keeps an empty map apart from an empty array, which is written as "[]".
      if (children_.empty()) return "[:]";
      std::string text = "[";
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (i > 0) text += ", ";
        text.append("\"").append(children_[i].first).append("\": ").append(children_[i].second.description());
      }
      return text + "]";
    }
    case Kind::array: {
      std::string text = "[";
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (i > 0) text += ", ";
        text += children_[i].second.description();
      }
      return text + "]";
    }
  }
  return text_;
}

std::string metadataDescription(const Metadata& metadata) {
  return MetadataValue::dictionary(metadata).description();
}

// {a: 1, b: 2} overridden by {b: 3, c: 4} gives {a: 1, b: 3, c: 4}. A nested map is replaced
// whole, not merged.
Metadata mergedMetadata(const Metadata& base, const Metadata& overrides) {
  Metadata merged = base;
  for (const auto& [key, value] : overrides) merged.insert_or_assign(key, value);
  return merged;
}

}  // namespace ContainerLog
