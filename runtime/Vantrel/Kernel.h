// The Linux kernel that boots a guest VM: its file, its platform and the
// arguments it boots with, and the boot command line built from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "Vantrel/Mount.h"
#include "Vantrel/SystemPlatform.h"

namespace Vantrel {

struct Kernel {
  // The levels of the structured logging facade, as the guest agent reads them.
  enum class LogLevel { trace, debug, info, notice, warning, error, critical };

  struct CommandLine {
    // "console=hvc0", "tsc=reliable".
    static const std::vector<std::string> kernelDefaults;

    std::vector<std::string> kernelArgs;
    std::vector<std::string> initArgs;

    CommandLine(std::vector<std::string> kernelArgs, std::vector<std::string> initArgs)
        : kernelArgs(std::move(kernelArgs)), initArgs(std::move(initArgs)) {}
    // The defaults, then "debug" when asked, then "panic=<panic>".
    CommandLine(bool debug, std::int64_t panic, std::vector<std::string> initArgs);

    void addDebug();
    void addPanic(std::int64_t level);
    // Appends "--log-level" and the level's name; earlier pairs stay.
    void setAgentLogLevel(LogLevel level);
  };

  std::filesystem::path path;
  SystemPlatform platform;
  CommandLine commandLine;

  Kernel(std::filesystem::path path, SystemPlatform platform, CommandLine commandline)
      : path(std::move(path)), platform(platform), commandLine(std::move(commandline)) {}

  const std::vector<std::string>& kernelArgs() const { return commandLine.kernelArgs; }
  const std::vector<std::string>& initArgs() const { return commandLine.initArgs; }

  // The kernel arguments, the guest agent as init with a read-only root, the
  // root filesystem matching the initial filesystem's type ("virtiofs" or
  // "ext4"; anything else stops the process), then "--" and the init
  // arguments when there are any; joined by single blanks.
  std::string linuxCommandline(const Mount& initialFilesystem) const;
};

std::string_view logLevelName(Kernel::LogLevel level);

}  // namespace Vantrel

template <>
struct JSONCoding::Coding<Vantrel::Kernel::CommandLine> {
  static void encode(Encoder& e, const Vantrel::Kernel::CommandLine& value);
  static Vantrel::Kernel::CommandLine decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<Vantrel::Kernel> {
  static void encode(Encoder& e, const Vantrel::Kernel& value);
  static Vantrel::Kernel decode(const Decoder& d);
};
