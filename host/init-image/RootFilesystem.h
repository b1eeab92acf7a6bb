// The root filesystem of the init image, as a sorted list of members: each
// program with the loader and libraries it links (as ldd names them), whole
// directory trees, and empty directories the agent mounts over. Parents are
// added as directories, so the layer unpacks alone.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace initimage {

struct Member {
  enum class Kind { directory, file };
  Kind kind = Kind::directory;
  // The host file whose bytes and execute bits the member takes.
  std::filesystem::path source{};
};

class RootFilesystem {
 public:
  // The program at `as` (an absolute path in the image) and every file ldd
  // says it loads, each at its own path. std::runtime_error when ldd fails.
  void addProgram(const std::filesystem::path& program, const std::filesystem::path& as);
  // The file, or the directory with everything below it, at `as`.
  void addTree(const std::filesystem::path& source, const std::filesystem::path& as);
  void addDirectory(const std::filesystem::path& as);

  // Keyed by the path in the image without its leading "/", so the map's
  // order is the archive's.
  const std::map<std::string, Member>& members() const { return members_; }

 private:
  void addFile(const std::filesystem::path& source, const std::filesystem::path& as);
  void addParents(const std::filesystem::path& as);

  std::map<std::string, Member> members_;
};

}  // namespace initimage
