/*
 * Assembles the command line a guest kernel boots with, and turns kernels into JSON and back. A
 * CommandLine gathers two lists, kernel arguments and init arguments, which linuxCommandline()
 * joins with the root settings that fit the initial filesystem.
 */
#include "Vantrel/Kernel.h"

#include <cstdio>
#include <cstdlib>

namespace Vantrel {

const std::vector<std::string> Kernel::CommandLine::kernelDefaults = {"console=hvc0", "tsc=reliable"};

Kernel::CommandLine::CommandLine(bool debug, std::int64_t panic, std::vector<std::string> initArgs)
    : kernelArgs(kernelDefaults), initArgs(std::move(initArgs)) {
  if (debug) addDebug();
  addPanic(panic);
}

void Kernel::CommandLine::addDebug() {
  kernelArgs.emplace_back("debug");
}

// Appends without replacing, so a second call leaves two "panic=" arguments. Linux reads the
// number as the seconds to wait before a reboot; 0 waits for ever.
void Kernel::CommandLine::addPanic(std::int64_t level) {
  kernelArgs.push_back("panic=" + std::to_string(level));
}

void Kernel::CommandLine::setAgentLogLevel(LogLevel level) {
  initArgs.emplace_back("--log-level");
  initArgs.emplace_back(logLevelName(level));
}

// The views point to string literals and stay valid. A value outside the enumerators falls through
// the switch to "info".
std::string_view logLevelName(Kernel::LogLevel level) {
  switch (level) {
    case Kernel::LogLevel::trace:
      return "trace";
    case Kernel::LogLevel::debug:
      return "debug";
    case Kernel::LogLevel::info:
      return "info";
    case Kernel::LogLevel::notice:
      return "notice";
    case Kernel::LogLevel::warning:
      return "warning";
    case Kernel::LogLevel::error:
      return "error";
    case Kernel::LogLevel::critical:
      return "critical";
  }
  return "info";
}

// Works on a copy of the kernel arguments, so repeated calls give the same text.
// CommandLine(false, 0, {}) with an ext4 mount gives "console=hvc0 tsc=reliable panic=0
// init=/sbin/revovid ro rootfstype=ext4 root=/dev/vda".
std::string Kernel::linuxCommandline(const Mount& initialFilesystem) const {
  std::vector<std::string> parts = commandLine.kernelArgs;
  parts.emplace_back("init=/sbin/revovid");
  parts.emplace_back("ro");
  if (initialFilesystem.type == "virtiofs") {
    parts.emplace_back("rootfstype=virtiofs");
    // For virtiofs the root is a tag, so the share must be attached under the tag "rootfs".
    parts.emplace_back("root=rootfs");
  } else if (initialFilesystem.type == "ext4") {
    parts.emplace_back("rootfstype=ext4");
    // The first virtio block device, so the initial filesystem must be attached ahead of other
    // disks.
    parts.emplace_back("root=/dev/vda");
  } else {
    // A caller broke the precondition; going on would boot a VM without a root.
    std::fprintf(stderr, "Fatal error: unsupported initfs filesystem %s\n", initialFilesystem.type.c_str());
    std::abort();
  }
  if (!commandLine.initArgs.empty()) {
    // Linux hands what follows "--" to init instead of reading it as its own arguments.
    parts.emplace_back("--");
    parts.insert(parts.end(), commandLine.initArgs.begin(), commandLine.initArgs.end());
  }
  std::string text;
  for (const auto& part : parts) {
    // Compares addresses, not text, so a later argument equal to the first still gets its blank.
    if (&part != &parts.front()) text += ' ';
    text += part;
  }
  return text;
}

}  // namespace Vantrel

void JSONCoding::Coding<Vantrel::Kernel::CommandLine>::encode(Encoder& e,
                                                              const Vantrel::Kernel::CommandLine& value) {
  e.encode("kernelArgs", value.kernelArgs);
  e.encode("initArgs", value.initArgs);
}

Vantrel::Kernel::CommandLine JSONCoding::Coding<Vantrel::Kernel::CommandLine>::decode(const Decoder& d) {
  d.requireObject();
  auto kernelArgs = d.decode<std::vector<std::string>>("kernelArgs");
  auto initArgs = d.decode<std::vector<std::string>>("initArgs");
  // The two-list constructor takes the lists as they are; the other one would add the defaults and
  // "panic=" a second time.
  return Vantrel::Kernel::CommandLine(std::move(kernelArgs), std::move(initArgs));
}

void JSONCoding::Coding<Vantrel::Kernel>::encode(Encoder& e, const Vantrel::Kernel& value) {
  e.encode("path", value.path);
  e.encode("platform", value.platform);
  e.encode("commandLine", value.commandLine);
}

Vantrel::Kernel JSONCoding::Coding<Vantrel::Kernel>::decode(const Decoder& d) {
  d.requireObject();
  auto path = d.decode<std::filesystem::path>("path");
  auto platform = d.decode<Vantrel::SystemPlatform>("platform");
  auto commandLine = d.decode<Vantrel::Kernel::CommandLine>("commandLine");
  return Vantrel::Kernel(std::move(path), platform, std::move(commandLine));
}
