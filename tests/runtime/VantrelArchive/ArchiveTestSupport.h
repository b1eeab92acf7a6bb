// Fixtures for the archive tests: trees on disk, archives made by outside
// tools (GNU tar, bsdtar, zstd, python3's tarfile) at test time.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace archivetest {

namespace fs = std::filesystem;

// Runs a command that must succeed and returns its standard output.
inline std::string run(const std::vector<std::string>& argv, const std::string& input = {}) {
  auto result = testsupport::runCommand(argv, input);
  EXPECT_EQ(result.exitStatus, 0) << argv.at(0) << " failed: " << result.standardError;
  return result.standardOutput;
}

// Runs a python3 script that builds a tar with tarfile; `archive` is the
// name the script sees as the variable `path`. The script body uses the
// helpers add(name, type, data=b"", mode=0o644, link="") and closes itself.
inline void pythonTar(const fs::path& archive, const std::string& body, const std::string& format = "GNU") {
  const std::string script =
      "import io, sys, tarfile\n"
      "path = sys.argv[1]\n"
      "t = tarfile.open(path, 'w', format=tarfile." +
      format +
      "_FORMAT)\n"
      "def add(name, type=tarfile.REGTYPE, data=b'', mode=0o644, link='', devmajor=0, devminor=0):\n"
      "    i = tarfile.TarInfo(name)\n"
      "    i.type = type; i.mode = mode; i.linkname = link; i.size = len(data)\n"
      "    i.devmajor = devmajor; i.devminor = devminor; i.uid = 1234; i.gid = 5678\n"
      "    t.addfile(i, io.BytesIO(data) if data else None)\n" +
      body + "\nt.close()\n";
  run({"python3", "-c", script, archive.string()});
}

// Every path below `root` with a short description of what it is, so that
// two snapshots show any change.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat status {};
    lstat(it->path().c_str(), &status);
    std::string description = std::to_string(status.st_mode) + ":" + std::to_string(status.st_size) + ":" +
                              std::to_string(status.st_nlink);
    if (S_ISREG(status.st_mode) && status.st_size < 100)
      description += ":" + testsupport::readFile(it->path());
    items[it->path().lexically_relative(root).string()] = description;
  }
  return items;
}

inline mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Sets TMPDIR for the lifetime of the value, so that the archive layer's
// private temporary directories can be watched.
class ScopedTemporaryDirectoryVariable {
 public:
  explicit ScopedTemporaryDirectoryVariable(const fs::path& directory) {
    if (const char* value = std::getenv("TMPDIR")) saved_ = value;
    setenv("TMPDIR", directory.c_str(), 1);
  }
  ~ScopedTemporaryDirectoryVariable() {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

inline std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

}  // namespace archivetest
