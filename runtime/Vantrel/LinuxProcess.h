// One process in a Linux guest as the host holds it: its own agent
// connection, through which it is created, started, signalled, resized,
// awaited and deleted, and its standard streams relayed between the
// caller's reader and writers and vsock connections the guest opens to the
// host ports given at construction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Vantrel/ExitStatus.h"
#include "Vantrel/LinuxProcessConfiguration.h"
#include "Vantrel/Signal.h"
#include "Vantrel/VirtualMachineAgent.h"
#include "Vantrel/VirtualMachineInstance.h"
#include "VantrelOCI/Runtime/Spec.h"
#include "VantrelOS/FileHandle.h"
#include "VantrelOS/ReadabilityWatch.h"
#include "VantrelOS/Terminal.h"

namespace spdlog {
class logger;
}

namespace Vantrel {

class LinuxProcess {
 public:
  struct StdioReaderSetup {
    std::uint32_t port;
    std::shared_ptr<ReaderStream> reader;
  };
  struct StdioSetup {
    std::uint32_t port;
    std::shared_ptr<Writer> writer;
  };
  struct Stdio {
    std::optional<StdioReaderSetup> stdin;
    std::optional<StdioSetup> stdout;
    std::optional<StdioSetup> stderr;
  };

  LinuxProcess(std::string id, std::optional<std::string> containerID, VantrelOCI::Spec spec, Stdio io,
               std::optional<std::string> ociRuntimePath, std::shared_ptr<VirtualMachineAgent> agent,
               std::shared_ptr<VirtualMachineInstance> vm, std::shared_ptr<spdlog::logger> logger = nullptr,
               std::function<void()> onDelete = nullptr);
  ~LinuxProcess();
  LinuxProcess(const LinuxProcess&) = delete;
  LinuxProcess& operator=(const LinuxProcess&) = delete;

  const std::string& id() const { return id_; }
  const std::optional<std::string>& owningContainer() const { return owningContainer_; }
  // -1 until start() has succeeded.
  std::int32_t pid() const;

  // Waits up to 30 seconds for the guest to connect the streams, creates
  // and starts the process.
  void start();
  void kill(Signal signal);
  void resize(VantrelOS::Terminal::Size size);
  void closeStdin();
  // The agent's exit status, once the output has drained (3 seconds at most).
  ExitStatus wait(std::optional<std::int64_t> timeoutInSeconds = std::nullopt);
  // Deletes the process once, then runs onDelete.
  void delete_();
  // The one deletion, without onDelete; every caller shares its outcome.
  void _delete();

 private:
  struct Connections {
    std::optional<VantrelOS::FileHandle> stdin, stdout, stderr;
  };
  // Counts the output streams that have ended.
  struct IoTracker {
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
    int configuredStreams = 0;
  };
  struct StdioHandles {
    std::optional<VantrelOS::FileHandle> stdin, stdout, stderr;
    std::unique_ptr<VantrelOS::ReadabilityWatch> stdoutWatch, stderrWatch;
    void close();
  };
  struct State {
    VantrelOCI::Spec spec;
    std::int32_t pid = -1;
    StdioHandles stdio;
    std::optional<std::jthread> stdinRelay;
    std::shared_ptr<IoTracker> ioTracker;
    std::shared_future<void> deletionTask;
  };

  Connections setupIO(std::vector<std::shared_ptr<VsockListener>> listeners);
  std::unique_ptr<VantrelOS::ReadabilityWatch> relayOutput(const VantrelOS::FileHandle& connection,
                                                           std::shared_ptr<Writer> writer,
                                                           std::shared_ptr<IoTracker> tracker,
                                                           const char* name);
  void startStdinRelay(VantrelOS::FileHandle handle);
  void waitIoComplete();
  void performDeletion();
  void log(int level, const std::string& text) const;

  const std::string id_;
  const std::optional<std::string> owningContainer_;
  const Stdio ioSetup_;
  const std::shared_ptr<VirtualMachineAgent> agent_;
  const std::shared_ptr<VirtualMachineInstance> vm_;
  const std::optional<std::string> ociRuntimePath_;
  const std::shared_ptr<spdlog::logger> logger_;
  const std::function<void()> onDelete_;

  mutable std::mutex mutex_;
  State state_;
};

}  // namespace Vantrel
