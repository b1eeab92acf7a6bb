// One unpacked root filesystem (a snapshot) per platform manifest of a stored
// image, with the record that says how to attach it:
//   R/snapshots/<manifest hex>/snapshot        the filesystem image file
//   R/snapshots/<manifest hex>/snapshot-info   its Filesystem record (JSON)
//   R/snapshots/ingest/<UUID>/                 an unpack in progress, locked by
//                                              its owner (VantrelOS::OwnedDirectory)
// Snapshots are keyed by manifest digest, so every reference that resolves
// to the same manifest shares one. An unpack writes into a private directory
// under "ingest" and publishes it whole by one rename that never replaces,
// so nobody ever sees a partial snapshot and two unpacks of the same
// manifest leave one. Operations may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerResource/Filesystem.h"
#include "TerminalProgress/ProgressUpdateEvent.h"
#include "Vantrel/Image/Image.h"
#include "Vantrel/Image/Unpacker/Unpacker.h"
#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/Platform.h"
#include "VantrelOS/OwnedDirectory.h"

namespace ContainerImagesService {

class SnapshotStore {
 public:
  // The unpacker for an image and platform; none leaves that platform out.
  using UnpackStrategy =
      std::function<std::shared_ptr<Vantrel::Unpacker>(const Vantrel::Image&, const VantrelOCI::Platform&)>;

  // Creates R/snapshots and R/snapshots/ingest.
  SnapshotStore(const std::filesystem::path& path, UnpackStrategy unpackStrategy,
                std::optional<ContainerLog::Logger> log = std::nullopt);

  // Linux platforms only: an EXT4 file of 512 MiB for the init image, of
  // 512 GiB for any other, with an ordered journal.
  static UnpackStrategy defaultUnpackStrategy(const std::string& initImage);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& ingestDir() const { return ingestDir_; }

  // Makes sure a snapshot exists for the platform's manifest, or without a
  // platform for every unpackable one. A published snapshot is not redone.
  // The record is written and read back before the snapshot is published;
  // on any failure the private directory is removed and the error passed on.
  // A stop request ends it with VantrelExtras::CancellationError.
  void unpack(const Vantrel::Image& image, const std::optional<VantrelOCI::Platform>& platform,
              const TerminalProgress::ProgressHandler& progressUpdate = {}, std::stop_token stop = {});
  // The pieces of an unpack done elsewhere (while the image downloads): the
  // unpacker the strategy chooses (none leaves the platform out), a new
  // private directory under "ingest", the file to unpack into there, and
  // the publication of what was unpacked into it. Publishing writes the
  // record, reads it back and renames the directory to the snapshot's place
  // without replacing one that is there.
  std::shared_ptr<Vantrel::Unpacker> unpacker(const Vantrel::Image& image,
                                              const VantrelOCI::Platform& platform);
  bool isPublished(const VantrelOCI::Descriptor& descriptor) const;
  VantrelOS::OwnedDirectory tempUnpackDir() const;
  static std::filesystem::path snapshotFile(const VantrelOS::OwnedDirectory& work);
  void publish(const VantrelOS::OwnedDirectory& work, const VantrelOCI::Descriptor& descriptor,
               const Vantrel::Mount& mount);

  void deleteSnapshots(const Vantrel::Image& image, const std::optional<VantrelOCI::Platform>& platform);
  // notFound "image snapshot for <reference> with platform <os/arch>" when
  // the record or the file is missing.
  ContainerResource::Filesystem get(const Vantrel::Image& image, const VantrelOCI::Platform& platform);
  // Removes every entry but "ingest" and the snapshots of the images;
  // returns the bytes freed.
  std::uint64_t clean(const std::vector<Vantrel::Image>& keepingSnapshotsFor);
  std::uint64_t getSnapshotSize(const VantrelOCI::Descriptor& descriptor) const;
  // (64-hex name, allocated bytes) of the image's existing snapshots that take space.
  std::vector<std::pair<std::string, std::uint64_t>> getSnapshotSizes(const Vantrel::Image& image) const;
  std::uint64_t totalAllocatedSize() const;

  // The image's index entries that have a platform and are no attestation manifest.
  static std::vector<VantrelOCI::Descriptor> unpackableDescriptors(const Vantrel::Image& image);
  // Whether an index entry is one of those.
  static bool isUnpackable(const VantrelOCI::Descriptor& entry);

 private:
  std::filesystem::path snapshotDirectory(const VantrelOCI::Descriptor& descriptor) const;
  std::vector<VantrelOCI::Descriptor> chosenDescriptors(
      const Vantrel::Image& image, const std::optional<VantrelOCI::Platform>& platform) const;
  void unpackOne(const Vantrel::Image& image, const VantrelOCI::Descriptor& descriptor,
                 Vantrel::Unpacker& unpacker, const TerminalProgress::ProgressHandler& progressUpdate,
                 std::stop_token stop);
  void warn(const std::string& message);

  std::filesystem::path path_;
  std::filesystem::path ingestDir_;
  UnpackStrategy unpackStrategy_;
  std::mutex logMutex_;
  std::optional<ContainerLog::Logger> log_;
};

}  // namespace ContainerImagesService
