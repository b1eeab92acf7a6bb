// A source and target of image content: a registry or an OCI image layout
// directory. One import or export routine works on either through these
// operations. The repository name and reference mean something only to a
// registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelExtras/ProgressEvent.h"
#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/JSONDocument.h"
#include "VantrelOCI/SHA256.h"

namespace VantrelOCI {

class ContentClient {
 public:
  using ByteBuffer = std::vector<std::uint8_t>;
  // One pass over content: each call gives the next buffer, none at the end.
  // A failure to produce a buffer is thrown.
  using ByteBufferStream = std::function<std::optional<ByteBuffer>()>;
  // Gives a new pass from the first byte on every call (a request may be sent
  // more than once). May be called from another thread than the pusher's.
  using StreamGenerator = std::function<ByteBufferStream()>;

  struct Downloaded {
    std::int64_t size = 0;
    SHA256Value digest{};
  };

  virtual ~ContentClient() = default;

  // Streams the blob into a file at `into`, hashing it, and reports
  // progress; the caller compares the digest with the descriptor's.
  virtual Downloaded fetchBlob(const std::string& name, const Descriptor& descriptor,
                               const std::filesystem::path& into,
                               const VantrelExtras::ProgressHandler& progress) = 0;
  // Called as a download's bytes reach the file that holds them until it is
  // complete, with that file and how many bytes it holds; the file may be
  // renamed or removed once the download ends.
  using WrittenHandler = std::function<void(const std::filesystem::path& file, std::int64_t size)>;
  // fetchBlob, also telling `written` as the bytes reach their file, so that
  // they can be read while the rest is still on its way. A source that
  // copies whole files does not call it.
  virtual Downloaded fetchBlobReportingWrites(const std::string& name, const Descriptor& descriptor,
                                              const std::filesystem::path& into,
                                              const VantrelExtras::ProgressHandler& progress,
                                              const WrittenHandler& written) {
    (void)written;
    return fetchBlob(name, descriptor, into, progress);
  }
  // A document (manifest, index, configuration) read whole; its bytes are
  // checked against the descriptor's digest and size.
  virtual std::vector<std::uint8_t> fetchData(const std::string& name, const Descriptor& descriptor) = 0;
  // Stores the content that the descriptor names.
  virtual void push(const std::string& name, const std::string& ref, const Descriptor& descriptor,
                    const StreamGenerator& streamGenerator,
                    const VantrelExtras::ProgressHandler& progress) = 0;

  // A document read as JSON into T, after the checks of fetchData.
  template <class T>
  T fetch(const std::string& name, const Descriptor& descriptor) {
    return decodeJSONDocument<T>(fetchData(name, descriptor));
  }
};

// Generators of push streams: over bytes held in memory, and over a file read
// in chunks of `chunkSize` bytes (reopened for every pass).
ContentClient::StreamGenerator streamOfBytes(std::vector<std::uint8_t> bytes);
ContentClient::StreamGenerator streamOfFile(std::filesystem::path path, std::size_t chunkSize = 1 << 20);

// Refuses a document whose bytes are not what the descriptor names:
// VantrelError invalidArgument "content of <digest> does not match its
// descriptor".
void verifyDocument(const Descriptor& descriptor, const std::vector<std::uint8_t>& bytes);

}  // namespace VantrelOCI
