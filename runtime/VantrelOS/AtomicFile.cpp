/*
 * Replaces a file by writing a temporary beside it and renaming that over the target. The order is
 * create, write, flush, close, rename; a failure after the create goes through the local fail,
 * which removes the temporary and throws the step with its errno. removeLeftTemporaries recognises
 * the same name pattern to clear what a killed process left, and writePrivateFile wraps the
 * replacement with owner-only permissions and turns the failed step into a message.
 */
#include "VantrelOS/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "VantrelExtras/UUIDText.h"
#include "VantrelOS/Syscall.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOS {

namespace {

// The temporary's name: "." + the target's name + "." + a lower-case UUID.
std::string temporaryName(const std::filesystem::path& path, const std::string& uuid) {
  return "." + path.filename().string() + "." + uuid;
}

bool isTemporaryOf(const std::filesystem::path& path, const std::string& name) {
  // An empty UUID yields just the prefix, dots included. For a.txt that is ".a.txt.", 7
  // characters, so a match is 7 + 36 = 43 long.
  const std::string prefix = temporaryName(path, "");
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 36) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const std::size_t k = i - prefix.size();
    const char c = name[i];
    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                           const AtomicFileOptions& options) {
  using Step = AtomicFileError::Step;
  const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  // A fresh UUID makes a name no other writer uses; O_EXCL makes sure.
  const std::filesystem::path temporary =
      directory / temporaryName(path, VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower));
  UniqueDescriptor file(Syscall::retrying(
      [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode); }));
  // Thrown directly instead of through fail, since this call has created no file that would need
  // removing.
  if (!file.valid()) throw AtomicFileError(Step::create, errno, temporary);

  // The caller's errno arrives by value, so the close and unlink here cannot overwrite the
  // reported code.
  auto fail = [&](Step step, int code) {
    file.reset();
    ::unlink(temporary.c_str());
    throw AtomicFileError(step, code, temporary);
  };
  // The umask narrows the mode given to open, for example 0666 to 0644 under umask 022; fchmod is
  // not subject to it.
  if (options.exactMode && ::fchmod(file.get(), options.mode) != 0) fail(Step::create, errno);
  // A write may take fewer bytes than asked, so the next one starts at the count so far. Empty
  // content skips the loop and gives an empty file.
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = Syscall::retrying(
        [&] { return ::write(file.get(), bytes.data() + written, bytes.size() - written); });
    if (n < 0) fail(Step::write, errno);
    written += static_cast<std::size_t>(n);
  }
  // This has to come before the rename, or a crash could leave the target's name on content that
  // never reached the disk.
  if (::fsync(file.get()) != 0) fail(Step::flush, errno);
  // Linux frees the descriptor even when close reports EINTR.
  if (::close(file.release()) != 0 && errno != EINTR) fail(Step::close, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(Step::rename, errno);

  if (options.syncDirectory) {
    // Best effort: the new content is already in place.
    UniqueDescriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) ::fsync(parent.get());
  }
}

void removeLeftTemporaries(const std::filesystem::path& path) {
  const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    if (!isTemporaryOf(path, entry->path().filename().string())) continue;
    std::error_code ignored;
    // symlink_status does not follow links, so a symbolic link with a matching name stays.
    if (entry->symlink_status(ignored).type() == std::filesystem::file_type::regular)
      std::filesystem::remove(entry->path(), ignored);
  }
}

void writePrivateFile(const std::filesystem::path& path, std::string_view content) {
  using Step = AtomicFileError::Step;
  try {
    replaceFileAtomically(path, content, {.mode = 0600, .syncDirectory = true});
  } catch (const AtomicFileError& error) {
    const std::string temporary = error.temporary().string();
    const std::string what = error.step() == Step::create  ? "cannot create a file beside " + path.string()
                             : error.step() == Step::write ? "cannot write " + temporary
                             : error.step() == Step::flush ? "cannot flush " + temporary
                             : error.step() == Step::close ? "cannot close " + temporary
                                                           : "cannot replace " + path.string();
    throw std::system_error(error.code(), what);
  }
}

}  // namespace VantrelOS
