// One saved registry login as the application shows it, read from the
// keychain; its identity is the host.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace Tarnwick {

struct RegistryLoginRecord {
  std::string hostname;
  std::string username;
  std::optional<std::chrono::system_clock::time_point> modified;

  const std::string& id() const { return hostname; }
  friend bool operator==(const RegistryLoginRecord&, const RegistryLoginRecord&) = default;
};

}  // namespace Tarnwick

template <>
struct std::hash<Tarnwick::RegistryLoginRecord> {
  std::size_t operator()(const Tarnwick::RegistryLoginRecord& record) const {
    std::size_t seed = std::hash<std::string>()(record.hostname);
    const auto mix = [&seed](std::size_t value) {
      seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(std::hash<std::string>()(record.username));
    mix(record.modified ? 1 : 0);
    if (record.modified) mix(std::hash<std::int64_t>()(record.modified->time_since_epoch().count()));
    return seed;
  }
};
