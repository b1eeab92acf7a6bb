// A container as the platform's container service reports it, and the
// smaller run-state record a managed container carries.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ContainerResource/Attachment.h"
#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/RuntimeStatus.h"
#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Platform.h"

namespace ContainerResource {

// Keeps the definition and the observed run state side by side. The identifier and platform are
// not stored again but read out of the configuration, so they cannot drift from it.
struct ContainerSnapshot {
  ContainerConfiguration configuration;
  RuntimeStatus status;
  std::vector<Attachment> networks;
  std::optional<JSONCoding::Date> startedDate;

  // The parameters share the members' names; inside the parentheses each name means the parameter,
  // so the moves empty the arguments and not the members.
  ContainerSnapshot(ContainerConfiguration configuration, RuntimeStatus status,
                    std::vector<Attachment> networks, std::optional<JSONCoding::Date> startedDate)
      : configuration(std::move(configuration)),
        status(status),
        networks(std::move(networks)),
        startedDate(startedDate) {}

  // Refers into this snapshot's own configuration, so the reference must not outlive the snapshot.
  const std::string& id() const { return configuration.id; }
  const VantrelOCI::Platform& platform() const { return configuration.platform; }
};

// Holds the same three run-state values as a snapshot, without the configuration. There are no
// setters: a new state means building or assigning a whole new value.
class ContainerStatus {
 public:
  ContainerStatus(RuntimeStatus state, std::vector<Attachment> networks,
                  std::optional<JSONCoding::Date> startedDate)
      : state_(state), networks_(std::move(networks)), startedDate_(startedDate) {}

  RuntimeStatus state() const { return state_; }
  // Returned by reference to avoid copying the list; copy it if it must outlive this object.
  const std::vector<Attachment>& networks() const { return networks_; }
  const std::optional<JSONCoding::Date>& startedDate() const { return startedDate_; }

 private:
  RuntimeStatus state_;
  std::vector<Attachment> networks_;
  std::optional<JSONCoding::Date> startedDate_;
};

}  // namespace ContainerResource

template <>
struct JSONCoding::Coding<ContainerResource::ContainerSnapshot> {
  static void encode(Encoder& e, const ContainerResource::ContainerSnapshot& value);
  static ContainerResource::ContainerSnapshot decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::ContainerStatus> {
  static void encode(Encoder& e, const ContainerResource::ContainerStatus& value);
  static ContainerResource::ContainerStatus decode(const Decoder& d);
};
