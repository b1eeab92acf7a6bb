// A named, persistent piece of storage that containers mount: its record,
// the managed record over it, the name rule and the error of volume operations.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ContainerResource/ResourceLabels.h"
#include "JSONCoding/JSONCoding.h"

namespace ContainerResource {

struct VolumeConfiguration {
  // A volume is anonymous when its labels hold this key, whatever the value.
  static constexpr std::string_view anonymousLabel = "com.veduv.container.resource.anonymous";

  std::string name;
  std::string driver;
  std::string format;
  std::string source;
  JSONCoding::Date creationDate;
  // Kept as a plain map; the label rules are not applied here.
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> options;
  std::optional<std::uint64_t> sizeInBytes;

  VolumeConfiguration(std::string name, std::string driver, std::string format, std::string source,
                      JSONCoding::Date creationDate, std::map<std::string, std::string> labels,
                      std::map<std::string, std::string> options, std::optional<std::uint64_t> sizeInBytes)
      : name(std::move(name)),
        driver(std::move(driver)),
        format(std::move(format)),
        source(std::move(source)),
        creationDate(creationDate),
        labels(std::move(labels)),
        options(std::move(options)),
        sizeInBytes(sizeInBytes) {}

  const std::string& id() const { return name; }
  bool isAnonymous() const { return labels.contains(std::string(anonymousLabel)); }

  friend bool operator==(const VolumeConfiguration&, const VolumeConfiguration&) = default;
};

class VolumeResource {
 public:
  static constexpr std::string_view volumeNamePattern = "^[A-Za-z0-9][A-Za-z0-9_.-]*$";

  explicit VolumeResource(VolumeConfiguration configuration) : configuration_(std::move(configuration)) {}

  const VolumeConfiguration& configuration() const { return configuration_; }
  const std::string& id() const { return configuration_.name; }
  const std::string& name() const { return configuration_.name; }
  JSONCoding::Date creationDate() const { return configuration_.creationDate; }
  // The configuration's labels, or the empty set when they break the label rules.
  ResourceLabels labels() const { return ResourceLabels::orEmpty(configuration_.labels); }
  bool isAnonymous() const { return configuration_.isAnonymous(); }

  static std::string generateId();
  static bool nameValid(std::string_view name);

 private:
  VolumeConfiguration configuration_;
};

struct VolumeStorage {
  VolumeStorage() = delete;

  static constexpr std::string_view volumeNamePattern = VolumeResource::volumeNamePattern;
  // 512 GiB.
  static constexpr std::uint64_t defaultVolumeSizeBytes = 549755813888ULL;

  // At most 255 characters: an ASCII letter or digit, then letters, digits,
  // "_", "." and "-". Never throws.
  static bool isValidVolumeName(std::string_view name);
  // A fresh lower-case random UUID.
  static std::string generateAnonymousVolumeName();
};

class VolumeError : public std::exception {
 public:
  enum class Kind {
    volumeNotFound,
    volumeAlreadyExists,
    volumeInUse,
    invalidVolumeName,
    driverNotSupported,
    storageError
  };

  static VolumeError volumeNotFound(std::string name) { return {Kind::volumeNotFound, std::move(name)}; }
  static VolumeError volumeAlreadyExists(std::string name) {
    return {Kind::volumeAlreadyExists, std::move(name)};
  }
  static VolumeError volumeInUse(std::string name) { return {Kind::volumeInUse, std::move(name)}; }
  static VolumeError invalidVolumeName(std::string name) {
    return {Kind::invalidVolumeName, std::move(name)};
  }
  static VolumeError driverNotSupported(std::string driver) {
    return {Kind::driverNotSupported, std::move(driver)};
  }
  static VolumeError storageError(std::string message) { return {Kind::storageError, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The name, driver or message the case carries.
  const std::string& value() const { return value_; }

  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  VolumeError(Kind kind, std::string value);

  Kind kind_;
  std::string value_;
  std::string description_;
};

}  // namespace ContainerResource

// "creationDate" falls back to the older key "createdAt", then to the Unix
// epoch; "labels" and "options" may be missing.
template <>
struct JSONCoding::Coding<ContainerResource::VolumeConfiguration> {
  static void encode(Encoder& e, const ContainerResource::VolumeConfiguration& value);
  static ContainerResource::VolumeConfiguration decode(const Decoder& d);
};

// "id" is written first and ignored on reading.
template <>
struct JSONCoding::Coding<ContainerResource::VolumeResource> {
  static void encode(Encoder& e, const ContainerResource::VolumeResource& value);
  static ContainerResource::VolumeResource decode(const Decoder& d);
};
