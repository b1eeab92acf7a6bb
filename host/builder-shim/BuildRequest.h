// The options of one build, as the client sends them in the request
// metadata of the build call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace buildershim {

struct BuildRequest {
  std::string buildID;
  std::string contextPath;  // the client's path; only named in messages
  std::string dockerfile;
  std::optional<std::string> dockerignore;
  bool terminalProgress = false;
  std::string target;
  std::vector<std::string> tags;
  std::vector<std::string> platforms;
  bool noCache = false;
  std::vector<std::string> labels;
  std::vector<std::string> buildArgs;
  std::map<std::string, std::string> secrets;  // id to contents
  bool ssh = false;
  std::vector<std::string> outputs;
  std::vector<std::string> cacheIn;
  std::vector<std::string> cacheOut;
};

// Throws std::invalid_argument for a missing build id or Dockerfile, a
// build id that is no plain name, and Base64 that does not decode.
BuildRequest parseBuildRequest(const std::multimap<std::string, std::string>& metadata);

// Standard Base64 with or without its padding; throws std::invalid_argument.
std::string decodeBase64(const std::string& text);

}  // namespace buildershim
