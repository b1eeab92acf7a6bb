// XML property lists: the value tree, a writer and a reader for the subset
// of the format that launchd jobs and application information use (dict,
// array, string, true, false, integer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace VantrelOS {

class PropertyListValue;
using PropertyListArray = std::vector<PropertyListValue>;
// Keys in the order they were written or read.
using PropertyListDictionary = std::vector<std::pair<std::string, PropertyListValue>>;

class PropertyListValue {
 public:
  using Storage = std::variant<std::string, bool, std::int64_t, PropertyListArray, PropertyListDictionary>;

  PropertyListValue(std::string text) : storage_(std::move(text)) {}
  PropertyListValue(const char* text) : storage_(std::string(text)) {}
  PropertyListValue(bool flag) : storage_(flag) {}
  PropertyListValue(std::int64_t number) : storage_(number) {}
  PropertyListValue(PropertyListArray array) : storage_(std::move(array)) {}
  PropertyListValue(PropertyListDictionary dictionary) : storage_(std::move(dictionary)) {}

  const Storage& storage() const { return storage_; }

  const std::string* string() const { return std::get_if<std::string>(&storage_); }
  const bool* boolean() const { return std::get_if<bool>(&storage_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&storage_); }
  const PropertyListArray* array() const { return std::get_if<PropertyListArray>(&storage_); }
  const PropertyListDictionary* dictionary() const { return std::get_if<PropertyListDictionary>(&storage_); }

  // The value under `key` when this is a dictionary holding it.
  const PropertyListValue* find(std::string_view key) const;

  friend bool operator==(const PropertyListValue&, const PropertyListValue&) = default;

 private:
  Storage storage_;
};

class PropertyListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The XML document, version 1.0, tab-indented.
std::string writeXMLPropertyList(const PropertyListValue& root);

// Reads a document as written above (and the usual variations of white space,
// comments and character references). Throws PropertyListError on anything
// outside the subset or malformed.
PropertyListValue readXMLPropertyList(std::string_view document);

}  // namespace VantrelOS
