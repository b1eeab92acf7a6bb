// A small build context on disk for the context tests:
//   .git/config  a/b  a/x/b  a/x/y/b  src/main.go  src/lib/util.go
//   top.go  file.txt (mode 0644)  linkin -> src  linkout -> ../outside
// with ../outside/secret.txt beside the context.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "TestSupport.h"

namespace buildtest {

class ContextTree {
 public:
  ContextTree() {
    namespace fs = std::filesystem;
    for (const char* directory : {"ctx/.git", "ctx/a/x/y", "ctx/src/lib", "outside"})
      fs::create_directories(root_ / directory);
    for (const char* file : {"ctx/.git/config", "ctx/a/b", "ctx/a/x/b", "ctx/a/x/y/b", "ctx/src/main.go",
                             "ctx/src/lib/util.go", "ctx/top.go", "outside/secret.txt"})
      write(file, std::string("content of ") + file);
    write("ctx/file.txt", "0123456789");
    ::chmod((root_ / "ctx/file.txt").c_str(), 0644);
    fs::create_symlink("src", root_ / "ctx/linkin");
    fs::create_symlink("../outside", root_ / "ctx/linkout");
  }

  std::filesystem::path context() const { return root_ / "ctx"; }
  std::filesystem::path root() const { return root_.path(); }

  void write(const std::string& relative, const std::string& text) const {
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  // Result paths relative to the context, directories ending with "/".
  std::set<std::string> relative(const std::set<std::string>& results) const {
    const std::string prefix = std::filesystem::canonical(context()).string() + "/";
    std::set<std::string> out;
    for (const auto& result : results)
      out.insert(result.rfind(prefix, 0) == 0 ? result.substr(prefix.size()) : "!" + result);
    return out;
  }

 private:
  testsupport::TemporaryDirectory root_;
};

}  // namespace buildtest
