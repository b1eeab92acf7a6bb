// Validated resource labels, the reserved label keys and role values, and the
// small coded-error vocabulary the label checks report with.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace ContainerResource {

// An error code carried as a string; any string makes a code.
struct AppErrorCode {
  std::string rawValue;

  explicit AppErrorCode(std::string rawValue) : rawValue(std::move(rawValue)) {}

  static const AppErrorCode invalidArgument;
  static const AppErrorCode invalidLabelKeyLength;
  static const AppErrorCode invalidLabelKeyContent;
  static const AppErrorCode invalidLabelLength;

  friend bool operator==(const AppErrorCode&, const AppErrorCode&) = default;
};

// Facts about a failure, in the order they were added.
using ErrorMetadata = std::vector<std::pair<std::string, std::string>>;

// An error identified by a code, with ordered metadata and an optional cause.
class AppError : public std::exception {
 public:
  virtual const AppErrorCode& code() const = 0;
  virtual const ErrorMetadata& metadata() const = 0;
  virtual std::exception_ptr underlyingError() const = 0;
};

class ResourceLabels {
 public:
  static constexpr std::size_t keyLengthMax = 128;
  static constexpr std::size_t labelLengthMax = 4096;

  // A broken label rule: a code and the offending values, no message.
  class LabelError : public AppError {
   public:
    LabelError(AppErrorCode code, ErrorMetadata metadata);

    const AppErrorCode& code() const override { return code_; }
    const ErrorMetadata& metadata() const override { return metadata_; }
    std::exception_ptr underlyingError() const override { return nullptr; }
    void setCode(AppErrorCode code);
    void setMetadata(ErrorMetadata metadata);

    // The code, then the metadata pairs in order: invalid_label_key_length (key: "…", maxLength: "128").
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    void describe();

    AppErrorCode code_;
    ErrorMetadata metadata_;
    std::string description_;
  };

  using Map = std::map<std::string, std::string>;
  using const_iterator = Map::const_iterator;

  // The empty set.
  ResourceLabels() = default;
  // Validates every pair in the map's order; the first bad pair is thrown.
  explicit ResourceLabels(Map labels);

  // The key rule: at most 128 characters, then the key pattern.
  static void validateLabelKey(std::string_view key);
  // The key rule, then at most 4096 characters for key "=" value.
  static void validateLabel(std::string_view key, std::string_view value);

  const Map& dictionary() const { return labels_; }
  std::optional<std::string> operator[](const std::string& key) const;
  const_iterator begin() const { return labels_.begin(); }
  const_iterator end() const { return labels_.end(); }
  std::size_t size() const { return labels_.size(); }
  bool empty() const { return labels_.empty(); }

  // The role key holds exactly "builtin".
  bool isBuiltin() const;

  // The set the map makes, or the empty set when the map breaks a rule.
  static ResourceLabels orEmpty(Map labels);

  friend bool operator==(const ResourceLabels&, const ResourceLabels&) = default;

 private:
  Map labels_;
};

struct ResourceLabelKeys {
  static constexpr std::string_view role = "com.veduv.container.resource.role";
  static constexpr std::string_view plugin = "com.veduv.container.plugin";
};

struct ResourceRoleValues {
  static constexpr std::string_view builtin = "builtin";
  static constexpr std::string_view builder = "builder";
};

}  // namespace ContainerResource

template <>
struct std::hash<ContainerResource::AppErrorCode> {
  std::size_t operator()(const ContainerResource::AppErrorCode& code) const noexcept {
    return std::hash<std::string>{}(code.rawValue);
  }
};

// The labels as a plain object; reading applies the label rules and throws
// their LabelError rather than a decoding error.
template <>
struct JSONCoding::Coding<ContainerResource::ResourceLabels> {
  static void encode(Encoder& e, const ContainerResource::ResourceLabels& value);
  static ContainerResource::ResourceLabels decode(const Decoder& d);
};
