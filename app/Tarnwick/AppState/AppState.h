// The application's central state. Only its deep-link reading exists so
// far: "narvo://container/<id>" (or "containers") names a container to open.
#pragma once

#include <optional>
#include <string>

class AppState {
 public:
  // The container id a deep link names: scheme "narvo" and host "container"
  // or "containers" (any letter case), the id being the last path component
  // percent-decoded (as written when it does not decode to UTF-8) with "/"
  // trimmed from both ends; none for any other link or an empty id.
  static std::optional<std::string> containerID(const std::string& deepLink);
};
