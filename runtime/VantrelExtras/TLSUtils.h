// The client TLS settings of registry connections, with trust roots that the
// usual certificate-bundle variables of the environment may replace.
#pragma once

#include <filesystem>
#include <optional>

namespace VantrelExtras {

struct TLSConfiguration {
  // A PEM file whose certificates are the only trust roots; none keeps the
  // system's default trust store. The file is read when a connection is made.
  std::optional<std::filesystem::path> trustRootsFile;

  friend bool operator==(const TLSConfiguration&, const TLSConfiguration&) = default;
};

struct TLSUtils {
  // The default client configuration, with the trust roots taken from
  // SSL_CERT_FILE, else CURL_CA_BUNDLE, else REQUESTS_CA_BUNDLE. A variable
  // that is exported but empty counts as unset: an empty path names no file.
  static TLSConfiguration makeEnvironmentAwareTLSConfiguration();
};

}  // namespace VantrelExtras
