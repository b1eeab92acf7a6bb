// Constants the client library shares with its callers.
#pragma once

#include <string_view>

namespace ContainerAPIClient {

struct Constants {
  Constants() = delete;

  // The keychain security domain under which registry logins are stored.
  static constexpr std::string_view keychainID = "com.veduv.container.registry";
};

}  // namespace ContainerAPIClient
