// The setup a machine image can carry as an artifact beside it in its
// registry: the user's shell and a script that sets the user up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "JSONCoding/JSONCoding.h"

namespace MachineAPIClient {

struct MachineResources {
  static constexpr std::string_view configMediaType =
      "application/vnd.veduv.container.machine.config.v1+json";
  static constexpr std::string_view setupScriptMediaType =
      "application/vnd.veduv.container.machine.setup.v1+sh";

  // 1 when the JSON form has none.
  std::int64_t schemaVersion = 1;
  std::optional<std::string> shell{};
  std::optional<std::string> setupScript{};

  friend bool operator==(const MachineResources&, const MachineResources&) = default;
};

}  // namespace MachineAPIClient

template <>
struct JSONCoding::Coding<MachineAPIClient::MachineResources>
    : JSONCoding::RecordCoding<MachineAPIClient::MachineResources> {
  static constexpr auto fields() {
    using MachineAPIClient::MachineResources;
    return std::tuple{field("schemaVersion", &MachineResources::schemaVersion, Presence::defaulted),
                      field("shell", &MachineResources::shell),
                      field("setupScript", &MachineResources::setupScript)};
  }
};
