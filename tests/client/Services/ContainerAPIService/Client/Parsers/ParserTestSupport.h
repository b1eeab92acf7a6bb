// How the parser tests state an outcome: "ok", or the error as
// "invalidArgument: <message>" for a VantrelError and "<type>: <text>" for
// the errors of other parsers that pass through.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "ContainerPersistence/MemorySize.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/Linux/Capabilities.h"

namespace parsertests {

template <class Work>
std::string failure(Work&& work) {
  try {
    work();
    return "ok";
  } catch (const VantrelError& error) {
    return std::string(error.code.description()) + ": " + error.message;
  } catch (const ContainerPersistence::Measurement::ParseError& error) {
    return std::string("size: ") + error.what();
  } catch (const VantrelOS::CapabilityParsingError& error) {
    return std::string("capability: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
}

// Runs in `directory` as the working directory, then returns to the one before.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& directory)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace parsertests
