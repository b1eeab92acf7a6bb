// Image builds through the platform's builder container: a context folder
// and a Dockerfile go in, and the built image lands in the platform's image
// store under the requested reference. Nothing is kept between calls.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace BuildService {

struct Request {
  std::string contextDir;
  std::string dockerfilePath;
  std::string tag;
  std::vector<std::string> buildArgs;
  std::vector<std::string> labels;
  bool noCache = false;
  bool pull = false;
  std::string target;
  std::string arch;
};

// Takes one line; may be called from any thread, one call at a time.
using ProgressSink = std::function<void(const std::string& line)>;

class BuilderConnection;

// The normalised reference of the built image. Every failure is a CLIError:
// the service's own with command "build <tag>", the builder time-out with
// command "build", any other wrapped as "build <tag>: <error>". A stop
// request ends a pause between builder attempts and the build itself.
std::string build(const Request& request, const ProgressSink& progress, std::stop_token stop = {});
// The same through the given way to the builder.
std::string build(const Request& request, const ProgressSink& progress, const BuilderConnection& connection,
                  std::stop_token stop = {});

}  // namespace BuildService
