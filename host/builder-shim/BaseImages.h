// The images a Dockerfile builds on that are not its own stages: the
// images of FROM lines and of COPY/ADD --from, with the arguments declared
// before the first FROM (and their --build-arg values) substituted. The
// builder fetches these through the client before the Dockerfile runs.
#pragma once

#include <string>
#include <vector>

namespace buildershim {

struct BaseImage {
  std::string reference;
  std::string platform;  // "os/arch[/variant]"
  friend bool operator==(const BaseImage&, const BaseImage&) = default;
};

// `buildArgs` are "NAME=value" texts; `platform` is the build's platform,
// used where a FROM names none and for the platform arguments.
std::vector<BaseImage> baseImages(const std::string& dockerfile, const std::vector<std::string>& buildArgs,
                                  const std::string& platform);

}  // namespace buildershim
