// Unpacks an image into a new sparse EXT4 file: the platform's manifest is
// chosen, one formatter is made, every layer (base first) streams into it
// through layer unpacking, and the result is a block-device mount at "/".
// Compressed layers, zstd included, are decompressed as they are read;
// nothing is extracted or decompressed to a temporary file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Vantrel/Image/Unpacker/Unpacker.h"
#include "VantrelArchive/Format.h"
#include "VantrelArchive/ReadableStream.h"
#include "VantrelEXT4/EXT4.h"
#include "VantrelOCI/Descriptor.h"

namespace Vantrel {

class EXT4Unpacker : public Unpacker {
 public:
  EXT4Unpacker(std::uint64_t capacityInBytes, std::optional<VantrelEXT4::EXT4::JournalConfig> journal)
      : capacityInBytes_(capacityInBytes), journal_(journal) {}

  std::uint64_t capacityInBytes() const { return capacityInBytes_; }
  const std::optional<VantrelEXT4::EXT4::JournalConfig>& journal() const { return journal_; }

  // VantrelError exists "block device already exists at <path>" when
  // anything is there. After a failure the file stays, closed, holding what
  // was unpacked; removing it is the caller's task. A stop request is
  // noticed between layers and entries (VantrelExtras::CancellationError).
  Mount unpack(const Image& image, const VantrelOCI::Platform& platform, const std::filesystem::path& path,
               const VantrelExtras::ProgressHandler& progress = {}, std::stop_token stop = {}) override;

  // The bytes of one layer, from its first byte to its last.
  using LayerStreams =
      std::function<std::shared_ptr<VantrelArchive::ReadableStream>(const VantrelOCI::Descriptor& layer)>;
  // Writes the layers (base first) into a new EXT4 file at `path` as their
  // streams deliver; a layer's stream is opened once the one below it is
  // read to its end, so later layers may still be arriving meanwhile. Each
  // stream is read to its end, also past the archive's end marker. A stream
  // that fails fails the unpack; the file is then left as for unpack().
  Mount unpack(const std::vector<VantrelOCI::Descriptor>& layers, const LayerStreams& streams,
               const std::filesystem::path& path, std::stop_token stop = {});

  // Writes one layer archive into a new EXT4 file at `at`.
  void unpack(const std::filesystem::path& archive, VantrelArchive::Filter compression,
              const std::filesystem::path& at);

  // The archive filter of a layer media type; VantrelError unsupported
  // "media type <type> not supported." for any other.
  static VantrelArchive::Filter compressionFilter(const std::string& mediaType);

 private:
  std::uint64_t capacityInBytes_;
  std::optional<VantrelEXT4::EXT4::JournalConfig> journal_;
};

}  // namespace Vantrel
