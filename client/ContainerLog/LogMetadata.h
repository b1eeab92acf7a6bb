// Metadata attached to loggers and log events: string keys mapped to values
// that are strings, texts of other values, nested maps or arrays.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ContainerLog {

class MetadataValue;
// Ordered by key, which is the order in which metadata is written.
using Metadata = std::map<std::string, MetadataValue>;

class MetadataValue {
 public:
  enum class Kind { string, stringConvertible, dictionary, array };

  MetadataValue(std::string text) : kind_(Kind::string), text_(std::move(text)) {}
  MetadataValue(const char* text) : kind_(Kind::string), text_(text) {}

  // A value written through its own text form.
  static MetadataValue stringConvertible(std::string description);
  static MetadataValue dictionary(const Metadata& entries);
  static MetadataValue array(std::vector<MetadataValue> elements);

  Kind kind() const { return kind_; }

  // The string itself for a string or a converted value; ["key": value, ...]
  // for a map and [value, ...] for an array.
  std::string description() const;

  friend bool operator==(const MetadataValue&, const MetadataValue&) = default;

 private:
  MetadataValue(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  // Nested entries (map entries in key order, or array elements with empty keys).
  std::vector<std::pair<std::string, MetadataValue>> children_;
};

// ["key": value, ...] with each key in double quotes; "[:]" when empty.
std::string metadataDescription(const Metadata& metadata);

// Entries of `base` overridden and extended by those of `overrides`.
Metadata mergedMetadata(const Metadata& base, const Metadata& overrides);

}  // namespace ContainerLog
