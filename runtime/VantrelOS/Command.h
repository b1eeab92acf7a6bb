// One program to run as a child process: what to execute, with which
// arguments, environment, working directory and descriptors, and the
// process attributes it starts with. Copies share the started pid, so any
// copy may wait for or signal the child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelOS/FileHandle.h"

namespace VantrelOS {

class Command {
 public:
  struct Attrs {
    bool setPGroup = false;
    bool setForegroundPGroup = false;
    // resetIDs, setSignalDefault and signalMask are carried for callers; the
    // start always resets every handler and clears the mask.
    bool resetIDs = false;
    bool setSignalDefault = true;
    std::uint32_t signalMask = 0;
    bool setsid = false;
    bool setctty = false;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    // Sent to the child when the thread that started it ends: only a
    // single-threaded parent means "when the parent dies" by it.
    std::optional<std::int32_t> pdeathSignal;
  };

  class Error : public std::exception {
   public:
    enum class Case { processRunning };
    explicit Error(Case value) : value_(value) {}
    Case value() const { return value_; }
    std::string description() const;
    const char* what() const noexcept override;
    friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

   private:
    Case value_;
  };

  Command(std::string executable, std::vector<std::string> arguments = {},
          std::vector<std::string> environment = {}, std::optional<std::string> directory = std::nullopt,
          std::vector<FileHandle> extraFiles = {});

  // The calling process's environment as "key=value" entries.
  static std::vector<std::string> currentEnvironment();

  // -1 until the child has been started.
  std::int32_t pid() const;

  // Starts the child; throws Error(processRunning) when this command (or a
  // copy) was started before, and the POSIX error of a failed start.
  void start();
  // Waits for the child and returns its exit status (see toExitStatus); -1
  // when it was never started. Throws the POSIX error of wait4.
  std::int32_t wait();
  // kill(pid, signal)'s result, or nothing when the child was never started.
  std::optional<std::int32_t> kill(std::int32_t signal) const;

  // Exit code for a normal exit, the status unchanged for a stopped child,
  // 128 plus the signal number for a killed one.
  static std::int32_t toExitStatus(std::int32_t status);

  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::optional<std::string> directory;
  std::vector<FileHandle> extraFiles;
  std::optional<FileHandle> stdin;
  std::optional<FileHandle> stdout;
  std::optional<FileHandle> stderr;
  Attrs attrs;

 private:
  struct State {
    std::atomic<std::int32_t> pid{-1};
  };
  std::shared_ptr<State> state_;

  pid_t execute() const;
};

}  // namespace VantrelOS
