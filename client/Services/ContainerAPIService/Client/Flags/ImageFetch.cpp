/*
 * Registers the download limit with the argument parser; no range is checked at this point.
 */
#include "Services/ContainerAPIService/Client/Flags/ImageFetch.h"

#include "ArgumentParser/Declarations.h"

namespace ContainerAPIClient::Flags {

void ImageFetch::declare(ArgumentParser::Declarations& d) {
  d.option(maxConcurrentDownloads, "maxConcurrentDownloads",
           {.help = "Maximum number of concurrent downloads"});
}

}  // namespace ContainerAPIClient::Flags
