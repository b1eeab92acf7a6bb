// Desktop notices about containers that stopped without being asked to,
// through the desktop's notification service (freedesktop notifications on
// the session bus). Posted only while the user default
// "notifyUnexpectedStops" is on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Tarnwick/Backend/StopReason.h"

struct StopNotifier {
  StopNotifier() = delete;

  struct Notice {
    std::string identifier;  // "container-stopped-<name>-<UUID>"
    std::string title;
    std::string body;
  };

  // The notification service asks no permission; this only checks that a
  // service answers on the session bus. Never fails.
  static void requestAuthorization();
  // Posts the notice when the user turned them on and a session bus is
  // there; failures are dropped.
  static void notifyStopped(const std::string& name, const std::optional<StopReason>& reason,
                            std::int64_t limitBytes);
  // The notice notifyStopped posts.
  static Notice notice(const std::string& name, const std::optional<StopReason>& reason,
                       std::int64_t limitBytes);
  // Whether "notifyUnexpectedStops" is on (off when never written).
  static bool enabled();
};
