/*
 * Gathers the image's contents as a map from image path to host file. Programs, trees and
 * directories all end up in the one map, with their parent directories entered first; for a
 * program, ldd runs as a child process and its listing supplies further files. A later addition at
 * the same path replaces the earlier one, but an implied parent never replaces anything.
 */
#include "init-image/RootFilesystem.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

extern char** environ;

namespace initimage {

namespace fs = std::filesystem;

namespace {

// ldd's listing of one program is a few kilobytes; anything near this is
// not a listing.
constexpr std::size_t maxListing = 1 << 20;

// Turns "/usr/bin/x" into the key "usr/bin/x". Relative paths, the root itself and paths with dot
// components such as "/a/../b" are refused, so a member cannot be named outside the image's root.
std::string imagePath(const fs::path& as) {
  if (!as.is_absolute() || as.lexically_normal() != as || as == "/")
    throw std::runtime_error("not a plain absolute path in the image: " + as.string());
  return as.relative_path().string();
}

std::string lddListing(const fs::path& program) {
  std::array<int, 2> pipe{};
  // Close-on-exec keeps both pipe ends out of ldd; the copy that dup2 makes as its standard output
  // stays open.
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  VantrelOS::UniqueDescriptor reader(pipe[0]);
  VantrelOS::UniqueDescriptor writer(pipe[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
  std::vector<std::string> arguments{"ldd", program.string()};
  // The pointers lead into the strings of `arguments`, which must stay unchanged until the spawn
  // is done.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno.
  const int spawned = ::posix_spawnp(&pid, "ldd", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot run ldd: " + std::string(std::strerror(spawned)));
  // The parent's write end has to go, or the read loop would never see the end of the listing.
  writer = VantrelOS::UniqueDescriptor();

  std::string listing;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    listing.append(buffer.data(), static_cast<std::size_t>(n));
    if (listing.size() > maxListing) break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (listing.size() > maxListing)
    throw std::runtime_error("ldd's listing of " + program.string() + " is too long");
  // Output alone is not enough: a listing from an ldd that failed or was killed by a signal is
  // refused.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("ldd failed on " + program.string());
  return listing;
}

}  // namespace

// For "/usr/local/bin/x" this enters "usr/local/bin", "usr/local" and "usr". emplace leaves an
// existing member as it is. A relative path fails in imagePath in the first round, so the loop
// cannot run on without reaching "/".
void RootFilesystem::addParents(const fs::path& as) {
  for (fs::path parent = as.parent_path(); parent != "/"; parent = parent.parent_path())
    members_.emplace(imagePath(parent), Member{});
}

// canonical follows links, so a library's link name gets the bytes of the real file; it throws
// when the source does not exist.
void RootFilesystem::addFile(const fs::path& source, const fs::path& as) {
  addParents(as);
  members_[imagePath(as)] = Member{Member::Kind::file, fs::canonical(source)};
}

void RootFilesystem::addDirectory(const fs::path& as) {
  addParents(as);
  members_[imagePath(as)] = Member{};
}

void RootFilesystem::addProgram(const fs::path& program, const fs::path& as) {
  addFile(program, as);
  // "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" and the loader's
  // "/lib64/ld-linux-x86-64.so.2 (0x...)"; the vDSO has no file.
  static const re2::RE2 loaded(R"((/\S+) \(0x)");
  // The image path is normalized because imagePath refuses dot components, which loader paths may
  // contain; the host path stays as ldd printed it. Libraries shared by several programs fall on
  // the same key.
  std::stringstream lines(lddListing(program));
  for (std::string line, file; std::getline(lines, line);)
    if (re2::RE2::PartialMatch(line, loaded, &file)) addFile(file, fs::path(file).lexically_normal());
}

void RootFilesystem::addTree(const fs::path& source, const fs::path& as) {
  if (!fs::is_directory(source)) {
    addFile(source, as);
    return;
  }
  addDirectory(as);
  // An entry keeps its place below the source: with "/src" placed at "/etc", "/src/a/b" goes to
  // "/etc/a/b". Entries that are neither directories nor regular files, such as sockets, are
  // passed over.
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    const fs::path target = as / entry.path().lexically_relative(source);
    if (entry.is_directory())
      addDirectory(target);
    else if (entry.is_regular_file())
      addFile(entry.path(), target);
  }
}

}  // namespace initimage
