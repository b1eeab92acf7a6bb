// How a container is set up: image platform, name and labels, mounts,
// volumes and tmpfs, networks, published ports and sockets, DNS, kernel and
// init, capabilities, path masking and the run-time switches. Values are
// kept as typed; only the kernel path is made absolute when it is parsed,
// and validate() refuses DNS settings together with --no-dns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "Services/ContainerAPIService/Client/Flags/DNS.h"

namespace ArgumentParser {
class Declarations;
}

namespace ContainerAPIClient::Flags {

// Filled by the argument parser (which runs validate()), by
// ArgumentParser::parse<Management>(words), or field by field with
// designated initializers (no transform, no validation).
struct Management {
  // The host's own architecture by default.
  std::string arch = std::string(Arch::hostArchitecture().rawValue());
  std::vector<std::string> capAdd{};
  std::vector<std::string> capDrop{};
  std::string cidfile{};
  bool detach = false;
  DNS dns{};
  std::optional<std::string> entrypoint{};
  bool useInit = false;
  std::optional<std::string> initImage{};
  std::optional<std::string> kernel{};
  std::vector<std::string> kernelArgs{};
  std::vector<std::string> labels{};
  std::vector<std::string> maskedPaths{};
  std::vector<std::string> mounts{};
  std::optional<std::string> name{};
  std::vector<std::string> networks{};
  bool dnsDisabled = false;
  std::string os = "linux";
  std::vector<std::string> publishPorts{};
  std::optional<std::string> platform{};
  std::vector<std::string> publishSockets{};
  bool readOnly = false;
  std::vector<std::string> readonlyPaths{};
  bool remove = false;
  bool rosetta = false;
  std::optional<std::string> runtime{};
  bool ssh = false;
  std::optional<std::string> shmSize{};
  std::vector<std::string> tmpFs{};
  bool virtualization = false;
  std::vector<std::string> volumes{};

  void declare(ArgumentParser::Declarations& d);
  // Throws ArgumentParser::ValidationError when --no-dns comes with any DNS setting.
  void validate() const;

  friend bool operator==(const Management&, const Management&) = default;
};

}  // namespace ContainerAPIClient::Flags
