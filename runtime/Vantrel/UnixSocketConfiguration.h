// One Unix socket relayed between the host and a guest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "VantrelExtras/UUIDText.h"

namespace Vantrel {

struct UnixSocketConfiguration {
  enum class Direction {
    into,   // a host socket offered inside the guest
    outOf,  // a guest socket offered on the host
  };

  UnixSocketConfiguration(std::filesystem::path source, std::filesystem::path destination,
                          std::optional<std::uint16_t> permissions = std::nullopt,
                          Direction direction = Direction::into)
      : id(VantrelExtras::randomUUIDText()),
        source(std::move(source)),
        destination(std::move(destination)),
        permissions(permissions),
        direction(direction) {}

  // Keys the relay on the host and in the guest; made fresh with the value.
  const std::string id;
  // into: the host socket; outOf: the socket inside the guest.
  std::filesystem::path source;
  // into: the path inside the guest; outOf: the host path of the socket.
  std::filesystem::path destination;
  // Permission bits of the socket made in the guest.
  std::optional<std::uint16_t> permissions;
  Direction direction;
};

}  // namespace Vantrel
