/*
 * Installs kernel files for each platform and answers which one is the default. A local file, an
 * archive member and a downloaded archive all end in the same placing step, which under the mutex
 * copies into a hidden file, hashes it, renames it and only then updates the record in the store.
 * Lookups read that record and check that its file is there, falling back to the host's running
 * kernel where allowed. The routes at the end turn messages into these calls.
 */
#include "apiserver/KernelService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "JSONCoding/FileURL.h"
#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/SHA256.h"
#include "VantrelOS/AtomicFile.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace apiserver {

namespace fs = std::filesystem;
using ContainerAPIClient::XPCKeys;
using ContainerAPIClient::XPCRoute;
using ContainerXPC::XPCMessage;
using Vantrel::SystemPlatform;

namespace {

// The hidden files of installs in progress; whatever is left of them at
// start is removed.
constexpr std::string_view incomingPrefix = ".incoming-";
// 1 MiB, the buffer size for both copying and hashing, so a kernel is not held in memory whole.
constexpr std::size_t chunkSize = 1 << 20;

// Returns the path only once the directory exists, because the constructor opens the store over it
// in its initializer list.
fs::path preparedRoot(const fs::path& appRoot) {
  const fs::path root = appRoot / "kernels";
  fs::create_directories(root);
  return root;
}

VantrelError invalidArgument(const std::string& message) {
  return VantrelError(VantrelError::Code::invalidArgument, message);
}

// One write may take fewer bytes than asked, so the loop moves on by what was written and repeats
// a call that a signal interrupted.
void writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) VantrelOS::throwPOSIXError();
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies everything `read` gives (0 at the end, below 0 on failure) into
// the descriptor, refusing more than the largest kernel.
void copyBounded(int fd, const std::function<ssize_t(std::uint8_t*, std::size_t)>& read,
                 const std::string& what) {
  std::vector<std::uint8_t> buffer(chunkSize);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(buffer.data(), buffer.size());
    if (n == 0) return;
    if (n < 0) throw VantrelError(VantrelError::Code::internalError, "failed to read " + what);
    total += static_cast<std::uint64_t>(n);
    // Tested before the chunk is written, so the copy on disk does not pass the limit. A kernel of
    // exactly 536870912 bytes (512 MiB) is accepted and one byte more is refused.
    if (total > KernelService::maxKernelSize)
      throw invalidArgument(what + " is larger than " + std::to_string(KernelService::maxKernelSize >> 20) +
                            " MiB");
    writeAll(fd, buffer.data(), static_cast<std::size_t>(n));
  }
}

// The result has the same textual form as a parsed digest's description, which lets callers
// compare the two as plain strings.
std::string fileDigest(const fs::path& path) {
  VantrelOS::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) VantrelOS::throwPOSIXError();
  VantrelOCI::SHA256 hasher;
  std::vector<std::uint8_t> buffer(chunkSize);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) VantrelOS::throwPOSIXError();
    if (n == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return VantrelOCI::ParsedDigest(hasher.finalize()).description();
}

// Flushing the directory makes a rename in it last through a crash. A failure is ignored, since
// the file is already in place by then.
void syncDirectory(const fs::path& directory) {
  VantrelOS::UniqueDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// A member path as archives write it, without "./" or "/" around it.
std::string normalizedMember(std::string path) {
  while (path.starts_with("./") || path.starts_with("/")) path.erase(0, path.starts_with("/") ? 1 : 2);
  while (path.ends_with("/")) path.pop_back();
  // "./boot/vmlinux" and "/boot/vmlinux/" both come out as "boot/vmlinux", while "./" comes out
  // empty and is refused later as a kernel name.
  return path;
}

// The name becomes one path component in the platform's directory, so a slash or a dot name would
// lead out of it. The reserved names would clash with the store's files or be swept away as
// leftovers at the next start.
void checkKernelName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name == "entity.json" || name.starts_with(incomingPrefix))
    throw invalidArgument("invalid kernel file name " + name);
}

bool isRemote(const std::string& location) {
  std::string scheme;
  for (char c : location) {
    if (c == ':') break;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return location.size() > scheme.size() && (scheme == "http" || scheme == "https") &&
         location.compare(scheme.size(), 3, "://") == 0;
}

// A file URL or an absolute path.
fs::path localPath(const std::string& location, const std::string& what) {
  if (location.starts_with("file:")) {
    if (auto path = JSONCoding::pathFromFileURL(location)) return *path;
    throw invalidArgument("invalid " + what + " " + location);
  }
  const fs::path path(location);
  // A relative path would be resolved against this server's working directory, not the client's.
  if (!path.is_absolute()) throw invalidArgument(what + " must be an absolute path: " + location);
  return path;
}

}  // namespace

KernelService::KernelService(const fs::path& appRoot, ContainerLog::Logger log, Downloader downloader,
                             bool answerHostKernel)
    : root_(preparedRoot(appRoot)),
      hostKernelRoot_(appRoot / "host-kernel"),
      log_(std::move(log)),
      downloader_(std::move(downloader)),
      answerHostKernel_(answerHostKernel),
      defaults_(root_, "kernel", log_) {
  std::error_code error;
  // No install through this object can be running yet, so hidden files found here are leftovers. A
  // plain file among the platform directories sets the error code and gives an empty inner loop.
  for (const auto& platform : fs::directory_iterator(root_, error)) {
    std::error_code entryError;
    for (const auto& entry : fs::directory_iterator(platform.path(), entryError))
      if (entry.path().filename().string().starts_with(incomingPrefix))
        fs::remove_all(entry.path(), entryError);
  }
}

// Serves both as the directory name and as the record's key in the store, so the two must stay the
// same for the record to lie beside its kernel files.
std::string KernelService::platformID(const SystemPlatform& platform) {
  return std::string(Vantrel::rawValue(platform.os())) + "-" +
         std::string(Vantrel::rawValue(platform.architecture()));
}

fs::path KernelService::platformDirectory(const SystemPlatform& platform) const {
  return root_ / platformID(platform);
}

void KernelService::install(const fs::path& file, const SystemPlatform& platform, bool force) {
  // The checks and the copy use this one descriptor, so the file examined is the file installed
  // even if the path is replaced meanwhile.
  VantrelOS::UniqueDescriptor source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!source.valid() || ::fstat(source.get(), &status) != 0)
    throw VantrelError(VantrelError::Code::notFound,
                       "kernel file " + file.string() + " cannot be read: " + std::strerror(errno));
  if (!S_ISREG(status.st_mode))
    throw invalidArgument("kernel file " + file.string() + " is not a regular file");
  place(file.filename().string(), platform, force, [&](int fd) {
    copyBounded(
        fd,
        [&](std::uint8_t* buffer, std::size_t size) {
          ssize_t n;
          // Interrupted reads are repeated here because the copy loop takes any negative result as
          // a failure.
          do n = ::read(source.get(), buffer, size);
          while (n < 0 && errno == EINTR);
          return n;
        },
        "kernel file " + file.string());
  });
}

void KernelService::installFromArchive(const fs::path& archive, const std::string& member,
                                       const std::optional<std::string>& digest,
                                       const SystemPlatform& platform, bool force) {
  if (!fs::is_regular_file(archive))
    throw VantrelError(VantrelError::Code::notFound, "kernel archive " + archive.string() + " not found");
  // The whole archive is hashed before it is opened for unpacking, so a mismatch leaves the
  // installed kernels untouched.
  if (digest) {
    const auto expected = VantrelOCI::ParsedDigest::parsing(*digest).description();
    const auto actual = fileDigest(archive);
    if (actual != expected)
      throw invalidArgument("kernel archive " + archive.string() + " has digest " + actual + ", expected " +
                            expected);
  }
  const std::string wanted = normalizedMember(member);
  // Only the last component names the installed file: "boot/vmlinux" is installed as "vmlinux".
  const std::string name = fs::path(wanted).filename().string();
  checkKernelName(name);
  VantrelArchive::ArchiveReader reader(archive);
  auto members = reader.makeStreamingIterator();
  // The archive is read in a single pass, so a member's data is copied while the iterator stands
  // on it. The first member with the wanted path is taken and the rest are not looked at.
  while (auto next = members.next()) {
    auto& [entry, data] = *next;
    if (normalizedMember(entry.path().value_or("")) != wanted) continue;
    // A hard link entry names another member instead of holding the bytes, so it is tested apart
    // from the file type.
    if (entry.fileType() != VantrelArchive::FileResourceType::regular || entry.hardlink())
      throw invalidArgument("kernel file " + member + " in the archive is not a regular file");
    place(name, platform, force, [&](int fd) {
      copyBounded(
          fd, [&](std::uint8_t* buffer, std::size_t size) { return data.read(buffer, size); },
          "kernel file " + member + " of the archive");
    });
    return;
  }
  throw VantrelError(VantrelError::Code::notFound, "kernel file " + member + " not found in the archive");
}

void KernelService::place(const std::string& name, const SystemPlatform& platform, bool force,
                          const std::function<void(int fd)>& copy) {
  checkKernelName(name);
  // Held from the copy to the record, so two installs cannot mix one's file with the other's
  // digest. The mutex is not recursive: the copy callback must not start another install.
  std::lock_guard lock(mutex_);
  const fs::path directory = platformDirectory(platform);
  fs::create_directories(directory);
  const fs::path target = directory / name;
  // Being in the target's own directory keeps it on the same file system, which the rename needs
  // to replace the target in one step.
  const fs::path incoming = directory / (std::string(incomingPrefix) + VantrelExtras::randomUUIDText());
  std::string digest;
  try {
    VantrelOS::UniqueDescriptor fd(::open(incoming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) VantrelOS::throwPOSIXError();
    copy(fd.get());
    // Without this flush before the rename, a crash could leave the final name on incomplete data.
    if (::fsync(fd.get()) != 0) VantrelOS::throwPOSIXError();
    // Hashed from the stored copy rather than the source, so the recorded digest describes the
    // bytes that were written.
    digest = fileDigest(incoming);
    if (fs::exists(target)) {
      // Equal content drops the new copy and keeps the file, with or without force, and the kernel
      // still becomes the default below. Different content without force throws, and the handler
      // removes the copy; with force the rename replaces the old file.
      if (fileDigest(target) == digest) {
        fs::remove(incoming);
      } else if (!force) {
        throw VantrelError(
            VantrelError::Code::exists,
            "kernel " + name + " already exists for " + platformID(platform) + "; use --force to replace it");
      }
    }
    // The copy is gone when the target already had the same content.
    if (fs::exists(incoming)) fs::rename(incoming, target);
    syncDirectory(directory);
  } catch (...) {
    // Removal reports into an error code so that the first exception is the one the caller sees.
    std::error_code ignored;
    fs::remove(incoming, ignored);
    throw;
  }
  Vantrel::Kernel kernel(target, platform,
                         Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {}));
  // Replaces the platform's earlier record, so installing a second kernel switches the default
  // while the first, under another name, stays on disk.
  defaults_.upsert(DefaultKernel{platformID(platform), std::move(kernel), digest});
  log_.info("installed default kernel",
            ContainerLog::Metadata{
                {"platform", platformID(platform)}, {"path", target.string()}, {"digest", digest}});
}

Vantrel::Kernel KernelService::runningKernel() {
  struct utsname host {};
  if (::uname(&host) != 0) VantrelOS::throwPOSIXError();
  const std::string release = host.release;
  // The release is used as a file name below, so it must meet the same rules as an installed
  // kernel's name.
  checkKernelName(release);
  // The file only names the kernel, for the sandbox to check and record.
  const fs::path file = hostKernelRoot_ / release;
  const std::string text = "the host's running Linux kernel, release " + release + "\n";
  std::error_code error;
  // A missing file reports the largest possible size and so differs as well. The size is enough to
  // spot an incomplete file, because the text varies only with the release, which is also the
  // file's name. Repeated lookups then write nothing.
  if (fs::file_size(file, error) != text.size()) {
    fs::create_directories(hostKernelRoot_);
    VantrelOS::replaceFileAtomically(file, text);
  }
  return Vantrel::Kernel(file, SystemPlatform::current(),
                         Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {}));
}

Vantrel::Kernel KernelService::defaultKernel(const SystemPlatform& platform) {
  const auto record = defaults_.retrieve(platformID(platform));
  // An installed default wins over the running kernel, which stands in only for the platform this
  // host is.
  if (!record && answerHostKernel_ && platform == SystemPlatform::current()) return runningKernel();
  if (!record)
    throw VantrelError(VantrelError::Code::notFound, "no default kernel for " + platformID(platform));
  std::error_code error;
  // The record and the file are separate, so the file may have been removed since. A failure to
  // examine it is reported as missing too.
  if (!fs::is_regular_file(record->kernel.path, error))
    throw VantrelError(VantrelError::Code::internalError,
                       "default kernel file " + record->kernel.path.string() + " is missing");
  return record->kernel;
}

void KernelService::installKernelRequest(const XPCMessage& request) {
  const auto platformData = request.dataNoCopy(XPCKeys::systemPlatform);
  if (!platformData) throw invalidArgument("missing " + std::string(XPCKeys::systemPlatform));
  const auto platform = ContainerAPIClient::decodeJSON<SystemPlatform>(*platformData);
  const auto filePath = request.string(XPCKeys::kernelFilePath);
  if (!filePath) throw invalidArgument("missing " + std::string(XPCKeys::kernelFilePath));
  const bool force = request.boolean(XPCKeys::kernelForce);
  const auto digest = request.string(XPCKeys::kernelDigest);

  // The file path has two meanings: without an archive it is the kernel on this host, and with one
  // it is the member to take out of it.
  const auto tar = request.string(XPCKeys::kernelTarURL);
  if (!tar) {
    install(localPath(*filePath, "kernel file"), platform, force);
    return;
  }
  if (!isRemote(*tar)) {
    installFromArchive(localPath(*tar, "kernel archive"), *filePath, digest, platform, force);
    return;
  }
  // For a local archive the digest is optional, but a fetched one is installed only if it matches
  // what the client named.
  if (!digest || digest->empty())
    throw invalidArgument("a digest is required to install a kernel from a remote archive");
  // Checked before anything is fetched.
  VantrelOCI::ParsedDigest::parsing(*digest);
  if (!downloader_)
    throw VantrelError(VantrelError::Code::unsupported,
                       "installing a kernel from a remote archive is not supported yet");
  const fs::path directory = platformDirectory(platform);
  fs::create_directories(directory);
  // The hidden prefix lets the next start remove a download that a crash cut short. The placing
  // step picks its own random name, so the archive and the kernel copy can lie side by side.
  const fs::path download = directory / (std::string(incomingPrefix) + VantrelExtras::randomUUIDText());
  try {
    // Runs without the mutex, so a slow download does not hold up other installs.
    downloader_(*tar, download, request);
    installFromArchive(download, *filePath, digest, platform, force);
  } catch (...) {
    std::error_code ignored;
    fs::remove(download, ignored);
    throw;
  }
  // The kernel has been copied out by now, so the archive is no longer needed.
  fs::remove(download);
}

std::map<std::string, ContainerXPC::XPCServer::RouteHandler> KernelService::routes() {
  using ContainerXPC::XPCServer;
  // The handlers hold a pointer to this service, so it must outlive whatever server they are given
  // to.
  return {
      {std::string(XPCRoute::installKernel), XPCServer::route([this](const XPCMessage& request) {
         // The reply is made only after the file and its record are in place.
         installKernelRequest(request);
         return request.reply();
       })},
      {std::string(XPCRoute::getDefaultKernel), XPCServer::route([this](const XPCMessage& request) {
         const auto platformData = request.dataNoCopy(XPCKeys::systemPlatform);
         if (!platformData) throw invalidArgument("missing " + std::string(XPCKeys::systemPlatform));
         auto reply = request.reply();
         ContainerAPIClient::setJSON(
             reply, XPCKeys::kernel,
             defaultKernel(ContainerAPIClient::decodeJSON<SystemPlatform>(*platformData)));
         return reply;
       })},
  };
}

}  // namespace apiserver

using apiserver::DefaultKernel;

// These keys are the stored form of the record, so they must match those read in decode; renaming
// one would cut off records already on disk.
void JSONCoding::Coding<DefaultKernel>::encode(Encoder& e, const DefaultKernel& value) {
  e.encode("id", value.id);
  e.encode("kernel", value.kernel);
  e.encode("digest", value.digest);
}

DefaultKernel JSONCoding::Coding<DefaultKernel>::decode(const Decoder& d) {
  d.requireObject();
  return DefaultKernel{d.decode<std::string>("id"), d.decode<Vantrel::Kernel>("kernel"),
                       d.decode<std::string>("digest")};
}
