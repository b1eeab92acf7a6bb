/*
 * Streams an HTTP GET into a file while counting bytes and reporting progress. Chunks of whatever
 * size the response yields are gathered into one buffer, written out each time it fills, and the
 * remainder is flushed after the loop. The checks run in order: status, announced size, the
 * running total against the cap, and last the total against the announced length. Failures are
 * thrown, and a partly written destination is left for the caller to remove.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Services/ContainerAPIService/Client/FileDownloader.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "VantrelExtras/ProxyUtils.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace {

constexpr std::size_t writeBuffer = 131072;
// 2097152 is 16 full write buffers of 131072, so a report is due after every sixteenth flush.
constexpr std::uint64_t reportStep = 2097152;
constexpr double mebibyte = 1048576.0;
// Far above any platform release; a server that sends more is refused.
constexpr std::uint64_t largestDownload = std::uint64_t(4) << 30;

void writeAll(int descriptor, const std::vector<std::uint8_t>& bytes, const std::filesystem::path& path) {
  // write may take fewer bytes than offered, so the loop resumes from the count so far; an
  // interrupted call is simply repeated.
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace

void PlatformInstaller::downloadWithProgress(const std::string& url, const std::filesystem::path& destination,
                                             const DownloadReport& report) {
  VantrelOCI::HttpClient client(ContainerAPIClient::FileDownloader::clientConfiguration(
      url, VantrelExtras::ProxyUtils::processEnvironment()));
  VantrelOCI::HttpRequest request;
  request.url = url;
  auto response = client.execute(std::move(request));
  // Checked before the file is opened, so a refused request neither creates nor truncates the
  // destination.
  if (response.statusCode() != 200)
    throw CLIError("platform install", "download failed: HTTP " + std::to_string(response.statusCode()));

  const auto announced = response.contentLength();
  // An announced length of 0 counts as unknown here, which keeps reportNow from dividing by zero;
  // the closing length check still uses the announced value.
  const std::optional<std::uint64_t> expected =
      announced && *announced >= 1 ? announced : std::optional<std::uint64_t>();
  if (expected && *expected > largestDownload)
    throw CLIError("platform install", "download failed: the archive is larger than 4 GiB");

  VantrelOS::UniqueDescriptor file(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0)
    throw std::system_error(errno, std::generic_category(), "cannot create " + destination.string());

  std::vector<std::uint8_t> buffer;
  buffer.reserve(writeBuffer);
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  const auto reportNow = [&] {
    if (!report) return;
    if (expected)
      report(double(received) / double(*expected), double(received) / mebibyte, double(*expected) / mebibyte);
    else
      report(std::nullopt, double(received) / mebibyte, std::nullopt);
  };
  while (auto piece = response.readChunk()) {
    std::size_t offset = 0;
    while (offset < piece->size()) {
      // Takes no more than the buffer has room for: with 131000 bytes buffered and a 500-byte
      // piece, 72 complete the buffer and 428 start the next.
      const std::size_t take = std::min(writeBuffer - buffer.size(), piece->size() - offset);
      buffer.insert(buffer.end(), piece->begin() + offset, piece->begin() + offset + take);
      offset += take;
      if (buffer.size() < writeBuffer) continue;
      writeAll(file.get(), buffer, destination);
      received += buffer.size();
      buffer.clear();
      if (received > largestDownload)
        throw CLIError("platform install", "download failed: the archive is larger than 4 GiB");
      if (received - reported >= reportStep) {
        reportNow();
        reported = received;
      }
    }
  }
  if (!buffer.empty()) {
    writeAll(file.get(), buffer, destination);
    received += buffer.size();
  }
  // A connection that closed early is no archive, whatever the digest says.
  if (announced && received != *announced)
    throw CLIError("platform install", "download failed: received " + std::to_string(received) + " of " +
                                           std::to_string(*announced) + " bytes");
  if (report) report(1.0, double(received) / mebibyte, double(expected.value_or(received)) / mebibyte);
}
