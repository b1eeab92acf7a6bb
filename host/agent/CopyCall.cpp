/*
 * Carries out one copy between guest and host over a vsock connection that the guest opens to the
 * port in the request. Single files travel as plain bytes and directories as a gzip-compressed pax
 * archive. copyOut() announces the form and size in a METADATA response before it connects, while
 * copyIn() sends none. runCopy() chooses the direction, turns exceptions into an error text and
 * closes the exchange with one final response.
 */
#include "CopyCall.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "FileCalls.h"
#include "GuestPath.h"
#include "HostPorts.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelArchive/ArchiveWriterConfiguration.h"
#include "VantrelOS/FileHandle.h"

namespace agent {

namespace proto = com::veduv::vantrel::sandbox::v3;
namespace fs = std::filesystem;

namespace {

constexpr auto connectLimit = std::chrono::seconds(30);

// The directory an open descriptor names, as a path: "/." reaches the
// directory itself, where the descriptor's own entry is a link to it, which
// would give the link's mode, owner and times to whatever looks at the path.
std::string directoryPath(const VantrelOS::UniqueDescriptor& directory) {
  // The path works only while the descriptor is open, so callers keep `directory` alive until the
  // tree has been read or written.
  return "/proc/self/fd/" + std::to_string(directory.get()) + "/.";
}

void copyBytes(int from, int to, const std::string& what) {
  char buffer[64 * 1024];
  for (;;) {
    const auto count = ::read(from, buffer, sizeof buffer);
    // The end of the stream is the only end mark; the count is not compared with any announced
    // size.
    if (count == 0) return;
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading " + what);
    }
    // A write may take less than it was given: with 65536 bytes read and 40000 written, the next
    // round sends the remaining 25536 from buffer + 40000.
    for (ssize_t written = 0; written < count;) {
      const auto n = ::write(to, buffer + written, static_cast<std::size_t>(count - written));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "writing " + what);
      }
      written += n;
    }
  }
}

// The bytes of the regular files below a directory, links not followed.
std::uint64_t treeSize(const fs::path& directory) {
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    // is_regular_file() follows links, so the second test is what keeps a link to a file out of
    // the sum.
    if (it->is_regular_file(error) && !it->is_symlink(error)) total += it->file_size(error);
  }
  return total;
}

void copyIn(const vsock::GuestEndpoint& endpoint, const proto::CopyRequest& request) {
  const GuestPath target(request.path());
  // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644. A
  // result of 0 counts as no mode given.
  const mode_t mode = request.mode() & 07777;
  if (request.create_parents()) target.parent().createDirectories(0755);
  auto connection = connectToHost(endpoint, request.vsock_port(), connectLimit);
  if (request.is_archive()) {
    // The archive carries the modes of the tree, its top included.
    target.createDirectories(0755);
    const auto directory = target.open(O_PATH | O_DIRECTORY);
    VantrelArchive::ArchiveReader reader(VantrelArchive::Format::pax, VantrelArchive::Filter::gzip,
                                         VantrelOS::FileHandle(connection.release(), false));
    // Members left out are only logged; the copy still ends as COMPLETE.
    const auto refused = reader.extractContents(directoryPath(directory));
    for (const auto& path : refused)
      spdlog::warn("copy into {}: left out archive member {}", request.path(), path);
    return;
  }
  const auto file = target.open(O_WRONLY | O_CREAT | O_TRUNC, mode ? mode : 0644);
  copyBytes(connection.get(), file.get(), request.path());
  // open() applies its mode only to a new file, and less the umask, so a requested mode is set
  // explicitly. It comes after the writing, which can clear set-id bits.
  if (mode && ::fchmod(file.get(), mode) != 0)
    throw std::system_error(errno, std::generic_category(), "setting the mode of " + request.path());
}

void copyOut(const vsock::GuestEndpoint& endpoint, const proto::CopyRequest& request,
             const std::function<void(const proto::CopyResponse&)>& send) {
  const GuestPath source(request.path());
  const auto status = statGuestPath(source);
  proto::CopyResponse metadata;
  metadata.set_status(proto::CopyResponse::METADATA);
  if (S_ISDIR(status.st_mode)) {
    const auto directory = source.open(O_PATH | O_DIRECTORY);
    metadata.set_is_archive(true);
    // Counts file contents before packing, so the number of bytes sent over the connection will
    // differ.
    metadata.set_total_size(treeSize(directoryPath(directory)));
    send(metadata);
    auto connection = connectToHost(endpoint, request.vsock_port(), connectLimit);
    VantrelArchive::ArchiveWriter writer(VantrelArchive::ArchiveWriterConfiguration{
        VantrelArchive::Format::pax,
        VantrelArchive::Filter::gzip,
        {},
        VantrelArchive::ArchiveWriterConfiguration::defaultLocales});
    writer.open(connection.get());
    writer.archiveDirectory(directoryPath(directory));
    writer.finishEncoding();
    return;
  }
  // Pipes, sockets and devices are turned away before any metadata is sent.
  if (!S_ISREG(status.st_mode))
    throw std::system_error(EINVAL, std::generic_category(),
                            request.path() + " is neither a file nor a directory");
  // Opened before the metadata goes out, so a file that cannot be read yields only the error
  // response.
  const auto file = source.open(O_RDONLY);
  // The size at the time of the stat; copyBytes() reads to the end, so a file that changes
  // meanwhile sends a different amount.
  metadata.set_total_size(static_cast<std::uint64_t>(status.st_size));
  send(metadata);
  auto connection = connectToHost(endpoint, request.vsock_port(), connectLimit);
  copyBytes(file.get(), connection.get(), request.path());
}

}  // namespace

void runCopy(const vsock::GuestEndpoint& endpoint, const proto::CopyRequest& request,
             const std::function<void(const proto::CopyResponse&)>& send) {
  proto::CopyResponse result;
  try {
    // Any direction other than COPY_OUT is treated as a copy into the guest.
    if (request.direction() == proto::CopyRequest::COPY_OUT)
      copyOut(endpoint, request, send);
    else
      copyIn(endpoint, request);
    result.set_status(proto::CopyResponse::COMPLETE);
  } catch (const std::exception& error) {
    spdlog::warn("copy of {}: {}", request.path(), error.what());
    result.set_error(error.what());
  }
  // Outside the try block, so an exception thrown by this send() reaches the caller instead of
  // being reported as a failed copy.
  send(result);
}

}  // namespace agent
