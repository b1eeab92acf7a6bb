// Chooses the proxy of an outgoing request from the proxy variables of an
// environment, the way command-line HTTP tools read them.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace VantrelExtras {

struct ProxyUtils {
  // The proxy URL for a request with this scheme to this host, or none.
  // `env` is the environment to read (callers pass the process environment).
  static std::optional<std::string> proxyFromEnvironment(const std::optional<std::string>& scheme,
                                                         const std::string& host,
                                                         const std::map<std::string, std::string>& env);

  // The process environment as a map, for the call above.
  static std::map<std::string, std::string> processEnvironment();
};

}  // namespace VantrelExtras
