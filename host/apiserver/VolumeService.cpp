/*
 * Creates, lists, inspects, measures and deletes named volumes, and exposes these operations as
 * XPC route handlers. Requests enter through the handlers, which decode the arguments and call the
 * public methods; those work on the store under one mutex. Creation is the exception: it reserves
 * the name under the lock, builds the image without it, then takes the lock again to write the
 * record. Whether a directory holds entity.json decides if it counts as a volume, so creation
 * writes that record last, deletion unlinks it first, and the constructor clears directories that
 * lack it.
 */
#include "apiserver/VolumeService.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "ContainerPersistence/MemorySize.h"
#include "ContainerResource/Bundle.h"
#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelError/VantrelError.h"

namespace apiserver {

namespace fs = std::filesystem;
using ContainerAPIClient::XPCKeys;
using ContainerAPIClient::XPCRoute;
using ContainerResource::VolumeConfiguration;
using ContainerResource::VolumeStorage;
using ContainerXPC::XPCMessage;
using ContainerXPC::XPCServer;
using Code = VantrelError::Code;
using StringMap = std::map<std::string, std::string>;

namespace {

constexpr std::uint32_t blockSize = 4096;

void syncFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  const bool synced = ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!synced) throw std::system_error(error, std::generic_category(), "fsync " + path.string());
}

// A sparse ext4 image of `size` bytes with a journal, flushed to disk.
void makeImage(const fs::path& image, std::uint64_t size) {
  {
    VantrelEXT4::EXT4::Formatter formatter(VantrelEXT4::FilePath(image), blockSize, size,
                                           VantrelEXT4::EXT4::JournalConfig::defaultConfig());
    // Closing and then destroying the formatter in this inner scope comes before the flush, so
    // fsync sees the finished image.
    formatter.close();
  }
  syncFile(image);
}

// Matches by volume name, not by path. The container's state plays no part, so a stopped container
// that lists the volume still counts as using it.
bool mounts(const ContainerResource::ContainerSnapshot& container, const std::string& volume) {
  const auto& mounts = container.configuration.mounts;
  return std::any_of(mounts.begin(), mounts.end(),
                     [&](const auto& mount) { return mount.volumeName() == volume; });
}

// A key absent from the request gives an empty map, which makes options and labels optional for
// the client.
StringMap decodedMap(const XPCMessage& request, std::string_view key) {
  const auto data = request.dataNoCopy(key);
  if (!data) return {};
  return ContainerAPIClient::decodeJSON<StringMap>(*data);
}

// Used by the routes that act on an existing volume. Creation does not use it, because there a
// missing name asks for an anonymous volume.
std::string requiredName(const XPCMessage& request) {
  auto name = request.string(XPCKeys::volumeName);
  if (!name) throw VantrelError(Code::invalidArgument, "volume name not received");
  return std::move(*name);
}

}  // namespace

// Runs before any request can be creating a volume through this object, so a directory without a
// record cannot be an image still being made here. The later methods rely on that: once creation
// is possible, such a directory may be work in progress.
VolumeService::VolumeService(Store& store, ContainerLister containers, ContainerLog::Logger log)
    : store_(store), containers_(std::move(containers)), log_(std::move(log)) {
  // The error code keeps a store directory that cannot be opened from throwing; the loop then has
  // no entries.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(store_.path(), error)) {
    if (!entry.is_directory(error) || fs::exists(entry.path() / "entity.json", error)) continue;
    log_.info("removing a volume whose creation or deletion was cut short",
              ContainerLog::Metadata{{"path", entry.path().string()}});
    fs::remove_all(entry.path(), error);
  }
}

std::uint64_t VolumeService::parseSize(const std::string& text) {
  std::uint64_t bytes = 0;
  try {
    bytes = ContainerPersistence::MemorySize(text).toUInt64(ContainerPersistence::InformationUnit::bytes);
  } catch (const std::exception& error) {
    throw VantrelError(Code::invalidArgument, "invalid volume size '" + text + "': " + error.what());
  }
  // The minimum is 1048576 bytes, so "512K", which is 524288, is refused while "1M" just passes.
  if (bytes < minimumSize)
    throw VantrelError(Code::invalidArgument, "invalid volume size '" + text + "': a volume needs at least " +
                                                  std::to_string(minimumSize) + " bytes");
  return bytes;
}

// Checks every argument before touching the store or the disk, so a rejected request leaves
// nothing to undo. After that the name is held in creating_ while the image is made, which keeps a
// second request for it out although no record exists yet.
VolumeConfiguration VolumeService::create(const std::string& requestedName, const std::string& driverName,
                                          const StringMap& options, StringMap labels) {
  std::string name = requestedName;
  if (name.empty()) {
    name = VolumeStorage::generateAnonymousVolumeName();
    // Overwrites a value the caller may have given for this label. The generated name then passes
    // the same validity and duplicate checks as a requested one.
    labels.insert_or_assign(std::string(VolumeConfiguration::anonymousLabel), "");
  }
  if (!VolumeStorage::isValidVolumeName(name))
    throw VantrelError(Code::invalidArgument,
                       ContainerResource::VolumeError::invalidVolumeName(name).description());
  if (driverName != driver)
    throw VantrelError(Code::invalidArgument,
                       ContainerResource::VolumeError::driverNotSupported(driverName).description());
  for (const auto& [key, value] : options)
    if (key != sizeOption)
      throw VantrelError(Code::invalidArgument, "volume driver " + std::string(driver) +
                                                    " takes no option '" + key + "'; its only option is " +
                                                    std::string(sizeOption));
  const auto size = options.find(std::string(sizeOption));
  // The size stays as text beside its parsed value because a later formatting error quotes it; the
  // default goes through the same parser.
  const std::string sizeText =
      size == options.end() ? std::to_string(VolumeStorage::defaultVolumeSizeBytes) : size->second;
  const std::uint64_t bytes = parseSize(sizeText);

  {
    std::lock_guard lock(mutex_);
    // Both places must be checked: the store knows finished volumes, creating_ those whose image
    // is still being made. Checking and inserting under one lock lets just one of two simultaneous
    // requests for a name through.
    if (store_.retrieve(name) || creating_.contains(name))
      throw VantrelError(Code::exists,
                         ContainerResource::VolumeError::volumeAlreadyExists(name).description());
    creating_.insert(name);
  }
  // The image is made without holding the lock: a large one takes seconds
  // to reach the disk, and other requests need not wait for it.
  const fs::path directory = store_.entityPath(name);
  const fs::path image = directory / imageName;
  // The record is stored without a size on disk; that figure changes as the volume fills, so it is
  // measured for each reply instead.
  VolumeConfiguration volume(name, std::string(driver), std::string(format), image.string(),
                             JSONCoding::Date::now(), std::move(labels), options, std::nullopt);
  try {
    // The name is neither stored nor being created by another request, so anything found here
    // belongs to no volume and must not mix with the new image.
    fs::remove_all(directory);
    fs::create_directories(directory);
    makeImage(image, bytes);
    // Held over both steps, so no other request can find the name absent from creating_ and the
    // store alike while the record is being written. If the store throws, leaving the block
    // releases the mutex, and the handler below can lock it again.
    std::lock_guard lock(mutex_);
    creating_.erase(name);
    store_.create(volume);
  } catch (const std::exception& error) {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    {
      std::lock_guard lock(mutex_);
      creating_.erase(name);
    }
    // This one formatter error comes from the requested size, so it is reported as the caller's
    // mistake; other failures become internal errors.
    const auto* formatting = dynamic_cast<const VantrelEXT4::EXT4::Formatter::Error*>(&error);
    if (formatting && formatting->kind() == VantrelEXT4::EXT4::Formatter::Error::Kind::cannotResizeFS)
      throw VantrelError(Code::invalidArgument,
                         "invalid volume size '" + sizeText + "': " + formatting->description());
    throw VantrelError(Code::internalError, "failed to create volume '" + name + "': " + error.what());
  }
  log_.info("volume created", ContainerLog::Metadata{{"name", name}, {"size", std::to_string(bytes)}});
  return reported(std::move(volume));
}

// Holds the mutex from the lookup to the end, also while calling the container lister. The mutex
// is not recursive, so the lister must not call back into a method here that locks it.
void VolumeService::delete_(const std::string& name) {
  std::lock_guard lock(mutex_);
  retrieve(name);
  const auto containers = containers_();
  if (std::any_of(containers.begin(), containers.end(), [&](const auto& c) { return mounts(c, name); }))
    throw VantrelError(Code::invalidState, ContainerResource::VolumeError::volumeInUse(name).description());
  // Without its record the directory is a leftover that the next start
  // removes, whatever part of it a crash leaves behind.
  const fs::path record = store_.entityPath(name) / "entity.json";
  // A record that is already gone is accepted, so the deletion still goes on to the store. Any
  // other failure stops here, before the store is asked to delete anything.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT)
    throw VantrelError(Code::internalError, "failed to delete volume '" + name + "': " +
                                                std::system_error(errno, std::generic_category()).what());
  store_.delete_(name);
  log_.info("volume deleted", ContainerLog::Metadata{{"name", name}});
}

std::vector<VolumeConfiguration> VolumeService::list() {
  std::lock_guard lock(mutex_);
  auto volumes = store_.list();
  // Oldest first; volumes with equal creation dates keep the order the store gave them.
  std::stable_sort(volumes.begin(), volumes.end(),
                   [](const auto& a, const auto& b) { return a.creationDate < b.creationDate; });
  for (auto& volume : volumes) volume = reported(std::move(volume));
  return volumes;
}

VolumeConfiguration VolumeService::inspect(const std::string& name) {
  std::lock_guard lock(mutex_);
  return reported(retrieve(name));
}

std::uint64_t VolumeService::diskUsage(const std::string& name) {
  std::lock_guard lock(mutex_);
  retrieve(name);
  // Measures the volume's directory rather than the image file alone, as the size in the other
  // replies does.
  return ContainerResource::allocatedSize(store_.entityPath(name));
}

// Takes no lock itself: its callers already hold mutex_. An invalid name never reaches the store
// and is reported as not found, the same as an unknown one.
VolumeConfiguration VolumeService::retrieve(const std::string& name) {
  auto volume = VolumeStorage::isValidVolumeName(name) ? store_.retrieve(name) : std::nullopt;
  if (!volume)
    throw VantrelError(Code::notFound, ContainerResource::VolumeError::volumeNotFound(name).description());
  return std::move(*volume);
}

// Works on its own copy, so the measured size goes into the reply and not into the stored record.
VolumeConfiguration VolumeService::reported(VolumeConfiguration volume) const {
  volume.sizeInBytes = ContainerResource::allocatedSize(store_.entityPath(volume.name));
  return volume;
}

// The handlers capture this object by pointer, so it must outlive whatever keeps the returned map
// or copies of its handlers.
std::map<std::string, XPCServer::RouteHandler> VolumeService::routes() {
  std::map<std::string, XPCServer::RouteHandler> routes;
  routes[std::string(XPCRoute::volumeCreate)] = XPCServer::route([this](const XPCMessage& request) {
    const auto volume =
        create(request.string(XPCKeys::volumeName).value_or(""),
               request.string(XPCKeys::volumeDriver).value_or(std::string(driver)),
               decodedMap(request, XPCKeys::volumeDriverOpts), decodedMap(request, XPCKeys::volumeLabels));
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, XPCKeys::volume, volume);
    return reply;
  });
  routes[std::string(XPCRoute::volumeDelete)] = XPCServer::route([this](const XPCMessage& request) {
    // The reply is made after the deletion, so a failure leaves as an exception and no success
    // reply is built.
    delete_(requiredName(request));
    return request.reply();
  });
  routes[std::string(XPCRoute::volumeList)] = XPCServer::route([this](const XPCMessage& request) {
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, XPCKeys::volumes, list());
    return reply;
  });
  routes[std::string(XPCRoute::volumeInspect)] = XPCServer::route([this](const XPCMessage& request) {
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, XPCKeys::volume, inspect(requiredName(request)));
    return reply;
  });
  routes[std::string(XPCRoute::volumeDiskUsage)] = XPCServer::route([this](const XPCMessage& request) {
    auto reply = request.reply();
    // Sent as a plain value, not as JSON like the volume replies.
    reply.set(XPCKeys::volumeSize, diskUsage(requiredName(request)));
    return reply;
  });
  return routes;
}

}  // namespace apiserver
