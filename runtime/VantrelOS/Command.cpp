/*
 * Launches a child process and keeps its pid in state that copies of a command share. start()
 * refuses a second launch, has execute() assemble the descriptors, attributes and argument arrays
 * for exec_command, and then publishes the pid. wait() and kill() read that pid back, so they act
 * only once start() has succeeded.
 */
#include "VantrelOS/Command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CShim/exec_command/exec_command.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/UniqueDescriptor.h"

extern char** environ;

namespace VantrelOS {

namespace {

int openDevNull(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throwPOSIXError();
  return fd;
}

// A null-terminated array of pointers into strings that outlive it.
std::vector<char*> cStringArray(const std::vector<std::string>& strings) {
  std::vector<char*> array;
  array.reserve(strings.size() + 1);
  for (const auto& s : strings) array.push_back(const_cast<char*>(s.c_str()));
  array.push_back(nullptr);
  return array;
}

}  // namespace

std::string Command::Error::description() const {
  return "the process is already running";
}

const char* Command::Error::what() const noexcept {
  return "the process is already running";
}

Command::Command(std::string executable, std::vector<std::string> arguments,
                 std::vector<std::string> environment, std::optional<std::string> directory,
                 std::vector<FileHandle> extraFiles)
    : executable(std::move(executable)),
      arguments(std::move(arguments)),
      environment(std::move(environment)),
      directory(std::move(directory)),
      extraFiles(std::move(extraFiles)),
      state_(std::make_shared<State>()) {}

std::vector<std::string> Command::currentEnvironment() {
  std::vector<std::string> entries;
  // environ itself can be null, for example after clearenv(), so the pointer is tested before its
  // first entry.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::int32_t Command::pid() const {
  return state_->pid.load(std::memory_order_acquire);
}

void Command::start() {
  // A failed execute() throws before the pid is stored, so it stays -1 and start() may be tried
  // again.
  if (pid() != -1) throw Error(Error::Case::processRunning);
  const pid_t child = execute();
  state_->pid.store(child, std::memory_order_seq_cst);
}

pid_t Command::execute() const {
  // These must live until exec_command has returned, since fds holds only their raw numbers.
  const UniqueDescriptor nullRead(openDevNull(O_RDONLY));
  const UniqueDescriptor nullWrite(openDevNull(O_WRONLY));

  std::vector<int> fds;
  // The order is input, output, error, then the extra files, so extraFiles[0] lands at index 3.
  fds.push_back(stdin ? stdin->fileDescriptor() : nullRead.get());
  fds.push_back(stdout ? stdout->fileDescriptor() : nullWrite.get());
  fds.push_back(stderr ? stderr->fileDescriptor() : nullWrite.get());
  for (const auto& file : extraFiles) fds.push_back(file.fileDescriptor());

  exec_command_attrs startAttrs;
  exec_command_attrs_init(&startAttrs);
  startAttrs.setpgid = attrs.setPGroup ? 1 : 0;
  startAttrs.pgid = 0;
  startAttrs.setfgpgrp = attrs.setForegroundPGroup ? 1 : 0;
  startAttrs.setsid = attrs.setsid ? 1 : 0;
  startAttrs.setctty = attrs.setctty ? 1 : 0;
  startAttrs.ctty = 0;
  if (attrs.uid) startAttrs.uid = static_cast<int>(*attrs.uid);
  if (attrs.gid) startAttrs.gid = static_cast<int>(*attrs.gid);
  if (attrs.pdeathSignal) startAttrs.pdeath_signal = *attrs.pdeathSignal;

  // The executable doubles as argv[0]: "ls" with {"-l"} gives "ls", "-l", null. The strings must
  // outlive argv, which only points into them.
  std::vector<std::string> argvStrings{executable};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = cStringArray(argvStrings);
  const std::vector<char*> envp = cStringArray(environment);

  pid_t child = -1;
  const int rc =
      exec_command(&child, argv[0], argv.data(), envp.data(), fds.data(), static_cast<int>(fds.size()),
                   directory ? directory->c_str() : nullptr, &startAttrs);
  if (rc != 0) throwPOSIXError();
  return child;
}

std::int32_t Command::wait() {
  const std::int32_t child = pid();
  // A pid of -1 would make wait4 accept any child, and 0 any child in the caller's process group.
  if (child < 1) return -1;
  int status = 0;
  if (::wait4(child, &status, 0, nullptr) < 0) throwPOSIXError();
  return toExitStatus(status);
}

std::optional<std::int32_t> Command::kill(std::int32_t signal) const {
  const std::int32_t child = pid();
  // Passing -1 or 0 on to kill(2) would signal many processes instead of one.
  if (child <= 0) return std::nullopt;
  return ::kill(child, signal);
}

// The low seven bits tell the cases apart: 0x0100 has none set and gives 1, while 0x8b (signal 11
// with the core flag 0x80) masks to 11 and gives 139.
std::int32_t Command::toExitStatus(std::int32_t status) {
  const std::int32_t low = status & 0x7f;
  if (low == 0) return status >> 8;
  if (low == 0x7f) return status;
  return 128 + low;
}

}  // namespace VantrelOS
