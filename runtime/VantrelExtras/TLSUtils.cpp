/*
 * Fills the client TLS settings from the first certificate variable, in fixed order, that holds
 * text; the path is stored without checking that it exists.
 */
#include "VantrelExtras/TLSUtils.h"

#include <cstdlib>

namespace VantrelExtras {

TLSConfiguration TLSUtils::makeEnvironmentAwareTLSConfiguration() {
  TLSConfiguration configuration;
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      configuration.trustRootsFile = std::filesystem::path(value);
      break;
    }
  }
  return configuration;
}

}  // namespace VantrelExtras
