// How many image blobs are downloaded at once, kept as typed (the image
// client refuses a count below 1).
#pragma once

#include <cstdint>

namespace ArgumentParser {
class Declarations;
}

namespace ContainerAPIClient::Flags {

struct ImageFetch {
  std::int64_t maxConcurrentDownloads = 3;

  void declare(ArgumentParser::Declarations& d);

  friend bool operator==(const ImageFetch&, const ImageFetch&) = default;
};

}  // namespace ContainerAPIClient::Flags
