// The API server's answer to a health check: where the platform keeps its
// data, installation and logs, and which server build answered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "JSONCoding/JSONCoding.h"

namespace ContainerAPIClient {

struct SystemHealth {
  std::filesystem::path appRoot;
  std::filesystem::path installRoot;
  std::optional<std::filesystem::path> logRoot;
  std::string apiServerVersion;
  std::string apiServerCommit;
  std::string apiServerBuild;
  std::string apiServerAppName;

  friend bool operator==(const SystemHealth&, const SystemHealth&) = default;
};

}  // namespace ContainerAPIClient

// The roots travel as file URL texts, the log root as a plain path that is
// left out when absent.
template <>
struct JSONCoding::Coding<ContainerAPIClient::SystemHealth> {
  static void encode(Encoder& e, const ContainerAPIClient::SystemHealth& value);
  static ContainerAPIClient::SystemHealth decode(const Decoder& d);
};
