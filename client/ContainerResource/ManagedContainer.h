// A container as a managed record: its configuration with its current status,
// and the rule for container names.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/ResourceLabels.h"
#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Platform.h"

namespace ContainerResource {

class ManagedContainer {
 public:
  ManagedContainer(ContainerConfiguration configuration, ContainerStatus status)
      : configuration_(std::move(configuration)), status_(std::move(status)) {}
  explicit ManagedContainer(const ContainerSnapshot& snapshot);

  const ContainerConfiguration& configuration() const { return configuration_; }
  const ContainerStatus& status() const { return status_; }

  const std::string& id() const { return configuration_.id; }
  const std::string& name() const { return configuration_.id; }
  JSONCoding::Date creationDate() const { return configuration_.creationDate; }
  const VantrelOCI::Platform& platform() const { return configuration_.platform; }
  // The configuration's labels, or the empty set when they break the label rules.
  ResourceLabels labels() const;

  // A lower-case random UUID.
  static std::string generateId();
  // 2 to 63 characters: an ASCII letter or digit, then letters, digits, "_", "." or "-".
  static bool nameValid(std::string_view name);

 private:
  ContainerConfiguration configuration_;
  ContainerStatus status_;
};

}  // namespace ContainerResource

// "id" is written first and ignored on reading.
template <>
struct JSONCoding::Coding<ContainerResource::ManagedContainer> {
  static void encode(Encoder& e, const ContainerResource::ManagedContainer& value);
  static ContainerResource::ManagedContainer decode(const Decoder& d);
};
