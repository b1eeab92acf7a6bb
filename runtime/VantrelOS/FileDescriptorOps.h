// Directory operations relative to an open directory descriptor that never
// follow a symbolic link, so that a tree can be created, removed or walked
// inside a chosen root without a path escaping it through a link or "..".
// Descriptors passed in stay the caller's.
#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace VantrelOS {

struct FileDescriptorOps {
  enum class EntryType { regular, directory, symlink, other };

  class Error : public std::exception {
   public:
    enum class Kind { systemError, invalidRelativePath, invalidPathComponent, cannotFollowSymlink };

    static Error systemError(std::string step, int errorNumber) {
      return Error(Kind::systemError, std::move(step), errorNumber);
    }
    static Error invalidRelativePath() { return Error(Kind::invalidRelativePath, {}, 0); }
    static Error invalidPathComponent() { return Error(Kind::invalidPathComponent, {}, 0); }
    static Error cannotFollowSymlink() { return Error(Kind::cannotFollowSymlink, {}, 0); }

    Kind kind() const { return kind_; }
    // The failed step and errno of a systemError; empty and 0 otherwise.
    const std::string& step() const { return step_; }
    int errorNumber() const { return errorNumber_; }

    std::string description() const;
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const Error& a, const Error& b) {
      return a.kind_ == b.kind_ && a.step_ == b.step_ && a.errorNumber_ == b.errorNumber_;
    }

   private:
    Error(Kind kind, std::string step, int errorNumber);
    Kind kind_;
    std::string step_;
    int errorNumber_;
    std::string text_;
  };

  // Makes sure the directory `relativePath` exists below `dir` and calls
  // `completion` once with an open descriptor of it, closed afterwards. No
  // components calls `completion` with `dir` itself. A ".." component fails
  // with invalidRelativePath before anything is touched; a root is ignored.
  // Anything in the way that is not a directory (a file, a symbolic link) is
  // replaced by a new directory; existing directories are used unchanged.
  // New directories get `permissions`, 0755 when absent.
  static void mkdir(int dir, const std::filesystem::path& relativePath, std::optional<mode_t> permissions,
                    bool makeIntermediates, const std::function<void(int)>& completion);

  // Removes the entry `filename` of `dir`, with everything below it when it
  // is a directory; a missing entry is no error; "." and ".." are ignored.
  // `filename` must be one path component (invalidRelativePath otherwise).
  static void unlinkRecursive(int dir, const std::string& filename);

  // Calls `body` for every entry below `dir` at any depth, parent before its
  // children, with the path relative to `dir`. Links are reported, not entered.
  static void enumerate(int dir, const std::function<void(const std::filesystem::path&, EntryType)>& body);

  // The path the kernel reports for an open descriptor; throws the POSIX error.
  static std::filesystem::path getCanonicalPath(int fd);
};

struct FilePathOps {
  // An absolute path unchanged; a relative one joined to the current
  // directory and normalised lexically ("." removed, ".." folded).
  static std::filesystem::path absolutePath(const std::filesystem::path& path);
};

}  // namespace VantrelOS
