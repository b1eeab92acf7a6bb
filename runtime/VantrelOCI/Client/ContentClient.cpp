/*
 * Makes the generators that a push reads its content from, and checks fetched documents against
 * their descriptors. Each call of a generator starts a pass with its own state: a done flag over
 * shared bytes, or a newly opened file. Once a pass has returned none, it goes on returning none.
 */
#include "VantrelOCI/Client/ContentClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Syscall.h"

namespace VantrelOCI {

ContentClient::StreamGenerator streamOfBytes(std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return [shared]() -> ContentClient::ByteBufferStream {
    // Held by pointer so that copies of the stream function share one flag and do not deliver the
    // content again.
    auto done = std::make_shared<bool>(false);
    return [shared, done]() -> std::optional<ContentClient::ByteBuffer> {
      if (*done) return std::nullopt;
      *done = true;
      if (shared->empty()) return std::nullopt;
      // The whole content goes out as a single buffer, copied because later passes need the
      // original.
      return *shared;
    };
  };
}

ContentClient::StreamGenerator streamOfFile(std::filesystem::path path, std::size_t chunkSize) {
  return [path = std::move(path), chunkSize]() -> ContentClient::ByteBufferStream {
    // The file is opened when a pass starts, not when the generator is made, so a file that cannot
    // be opened throws here. Copies of one stream share this descriptor and its read position.
    auto fd = std::make_shared<VantrelOS::UniqueDescriptor>(
        VantrelOS::Syscall::retrying([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd->valid()) VantrelOS::throwPOSIXError();
    return [fd, chunkSize]() -> std::optional<ContentClient::ByteBuffer> {
      if (!fd->valid()) return std::nullopt;
      auto chunk = readUpTo(fd->get(), chunkSize);
      if (chunk.empty()) {
        fd->reset();
        return std::nullopt;
      }
      return chunk;
    };
  };
}

void verifyDocument(const Descriptor& descriptor, const std::vector<std::uint8_t>& bytes) {
  // A wrong size skips the hashing. The digest is compared as text, so the descriptor must spell
  // it exactly as description() does.
  const bool sizeMatches = static_cast<std::int64_t>(bytes.size()) == descriptor.size;
  if (!sizeMatches || ParsedDigest(SHA256::hash(bytes)).description() != descriptor.digest)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "content of " + descriptor.digest + " does not match its descriptor");
}

}  // namespace VantrelOCI
