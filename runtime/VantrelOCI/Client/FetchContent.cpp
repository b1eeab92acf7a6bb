// The read side of the registry client: resolving tags, fetching documents
// and streaming blobs into files.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Client/ContentRules.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Syscall.h"

namespace VantrelOCI {

namespace {

// Bytes that BufferedFileWriter collects before writing; a chunk of this size or more bypasses the
// buffer.
constexpr std::size_t fileWriteBufferSize = 524288;

std::string requiredHeader(const HttpResponse& response, const std::string& name) {
  auto value = response.headers().first(name);
  if (!value) throw VantrelError(VantrelError::Code::invalidArgument, "missing required header " + name);
  return *value;
}

void requireMediaType(const Descriptor& descriptor) {
  if (descriptor.mediaType.empty())
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "missing media type for descriptor " + descriptor.digest);
}

// Collects chunks and writes them in large pieces.
class BufferedFileWriter {
 public:
  // The descriptor is borrowed and stays the caller's to close. No destructor writes the
  // remainder, so the caller must end with flush() or lose the buffered tail.
  explicit BufferedFileWriter(int fd) : fd_(fd) { buffer_.reserve(fileWriteBufferSize); }

  void write(std::span<const std::uint8_t> bytes) {
    // Flushing first keeps the file in order when a large chunk bypasses the buffer, and keeps the
    // buffer within its reserved capacity. With 500,000 bytes held, a chunk of 30,000 would make
    // 530,000, over 524,288, so the held bytes are written and the chunk starts a new buffer.
    if (buffer_.size() + bytes.size() > fileWriteBufferSize) flush();
    if (bytes.size() >= fileWriteBufferSize) {
      writeAll(fd_, bytes);
      onFile_ += static_cast<std::int64_t>(bytes.size());
      return;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  void flush() {
    writeAll(fd_, buffer_);
    // Counted only after writeAll returns, so onFile() does not include bytes whose write threw.
    onFile_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
  }
  // The bytes written to the file so far.
  std::int64_t onFile() const { return onFile_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::int64_t onFile_ = 0;
};

}  // namespace

// Splits off the sign, reads the digits as an unsigned magnitude, then fits the result into the
// signed range. Unsigned is needed because the magnitude of the smallest value,
// 9223372036854775808, does not fit a signed 64-bit number.
std::optional<std::int64_t> parseDecimalHeader(std::string_view text) {
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars stops at the first non-digit, so "12a" is caught by the end check; a second sign,
  // as in "+-5", or a magnitude beyond 64 bits is caught by the error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    // The smallest value is returned directly, since its magnitude cannot be cast to signed and
    // negated like the others.
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool isManifestMediaType(std::string_view mediaType) {
  return mediaType == MediaTypes::dockerManifest || mediaType == MediaTypes::dockerManifestList ||
         mediaType == MediaTypes::imageManifest || mediaType == MediaTypes::index;
}

URLComponents RegistryClient::contentComponents(const std::string& name, const std::string& route,
                                                const std::string& reference) const {
  URLComponents components = base_;
  // Replaces the path of base_ instead of extending it; clearing the query items likewise keeps
  // the base's query out of the request.
  components.path = "/v2/" + name + "/" + route + "/" + reference;
  components.queryItems.reset();
  return components;
}

// Turns a tag into a descriptor from the headers of a HEAD request alone, so no manifest body is
// transferred. The three headers are all required.
Descriptor RegistryClient::resolve(const std::string& name, const std::string& tag) const {
  const URLComponents components = contentComponents(name, "manifests", tag);
  // Names the manifest and index types explicitly, then a wildcard that admits other types; the
  // type actually served is taken from Content-Type.
  const std::string accept =
      std::string(MediaTypes::dockerManifest) + ", " + std::string(MediaTypes::dockerManifestList) + ", " +
      std::string(MediaTypes::imageManifest) + ", " + std::string(MediaTypes::index) + ", */*";
  return request(components, "HEAD", nullptr, Headers{{"Accept", accept}}, [&](HttpResponse& response) {
    if (response.statusCode() != 200) throwInvalidStatus(components, response);
    const std::string digest = requiredHeader(response, "Docker-Content-Digest");
    const ParsedDigest parsed = ParsedDigest::parsing(digest);
    const std::string mediaType = requiredHeader(response, "Content-Type");
    const std::string length = requiredHeader(response, "Content-Length");
    const auto size = parseDecimalHeader(length);
    // parseDecimalHeader accepts a sign, so "-5" parses and has to be refused here.
    if (!size || *size < 0)
      throw VantrelError(VantrelError::Code::invalidArgument, "invalid Content-Length " + length);
    Descriptor descriptor;
    descriptor.mediaType = mediaType;
    descriptor.digest = parsed.description();
    descriptor.size = *size;
    return descriptor;
  });
}

std::vector<std::uint8_t> RegistryClient::fetchData(const std::string& name, const Descriptor& descriptor) {
  return fetchDocument(name, descriptor);
}

std::vector<std::uint8_t> RegistryClient::fetchDocument(const std::string& name,
                                                        const Descriptor& descriptor) const {
  // The descriptor's media type alone picks the route, because manifests and blobs are served from
  // different endpoints.
  const std::string route = isManifestMediaType(descriptor.mediaType) ? "manifests" : "blobs";
  const URLComponents components = contentComponents(name, route, descriptor.digest);
  // Refused before anything is sent, since the media type also becomes the Accept header.
  requireMediaType(descriptor);
  auto bytes = requestBuffer(components, Headers{{"Accept", descriptor.mediaType}});
  // Fetched by digest, so the bytes must be exactly what the digest names.
  verifyDocument(descriptor, bytes);
  return bytes;
}

// Checks the status and the length, then leaves reading the body to closure, which pulls it from
// the response chunk by chunk.
void RegistryClient::fetchBlob(const std::string& name, const Descriptor& descriptor,
                               const BlobHandler& closure) const {
  const URLComponents components = contentComponents(name, "blobs", descriptor.digest);
  requireMediaType(descriptor);
  request(components, "GET", nullptr, Headers{{"Accept", descriptor.mediaType}}, [&](HttpResponse& response) {
    if (response.statusCode() != 200) throwInvalidStatus(components, response);
    const auto text = response.headers().first("Content-Length");
    // An absent Content-Length and one that does not parse end in the same error.
    const auto length = text ? parseDecimalHeader(*text) : std::nullopt;
    if (!length)
      throw VantrelError(VantrelError::Code::invalidArgument, "missing required header Content-Length");
    closure(*length, response);
  });
}

ContentClient::Downloaded RegistryClient::fetchBlob(const std::string& name, const Descriptor& descriptor,
                                                    const std::filesystem::path& into,
                                                    const VantrelExtras::ProgressHandler& progress) {
  // The empty handler makes the write reports do nothing.
  return fetchBlobReportingWrites(name, descriptor, into, progress, {});
}

ContentClient::Downloaded RegistryClient::fetchBlobReportingWrites(
    const std::string& name, const Descriptor& descriptor, const std::filesystem::path& into,
    const VantrelExtras::ProgressHandler& progress, const WrittenHandler& written) {
  // The download goes to a file beside the destination that replaces it
  // only once the whole body is there, so a failed or cut download never
  // replaces a good file.
  const std::filesystem::path partial = into.parent_path() / ("." + into.filename().string() + "." +
                                                              VantrelExtras::randomUUIDText() + ".partial");
  // O_EXCL refuses to open an existing file, so two downloads cannot share a partial file. Opening
  // happens before the try block, so a failed open does not reach the clean-up there.
  VantrelOS::UniqueDescriptor fd(VantrelOS::Syscall::retrying(
      [&] { return ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }));
  if (!fd.valid()) VantrelOS::throwPOSIXError();

  const auto mismatch = [&] {
    return VantrelError(VantrelError::Code::invalidArgument,
                        "content of " + descriptor.digest + " does not match its descriptor");
  };
  SHA256 hash;
  std::int64_t count = 0;
  try {
    BufferedFileWriter writer(fd.get());
    std::int64_t reported = 0;
    const auto reportWritten = [&] {
      // Small chunks stay in the writer's buffer and leave onFile() unchanged, so the handler
      // hears only of bytes that a reader of the partial file can find there.
      if (!written || writer.onFile() == reported) return;
      reported = writer.onFile();
      written(partial, reported);
    };
    fetchBlob(name, descriptor, [&](std::int64_t length, HttpResponse& body) {
      // Nothing beyond the descriptor's size is read, let alone stored.
      if (length > descriptor.size) throw mismatch();
      while (auto chunk = body.readChunk()) {
        const auto k = static_cast<std::int64_t>(chunk->size());
        // The declared length is not relied on; each chunk is checked before it is written. With a
        // size of 100 and 90 bytes counted, a chunk of 20 exceeds the remaining 10 and throws.
        // Subtracting avoids the overflow that adding k to count could cause.
        if (k > descriptor.size - count) throw mismatch();
        count += k;
        writer.write(*chunk);
        reportWritten();
        // Progress counts bytes received, so it can run ahead of what the written handler has been
        // told.
        if (progress) progress({VantrelExtras::ProgressEvent::addSize(k)});
        hash.update(*chunk);
      }
    });
    // The tail below one buffer is still in memory here. It must reach the file before the last
    // report, the close and the rename.
    writer.flush();
    reportWritten();
    closeReportingErrors(fd);
    // The file is named by the digest's content: only that content replaces it.
    const SHA256Value digest = hash.finalize();
    // The loop only catches a body that is too long; a short one is caught here by its count, and
    // altered bytes by the digest.
    if (count != descriptor.size || ParsedDigest(digest).description() != descriptor.digest) throw mismatch();
    // Both paths lie in the same directory, so the rename replaces an existing file in one step
    // and a reader opening the destination finds either the old content or the complete new one.
    if (::rename(partial.c_str(), into.c_str()) != 0) VantrelOS::throwPOSIXError();
    return {count, digest};
  } catch (...) {
    // Any exception thrown since the open arrives here, including a cancellation raised while a
    // chunk is awaited. The partial file is removed and the exception goes on unchanged.
    fd.reset();
    ::unlink(partial.c_str());
    throw;
  }
}

}  // namespace VantrelOCI
