/*
 * Installs a pinned release archive into the user's data directory, or removes it. install stages
 * everything in a randomly named directory beside the managed root, so download, digest check and
 * extraction do not touch the live tree; putInPlace then swaps the two. The steps depend on that
 * order: nothing is unpacked before its digest matches, and nothing is moved before the server
 * binary is found in the payload. Installing and removing both clear ContainerBinary's version
 * cache.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "Tarnwick/Backend/ApplicationPaths.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "Tarnwick/Backend/PlatformSettings.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/SHA256.h"
#include "VantrelOS/OwnedDirectory.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* pinnedText = "1.3.1";

[[noreturn]] void fail(const std::string& message) {
  throw CLIError("platform install", message);
}

// Gives two lower-case digits per byte, high half first, so 0xAF becomes "af"; install compares
// this text exactly, so the pinned digest must be lower case too.
std::string hex(const VantrelOCI::SHA256Value& value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : value) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::string fileSHA256(const fs::path& path) {
  VantrelOS::UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  VantrelOCI::SHA256 hasher;
  // Reading in 65536-byte pieces keeps memory use independent of the archive's size.
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (count == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
  }
  return hex(hasher.finalize());
}

bool isExecutableFile(const fs::path& path) {
  // The error_code overload turns a missing or unreadable path into false rather than an
  // exception.
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Puts the complete new tree at `target` in one step: swapped with the old
// one (which then sits at `staged`) or moved to where there was none.
void putInPlace(const fs::path& staged, const fs::path& target) {
  // RENAME_EXCHANGE needs both paths to exist, so ENOENT is read as a first install and leads to
  // the plain move below. Both calls need the paths on one filesystem.
  if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
    return;
  if (errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "cannot replace " + target.string());
  // RENAME_NOREPLACE fails if something has appeared at the target since the first attempt,
  // instead of overwriting it.
  if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot move the install to " + target.string());
}

std::string megabytes(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

const PlatformVersion& PlatformInstaller::pinned() {
  // parse must yield a value for pinnedText, since the optional is dereferenced directly; any new
  // text needs at least a major and a minor number.
  static const PlatformVersion version = *PlatformVersion::parse(pinnedText);
  return version;
}

std::string PlatformInstaller::managedRoot() {
  return (ApplicationPaths::dataHome() / "dev.orvend.narvo" / "platform" / pinnedText).string();
}

std::string PlatformInstaller::archiveName() {
  return std::string("container-") + pinnedText + "-" +
         std::string(ContainerAPIClient::Arch::hostArchitecture().rawValue()) + ".tar.gz";
}

PlatformInstaller::Release PlatformInstaller::Release::pinnedRelease() {
  std::string prefix = PlatformSettings::downloadPrefix;
  // A variable set to the empty string counts as unset. The override changes only the location;
  // the digest still comes from the build.
  if (const char* configured = std::getenv("NARVO_PLATFORM_DOWNLOAD_URL"); configured && *configured)
    prefix = configured;
  if (!prefix.ends_with("/")) prefix += "/";
  return {prefix + pinnedText + "/" + archiveName(), PlatformSettings::archiveSHA256};
}

void PlatformInstaller::install(const Progress& progress) {
  install(progress, Release::pinnedRelease());
}

void PlatformInstaller::install(const Progress& progress, const Release& release) {
  // A SHA-256 in hexadecimal is 64 characters, so a build without a digest stops here, before any
  // directory is made or byte fetched.
  if (release.sha256.size() != 64)
    fail("no SHA-256 is pinned for the platform release archive; this build cannot install it");
  const fs::path root = managedRoot();
  fs::create_directories(root.parent_path());
  // Beside the managed root, so the finished tree moves in with one rename;
  // removed with whatever it holds (the old install included) at the end.
  VantrelOS::OwnedDirectory work(root.parent_path(), ".install-" + VantrelExtras::randomUUIDText());
  const auto archive = work.path() / "container.tar.gz";
  const auto expanded = work.path() / "expanded";

  const std::string downloading = std::string("Downloading container ") + pinnedText + "\u2026";
  progress(downloading, 0.0);
  downloadWithProgress(
      release.url, archive,
      [&](std::optional<double> fraction, double received, std::optional<double> total) {
        if (total)
          progress(downloading + " " + megabytes(received) + " of " + megabytes(*total) + " MB", fraction);
        else
          progress(downloading + " " + megabytes(received) + " MB", std::nullopt);
      });

  progress("Verifying SHA-256 digest\u2026", std::nullopt);
  const auto actual = fileSHA256(archive);
  if (actual != release.sha256)
    fail("the downloaded archive has SHA-256 " + actual + ", expected " + release.sha256);

  progress("Extracting installer payload\u2026", std::nullopt);
  fs::create_directory(expanded);
  // One refused entry is enough to abandon the install, and the message names the first of them.
  const auto refused = VantrelArchive::ArchiveReader(archive).extractContents(expanded);
  if (!refused.empty())
    fail("the platform archive holds entries that cannot be installed: " + refused.front());
  if (!isExecutableFile(expanded / "bin" / "container-apiserver"))
    fail("payload is missing bin/container-apiserver");

  progress("Installing to Application Support\u2026", std::nullopt);
  putInPlace(expanded, root);
  if (!isExecutableFile(root / "bin" / "container-apiserver"))
    fail("installation completed but bin/container-apiserver is not executable");

  ::setenv("CONTAINER_INSTALL_ROOT", root.c_str(), 1);
  ContainerBinary::clearVersionCache();
  progress("Installed to " + root.string(), std::nullopt);
}

void PlatformInstaller::removeManaged() {
  const fs::path root = managedRoot();
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link at the root is reported as no install
  // and left untouched.
  if (!fs::is_directory(fs::symlink_status(root, error)))
    throw std::system_error(ENOENT, std::generic_category(), "no managed install at " + root.string());
  fs::remove_all(root);
  // Reached only when remove_all has not thrown, so a failed removal keeps the cached version.
  ContainerBinary::clearVersionCache();
}
