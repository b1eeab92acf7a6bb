// Every option of one image build: what travels to the builder as request
// metadata, and what the pipeline uses to serve the builder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ContainerBuild/BuildExport.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "VantrelOCI/Content/ContentStore.h"
#include "VantrelOCI/Platform.h"
#include "VantrelOS/Terminal.h"

namespace ContainerBuild {

struct BuildConfig {
  std::string buildID;
  std::shared_ptr<VantrelOCI::ContentStore> contentStore;
  std::vector<std::string> buildArgs;
  std::map<std::string, std::vector<std::uint8_t>> secrets;
  std::string ssh;
  std::string contextDir;
  std::vector<std::uint8_t> dockerfile;
  std::optional<std::vector<std::uint8_t>> dockerignore;
  std::vector<std::string> labels;
  bool noCache = false;
  std::vector<VantrelOCI::Platform> platforms;
  // The user's terminal when the build runs on one.
  std::shared_ptr<const VantrelOS::Terminal> terminal;
  std::vector<std::string> tags;
  std::string target;
  bool quiet = false;
  std::vector<BuildExport> exports;
  std::vector<std::string> cacheIn;
  std::vector<std::string> cacheOut;
  bool pull = false;
  ContainerPersistence::ContainerSystemConfig containerSystemConfig;

  // The terminal's descriptor, else standard error.
  int output() const { return terminal ? terminal->handle().fileDescriptor() : 2; }
};

}  // namespace ContainerBuild
