// Writes blobs into one directory (an ingest session, as a rule), each under
// the 64 hex digits of its SHA-256 digest: bytes, copies of files, and
// records as content-addressed JSON (compact, keys sorted, "/" as "\/"),
// whose digest is taken over exactly the bytes written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/SHA256.h"

namespace VantrelOCI {

class ContentWriter {
 public:
  struct Written {
    std::int64_t size = 0;
    SHA256Value digest{};
  };

  // VantrelError internalError when `base` is not a directory.
  explicit ContentWriter(std::filesystem::path base);

  const std::filesystem::path& base() const { return base_; }

  // Stores the bytes as base/<hex digest>, replacing a file of that name as a
  // whole (never leaving a partly written one).
  Written write(std::span<const std::uint8_t> bytes);

  // Copies the file in under its digest; content already there stays as it is.
  Written create(const std::filesystem::path& source);

  // Writes the record as content-addressed JSON.
  template <class T>
  Written create(const T& record) {
    const std::string json = JSONCoding::encode(record, JSONCoding::WriteStyle::contentAddressed());
    return write({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  }

  // Streams `source` (a regular file, not reached through a final symbolic
  // link) into `destination`, which must not exist yet, hashing on the way.
  // On failure no destination file is left. Errors are VantrelError
  // internalError, with the operating-system error as cause where there is one.
  static Written copy(const std::filesystem::path& source, const std::filesystem::path& destination);

 private:
  std::filesystem::path base_;
};

}  // namespace VantrelOCI
