// Replacing a file so that readers and crashes see either the old content or
// the whole new content: the bytes go to a uniquely named temporary file
// beside the target, are flushed to disk, and the temporary file is renamed
// over the target. On any failure the temporary file is removed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace VantrelOS {

// The POSIX error of a failed replacement, with the step that failed and the
// temporary file's path, so that callers can word their own messages.
class AtomicFileError : public std::system_error {
 public:
  enum class Step { create, write, flush, close, rename };

  AtomicFileError(Step step, int code, std::filesystem::path temporary)
      : std::system_error(code, std::generic_category()), step_(step), temporary_(std::move(temporary)) {}

  Step step() const noexcept { return step_; }
  // The temporary file beside the target (already removed).
  const std::filesystem::path& temporary() const noexcept { return temporary_; }

 private:
  Step step_;
  std::filesystem::path temporary_;
};

struct AtomicFileOptions {
  // Permissions of the new file; the process umask is applied unless
  // exactMode is set.
  mode_t mode = 0644;
  bool exactMode = false;
  // Also flush the directory, so that the rename itself survives a crash.
  bool syncDirectory = false;
};

// Writes `bytes` to a temporary file named "." + the target's name + "." +
// a random UUID in the target's directory, flushes it and renames it over
// `path`. Throws AtomicFileError.
void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                           const AtomicFileOptions& options = {});

// Removes the temporaries that replacements of `path` left behind when their
// process was killed before the rename (regular files only, nothing else).
// For a caller that knows no replacement of the file is under way.
void removeLeftTemporaries(const std::filesystem::path& path);

// Replaces the file as above with one readable by the owner only (mode 0600,
// the directory flushed too). Throws std::system_error whose text names the
// step and file that failed.
void writePrivateFile(const std::filesystem::path& path, std::string_view content);

}  // namespace VantrelOS
