// One Unix-domain socket published across the VM boundary: a host socket
// offered at a path inside the guest (`into`), or a guest socket offered at
// a path on the host (`outOf`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Vantrel {

struct UnixSocketConfiguration {
  enum class Direction { into, outOf };

  // The id is a fresh UUID.
  UnixSocketConfiguration(std::filesystem::path source, std::filesystem::path destination,
                          std::optional<std::filesystem::perms> permissions = std::nullopt,
                          Direction direction = Direction::into);

  // Keys the relay on the host and the proxy in the guest.
  const std::string& id() const { return id_; }

  // `into`: the host socket; `outOf`: the socket inside the guest.
  std::filesystem::path source;
  // `into`: the path inside the guest; `outOf`: the host path where the socket is made.
  std::filesystem::path destination;
  // For the socket made in the guest; the host end does not use them.
  std::optional<std::filesystem::perms> permissions;
  Direction direction;

 private:
  std::string id_;
};

}  // namespace Vantrel
