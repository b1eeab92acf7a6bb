// The small records that travel beside a container definition: how it is
// created, how it is stopped, and which containers a list request returns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ContainerResource/Filesystem.h"
#include "ContainerResource/RuntimeStatus.h"
#include "JSONCoding/JSONCoding.h"

namespace ContainerResource {

class ContainerCreateOptions {
 public:
  // `default` is spelled `default_`, as the name is a keyword here.
  static const ContainerCreateOptions default_;

  ContainerCreateOptions(bool autoRemove, std::optional<Filesystem> rootFsOverride)
      : autoRemove_(autoRemove), rootFsOverride_(std::move(rootFsOverride)) {}

  bool autoRemove() const { return autoRemove_; }
  const std::optional<Filesystem>& rootFsOverride() const { return rootFsOverride_; }

 private:
  bool autoRemove_;
  std::optional<Filesystem> rootFsOverride_;
};

struct ContainerStopOptions {
  // Five seconds and no signal.
  static const ContainerStopOptions default_;

  std::int32_t timeoutInSeconds;
  std::optional<std::string> signal;

  ContainerStopOptions(std::int32_t timeoutInSeconds, std::optional<std::string> signal)
      : timeoutInSeconds(timeoutInSeconds), signal(std::move(signal)) {}
};

struct ContainerListFilters {
  // No identifiers, no state and no label filters: every container.
  static const ContainerListFilters all;

  std::vector<std::string> ids;
  std::optional<RuntimeStatus> status;
  // Label key to a regular expression for the label's value.
  std::map<std::string, std::string> labels;

  ContainerListFilters(std::vector<std::string> ids, std::optional<RuntimeStatus> status,
                       std::map<std::string, std::string> labels)
      : ids(std::move(ids)), status(status), labels(std::move(labels)) {}

  // "^(?!<text>$)": every value but exactly `text`; the text is inserted as
  // it is, so its pattern characters keep their meaning.
  static std::string exclude(std::string_view text);

  // A copy that also leaves out the machine plugin's containers.
  ContainerListFilters withoutMachines() const;
};

inline const ContainerCreateOptions ContainerCreateOptions::default_{false, std::nullopt};
inline const ContainerStopOptions ContainerStopOptions::default_{5, std::nullopt};
inline const ContainerListFilters ContainerListFilters::all{{}, std::nullopt, {}};

}  // namespace ContainerResource

template <>
struct JSONCoding::Coding<ContainerResource::ContainerCreateOptions> {
  static void encode(Encoder& e, const ContainerResource::ContainerCreateOptions& value);
  static ContainerResource::ContainerCreateOptions decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::ContainerStopOptions> {
  static void encode(Encoder& e, const ContainerResource::ContainerStopOptions& value);
  static ContainerResource::ContainerStopOptions decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::ContainerListFilters> {
  static void encode(Encoder& e, const ContainerResource::ContainerListFilters& value);
  static ContainerResource::ContainerListFilters decode(const Decoder& d);
};
