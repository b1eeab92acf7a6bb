// Reading a running child's state from /proc, for the process tests.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace processtests {

// A statically linked busybox: as a sleeping child it opens nothing of its
// own, so what /proc shows of it is exactly what the start gave it.
inline constexpr const char* kStaticSleeper = "/bin/busybox";

#define NARVO_REQUIRE_STATIC_SLEEPER()                                                 \
  do {                                                                                 \
    if (::access(::processtests::kStaticSleeper, X_OK) != 0)                           \
      GTEST_SKIP() << "needs the statically linked " << ::processtests::kStaticSleeper \
                   << " (busybox-static)";                                             \
  } while (0)

// The device and inode a path (or /proc descriptor link) refers to.
using FileIdentity = std::pair<dev_t, ino_t>;

inline FileIdentity identityOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {0, 0};
  return {status.st_dev, status.st_ino};
}

inline FileIdentity identityOfDescriptor(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return {0, 0};
  return {status.st_dev, status.st_ino};
}

// Every open descriptor of a process, with what it refers to.
inline std::map<int, FileIdentity> descriptorsOf(pid_t pid) {
  std::map<int, FileIdentity> result;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    result[std::stoi(entry.path().filename().string())] = identityOf(entry.path());
  }
  return result;
}

// The access mode (O_RDONLY, O_WRONLY, O_RDWR) of a process's descriptor.
inline int accessModeOf(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      return static_cast<int>(std::stoul(octal, nullptr, 8)) & 03;
    }
  }
  return -1;
}

struct StatFields {
  pid_t processGroup = -1;
  pid_t session = -1;
  long terminal = -1;
};

inline StatFields statOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state;
  pid_t parent = 0;
  StatFields fields;
  rest >> state >> parent >> fields.processGroup >> fields.session >> fields.terminal;
  return fields;
}

// A value of the "Name:\tvalue" lines of /proc/<pid>/status.
inline std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with(name + ":")) {
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return {};
}

// Kills and reaps a child when the test is done with it, whatever happened.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void release() { pid_ = -1; }

 private:
  pid_t pid_;
};

// True when this process has no child left, neither running nor a zombie.
inline bool hasNoChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace processtests
