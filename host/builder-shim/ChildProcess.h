// A program the builder runs (buildah), with its output read as it comes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace buildershim {

class ChildProcess {
 public:
  enum class Stream { output, error };
  using OutputHandler = std::function<void(Stream, const char* data, std::size_t size)>;

  // Starts the program with the arguments (argv[0] included) and the
  // environment; its standard input is /dev/null. Throws std::runtime_error.
  ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Hands the output to `handler` until the program closes both streams,
  // then waits for its end. The exit status, or 128 + the signal number.
  int wait(const OutputHandler& handler);
  // Safe from any thread until wait() has returned.
  void signal(int number);

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::atomic<bool> reaped_{false};
};

// As a container's first process the builder inherits every orphan of the
// programs it runs: this reaps them on a thread of its own, leaving alone
// the children a ChildProcess owns.
void startReapingOrphans();

// Runs the program to its end and returns its exit status and everything it
// printed (both streams, at most `limit` bytes kept).
struct ProgramResult {
  int status = 0;
  std::string output;
};
ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, std::size_t limit = 1 << 20);

}  // namespace buildershim
