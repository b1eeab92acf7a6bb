/*
 * Keeps unpacked images on disk in directories named after manifest digests. unpack() picks the
 * descriptors, skips those already published, asks the strategy for an unpacker and lets
 * unpackOne() fill a private directory, which publish() completes with a record and renames into
 * place. Lookup, deletion and size queries derive the same directory name from a descriptor, so no
 * index is held in memory. A directory under its final name counts as a snapshot, hence file and
 * record must be finished before the rename.
 */
#include "Services/ContainerImagesService/Server/SnapshotStore.h"

#include <set>

#include "ContainerResource/Bundle.h"
#include "Services/ContainerAPIService/Client/VantrelProgressAdapter.h"
#include "TerminalProgress/ProgressTaskCoordinator.h"
#include "Vantrel/Image/Unpacker/EXT4Unpacker.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/ByteUnits.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOS/AtomicFile.h"
#include "VantrelOS/OwnedDirectory.h"
#include "VantrelOS/WholeFile.h"

namespace ContainerImagesService {

namespace fs = std::filesystem;
using ContainerResource::Filesystem;
using TerminalProgress::ProgressTaskCoordinator;
using TerminalProgress::ProgressUpdateEvent;
using VantrelOCI::Descriptor;
using VantrelOCI::Platform;

namespace {

constexpr const char* snapshotFileName = "snapshot";
constexpr const char* recordFileName = "snapshot-info";

bool isAttestation(const Descriptor& descriptor) {
  if (!descriptor.annotations) return false;
  const auto type = descriptor.annotations->find("vnd.docker.reference.type");
  return type != descriptor.annotations->end() && type->second == "attestation-manifest";
}

// Looks at the path itself and does not follow a link, so a dangling link still counts as present.
// The error_code overload keeps a failed lookup from throwing.
bool isPresent(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Writes the record and reads it back: a snapshot is published only with a
// record that says how to attach it.
void writeRecord(const fs::path& file, const Filesystem& record) {
  const std::string text = JSONCoding::encode(record, ContainerResource::recordFileStyle);
  VantrelOS::replaceFileAtomically(file, text);
  if (VantrelOS::readWholeFile(file) != text)
    throw VantrelError(VantrelError::Code::internalError,
                       "snapshot record at " + file.string() + " reads back wrong");
}

// The events of one platform's unpack, as the runtime reports them.
VantrelExtras::ProgressHandler runtimeProgress(const TerminalProgress::ProgressHandler& handler) {
  auto adapted =
      ContainerAPIClient::VantrelProgressAdapter::handler(handler ? std::optional(handler) : std::nullopt);
  if (!adapted) return {};
  return *adapted;
}

}  // namespace

// path_ must stay declared before ingestDir_, which is built from it. With path /r the directories
// are /r/snapshots and /r/snapshots/ingest.
SnapshotStore::SnapshotStore(const fs::path& path, UnpackStrategy unpackStrategy,
                             std::optional<ContainerLog::Logger> log)
    : path_(path / "snapshots"),
      ingestDir_(path_ / "ingest"),
      unpackStrategy_(std::move(unpackStrategy)),
      log_(std::move(log)) {
  fs::create_directories(path_);
  fs::create_directories(ingestDir_);
}

// The returned function holds its own copy of initImage, so it can outlive the argument.
SnapshotStore::UnpackStrategy SnapshotStore::defaultUnpackStrategy(const std::string& initImage) {
  return [initImage](const Vantrel::Image& image,
                     const Platform& platform) -> std::shared_ptr<Vantrel::Unpacker> {
    // A null unpacker makes unpack() warn and go on with the next descriptor.
    if (platform.os() != "linux") return nullptr;
    const std::uint64_t capacity =
        image.reference() == initImage ? VantrelExtras::mib(512) : VantrelExtras::gib(512);
    VantrelEXT4::EXT4::JournalConfig journal;
    journal.defaultMode = VantrelEXT4::EXT4::JournalConfig::JournalMode::ordered;
    return std::make_shared<Vantrel::EXT4Unpacker>(capacity, journal);
  };
}

std::vector<Descriptor> SnapshotStore::unpackableDescriptors(const Vantrel::Image& image) {
  std::vector<Descriptor> descriptors;
  for (auto& entry : image.index().manifests)
    if (isUnpackable(entry)) descriptors.push_back(std::move(entry));
  return descriptors;
}

bool SnapshotStore::isUnpackable(const Descriptor& entry) {
  return entry.platform && !isAttestation(entry);
}

fs::path SnapshotStore::snapshotDirectory(const Descriptor& descriptor) const {
  return path_ / VantrelOCI::validatedDigestEncoding(descriptor.digest);
}

// A named platform is resolved by image.descriptor() and bypasses the isUnpackable() filter, so
// nothing here ensures that the result carries a platform; unpack() checks for that.
std::vector<Descriptor> SnapshotStore::chosenDescriptors(const Vantrel::Image& image,
                                                         const std::optional<Platform>& platform) const {
  if (platform) return {image.descriptor(*platform)};
  return unpackableDescriptors(image);
}

VantrelOS::OwnedDirectory SnapshotStore::tempUnpackDir() const {
  return VantrelOS::OwnedDirectory(ingestDir_, VantrelExtras::randomUUIDText());
}

// Works through the descriptors one at a time. If one throws, the rest are not tried, but
// snapshots published earlier in the loop stay, and a repeated call skips them.
void SnapshotStore::unpack(const Vantrel::Image& image, const std::optional<Platform>& platform,
                           const TerminalProgress::ProgressHandler& progressUpdate, std::stop_token stop) {
  const auto descriptors = chosenDescriptors(image, platform);
  ProgressTaskCoordinator coordinator;
  // No wrapped handler passes events on once the unpack is over, however it ended.
  struct Finish {
    // The guard is declared after the coordinator, so it is destroyed first, while the coordinator
    // is still alive.
    ProgressTaskCoordinator& coordinator;
    ~Finish() { coordinator.finish(); }
  } finish{coordinator};
  for (const auto& descriptor : descriptors) {
    if (isPublished(descriptor)) continue;
    if (!descriptor.platform)
      throw VantrelError(VantrelError::Code::internalError,
                         "missing platform for descriptor " + descriptor.digest);
    auto unpacker = unpackStrategy_(image, *descriptor.platform);
    if (!unpacker) {
      warn("no unpacker configured, skipping unpack for " + image.reference() + " for platform " +
           descriptor.platform->description());
      continue;
    }
    TerminalProgress::ProgressHandler platformProgress;
    if (progressUpdate) {
      platformProgress = ProgressTaskCoordinator::handler(coordinator.startTask(), progressUpdate);
      platformProgress(
          {ProgressUpdateEvent::setSubDescription("for platform " + descriptor.platform->description())});
    } else {
      coordinator.startTask();
    }
    unpackOne(image, descriptor, *unpacker, platformProgress, stop);
  }
}

void SnapshotStore::unpackOne(const Vantrel::Image& image, const Descriptor& descriptor,
                              Vantrel::Unpacker& unpacker,
                              const TerminalProgress::ProgressHandler& progressUpdate, std::stop_token stop) {
  // Removed on every way out, unless published (renamed) by then.
  const VantrelOS::OwnedDirectory work = tempUnpackDir();
  const Vantrel::Mount mount =
      unpacker.unpack(image, *descriptor.platform, snapshotFile(work), runtimeProgress(progressUpdate), stop);
  publish(work, descriptor, mount);
}

std::shared_ptr<Vantrel::Unpacker> SnapshotStore::unpacker(const Vantrel::Image& image,
                                                           const Platform& platform) {
  return unpackStrategy_(image, platform);
}

bool SnapshotStore::isPublished(const Descriptor& descriptor) const {
  return isPresent(snapshotDirectory(descriptor));
}

fs::path SnapshotStore::snapshotFile(const VantrelOS::OwnedDirectory& work) {
  return work.path() / snapshotFileName;
}

void SnapshotStore::publish(const VantrelOS::OwnedDirectory& work, const Descriptor& descriptor,
                            const Vantrel::Mount& mount) {
  const fs::path published = snapshotDirectory(descriptor);
  // The record names the file's path after the rename, not the one in the work directory, which no
  // longer exists once the snapshot is published. Type, destination and options come from the
  // mount.
  const Filesystem record =
      Filesystem::block(mount.type, (published / snapshotFileName).string(), mount.destination, mount.options,
                        Filesystem::CacheMode::on, Filesystem::SyncMode::fsync);
  // Written inside the work directory, so that the one rename brings file and record into view
  // together.
  writeRecord(work.path() / recordFileName, record);
  // Another unpack of the same manifest may have published it first.
  VantrelOCI::renameNoReplace(work.path(), published);
}

// Without a platform this covers the unpackable index entries, the same set unpack() takes. A
// snapshot that does not exist is passed over without an error. Since directories are shared by
// digest, another reference to the same manifest loses its snapshot too.
void SnapshotStore::deleteSnapshots(const Vantrel::Image& image, const std::optional<Platform>& platform) {
  for (const auto& descriptor : chosenDescriptors(image, platform)) {
    const fs::path directory = snapshotDirectory(descriptor);
    if (isPresent(directory)) fs::remove_all(directory);
  }
}

// Both files are checked before reading, so an absent snapshot gives notFound; a record that is
// there but does not decode gives the decoder's error.
Filesystem SnapshotStore::get(const Vantrel::Image& image, const Platform& platform) {
  const fs::path directory = snapshotDirectory(image.descriptor(platform));
  if (!isPresent(directory / recordFileName) || !isPresent(directory / snapshotFileName))
    throw VantrelError(VantrelError::Code::notFound, "image snapshot for " + image.reference() +
                                                         " with platform " + platform.description());
  return JSONCoding::decode<Filesystem>(VantrelOS::readWholeFile(directory / recordFileName));
}

// Works by exclusion: it gathers the names to keep, and whatever else lies directly under path_ is
// removed. An empty list of images therefore removes every snapshot and leaves just the ingest
// directory.
std::uint64_t SnapshotStore::clean(const std::vector<Vantrel::Image>& keepingSnapshotsFor) {
  std::set<std::string> keep{ingestDir_.filename().string()};
  // Names are resolved by platform through image.descriptor(), the way get() finds a snapshot.
  // Attestation entries are not filtered out; a kept name without a directory has no effect.
  for (const auto& image : keepingSnapshotsFor)
    for (const auto& entry : image.index().manifests)
      if (entry.platform)
        keep.insert(snapshotDirectory(image.descriptor(*entry.platform)).filename().string());

  // Collected first and removed afterwards, because it is unspecified whether a directory iterator
  // sees entries removed during the walk.
  std::vector<fs::path> strays;
  for (const auto& entry : fs::directory_iterator(path_))
    if (!keep.contains(entry.path().filename().string())) strays.push_back(entry.path());
  std::uint64_t freed = 0;
  for (const auto& stray : strays) {
    if (!isPresent(stray)) continue;
    // Measured before removal, as nothing is left to measure later. Strays of 4096 and 8192 bytes
    // return 12288.
    freed += ContainerResource::allocatedSize(stray);
    fs::remove_all(stray);
  }
  return freed;
}

std::uint64_t SnapshotStore::getSnapshotSize(const Descriptor& descriptor) const {
  const fs::path directory = snapshotDirectory(descriptor);
  return isPresent(directory) ? ContainerResource::allocatedSize(directory) : 0;
}

std::vector<std::pair<std::string, std::uint64_t>> SnapshotStore::getSnapshotSizes(
    const Vantrel::Image& image) const {
  std::vector<std::pair<std::string, std::uint64_t>> sizes;
  for (const auto& descriptor : unpackableDescriptors(image)) {
    const fs::path directory = snapshotDirectory(descriptor);
    if (!isPresent(directory)) continue;
    if (const auto size = ContainerResource::allocatedSize(directory); size != 0)
      sizes.emplace_back(directory.filename().string(), size);
  }
  return sizes;
}

// Measures the whole tree, so unpacks in progress under ingest and strays count too, and the total
// can exceed the sum of the single snapshot sizes.
std::uint64_t SnapshotStore::totalAllocatedSize() const {
  return ContainerResource::allocatedSize(path_);
}

void SnapshotStore::warn(const std::string& message) {
  // Serialises use of the logger, because unpack() may run on several threads. Without a logger
  // the message is dropped.
  std::lock_guard lock(logMutex_);
  if (log_) log_->warning(message);
}

}  // namespace ContainerImagesService
