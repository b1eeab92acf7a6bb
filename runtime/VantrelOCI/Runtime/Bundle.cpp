/*
 * Creates, reads and deletes a container bundle directory. A Bundle holds only its path, so
 * loadConfig() reads and decodes the file again on each call, and changes on disk show up in the
 * next one. File errors met while reading or writing are rethrown with the path attached.
 */
#include "VantrelOCI/Runtime/Bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "VantrelError/VantrelError.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "VantrelOS/WholeFile.h"

namespace VantrelOCI {

namespace {

[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  VantrelOS::UniqueDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) throwFileError("cannot write", path, errno);
  // One write may take fewer bytes than asked: if 4 of 10 are written, the loop goes on with the
  // remaining 6. An interrupted call is simply repeated.
  while (!bytes.empty()) {
    ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwFileError("cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string readFile(const std::filesystem::path& path) {
  try {
    return VantrelOS::readWholeFile(path);
  } catch (const std::system_error& error) {
    throwFileError("cannot read", path, error.code().value());
  }
}

}  // namespace

Bundle Bundle::create(const std::filesystem::path& path, const Spec& spec) {
  // The folders come first, so a bundle whose configuration cannot be
  // written is left with its folders, as with the byte form.
  std::filesystem::create_directories(path / "rootfs");
  writeFile(path / "config.json", JSONCoding::encode(spec));
  return Bundle(path);
}

Bundle Bundle::create(const std::filesystem::path& path, std::string_view specBytes) {
  std::filesystem::create_directories(path / "rootfs");
  writeFile(path / "config.json", specBytes);
  return Bundle(path);
}

Bundle Bundle::load(const std::filesystem::path& path) {
  std::error_code error;
  // This overload also returns false when the path cannot be examined, so that case is reported as
  // a missing bundle too. The contents are not checked; a missing "config.json" surfaces in
  // loadConfig().
  if (!std::filesystem::exists(path, error))
    throw VantrelError(VantrelError::Code::invalidArgument, "no bundle at " + path.string());
  return Bundle(path);
}

Spec Bundle::loadConfig() const {
  return JSONCoding::decode<Spec>(readFile(configPath()));
}

// The link itself is examined, so a dangling symbolic link counts as present and is removed
// without touching its target.
void Bundle::remove() const {
  // remove_all reports nothing for a missing path; a bundle that is already
  // gone is a failure of the caller's bookkeeping and is reported.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path_)))
    throwFileError("cannot remove", path_, ENOENT);
  std::filesystem::remove_all(path_);
}

std::optional<std::int64_t> FileManager::fileSize(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  // For a symbolic link this is the length of its target path; for a directory it is not the total
  // of its contents.
  return static_cast<std::int64_t>(status.st_size);
}

}  // namespace VantrelOCI
