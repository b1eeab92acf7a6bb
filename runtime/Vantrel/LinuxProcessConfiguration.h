// A process to run in a Linux guest as the host sees it: what the guest needs
// (toOCI() gives the OCI process record) and the host ends of its standard
// streams, which stay on the host and are relayed over vsock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Vantrel/LinuxCapabilities.h"
#include "Vantrel/LinuxRLimit.h"
#include "Vantrel/ReaderStream.h"
#include "Vantrel/Writer.h"
#include "VantrelOCI/Image.h"
#include "VantrelOCI/Runtime/Process.h"

namespace VantrelOS {
class Terminal;
}

namespace Vantrel {

struct LinuxProcessConfiguration {
  inline static const std::string defaultPath =
      "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

  std::vector<std::string> arguments;
  std::vector<std::string> environmentVariables{"PATH=" + defaultPath};
  std::string workingDirectory = "/";
  VantrelOCI::User user;
  std::vector<LinuxRLimit> rlimits;
  bool noNewPrivileges = false;
  LinuxCapabilities capabilities = LinuxCapabilities::defaultOCICapabilities();
  bool terminal = false;
  // Absent: the stream is not relayed. One endpoint may serve several
  // streams (a terminal is both input and output).
  std::shared_ptr<ReaderStream> stdin;
  std::shared_ptr<Writer> stdout;
  std::shared_ptr<Writer> stderr;

  LinuxProcessConfiguration() = default;
  LinuxProcessConfiguration(std::vector<std::string> arguments, std::vector<std::string> environmentVariables,
                            std::string workingDirectory, VantrelOCI::User user,
                            std::vector<LinuxRLimit> rlimits, bool noNewPrivileges,
                            LinuxCapabilities capabilities, bool terminal,
                            std::shared_ptr<ReaderStream> stdin, std::shared_ptr<Writer> stdout,
                            std::shared_ptr<Writer> stderr);
  // An image's run defaults: entrypoint then cmd, its env (no PATH added when
  // it has none), its working directory or "/", its user text as username.
  explicit LinuxProcessConfiguration(const VantrelOCI::ImageConfig& config);

  // Runs the process on `terminal`: appends "TERM=xterm" (also when a TERM
  // entry is there), sets `terminal`, and makes the terminal both stdin and
  // stdout; stderr is left alone.
  void setTerminalIO(const VantrelOS::Terminal& terminal);

  // The streams are not part of the record.
  VantrelOCI::Process toOCI() const;
};

}  // namespace Vantrel
