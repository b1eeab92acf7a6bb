/*
 * Carries out every reference operation on the JSON state file itself: a lookup loads the map and
 * searches it, and a change loads it, edits it and saves it whole. load and save take no lock, so
 * the public methods hold the mutex across the full sequence; otherwise two changes could start
 * from the same old file and one would be lost. A missing file counts as an empty index, while one
 * that cannot be read or parsed is an error.
 */
#include "Vantrel/Image/ImageStore/ReferenceManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "JSONCoding/JSONCoding.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOS/AtomicFile.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Syscall.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace Vantrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* stateFileName = "state.json";
// Far beyond any real index (a few hundred bytes per reference); a file
// larger than this is not one the store wrote.
constexpr std::uint64_t maxStateFileSize = 64ULL << 20;

VantrelError loadFailure(const std::string& reason) {
  return VantrelError(VantrelError::Code::internalError, "failed to load image state " + reason);
}

// Throws system errors for its own checks; load turns them into its single kind of failure.
std::string readStateFile(const fs::path& file) {
  VantrelOS::UniqueDescriptor fd(
      VantrelOS::Syscall::retrying([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) VantrelOS::throwPOSIXError();
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) VantrelOS::throwPOSIXError();
  // Opening a directory for reading succeeds, so the type has to be checked separately. EISDIR is
  // reported for anything that is not a regular file.
  if (!S_ISREG(status.st_mode)) throw std::system_error(EISDIR, std::generic_category());
  // Asks for one byte more than the limit to tell a full file from an oversized one: 67108864
  // bytes are accepted, 67108865 are refused.
  const auto bytes = VantrelOCI::readUpTo(fd.get(), maxStateFileSize + 1);
  if (bytes.size() > maxStateFileSize) throw std::system_error(EFBIG, std::generic_category());
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

ImageStore::ReferenceManager::ReferenceManager(fs::path path) : path_(std::move(path)) {
  fs::create_directories(path_);
  // A writer killed between creating its temporary and renaming it leaves
  // the temporary behind; nothing else will ever remove it. The store has
  // one owning process, so at opening no temporary belongs to a live writer.
  VantrelOS::removeLeftTemporaries(path_ / stateFileName);
}

ImageStore::ReferenceManager::Entries ImageStore::ReferenceManager::load() {
  const fs::path file = path_ / stateFileName;
  std::error_code missing;
  // A link that leads nowhere counts as present, so it fails on opening and is not mistaken for an
  // empty index.
  if (!fs::exists(fs::symlink_status(file, missing))) return {};
  JSONCoding::Json document;
  try {
    document = JSONCoding::parse(readStateFile(file));
  } catch (const JSONCoding::DecodingError& error) {
    throw loadFailure(error.description());
  } catch (const std::exception& error) {
    throw loadFailure(error.what());
  }
  if (!document.is_object()) throw loadFailure("the data isn't a JSON object");
  Entries entries;
  // Each value is decoded in its own try block, so one bad member costs only its own entry.
  for (const auto& [reference, value] : document.items()) {
    try {
      entries.emplace(reference, JSONCoding::fromJson<VantrelOCI::Descriptor>(value));
    } catch (const std::exception&) {
      // Not a descriptor: dropped, and gone from the file after the next change.
    }
  }
  return entries;
}

void ImageStore::ReferenceManager::save(const Entries& entries) {
  JSONCoding::Json document = JSONCoding::Json::object();
  for (const auto& [reference, descriptor] : entries) document[reference] = JSONCoding::toJson(descriptor);
  VantrelOS::AtomicFileOptions options;
  // The rename is a change to the directory, so the directory is synced too; otherwise a crash
  // could bring the old file back.
  options.syncDirectory = true;
  VantrelOS::replaceFileAtomically(path_ / stateFileName, JSONCoding::write(document), options);
}

Image::Description ImageStore::ReferenceManager::get(const std::string& reference) {
  std::lock_guard guard(mutex_);
  const Entries entries = load();
  const auto found = entries.find(reference);
  if (found == entries.end())
    throw VantrelError(VantrelError::Code::notFound, "image " + reference + " not found");
  return {found->first, found->second};
}

std::vector<Image::Description> ImageStore::ReferenceManager::list() {
  std::lock_guard guard(mutex_);
  std::vector<Image::Description> descriptions;
  // The descriptions come out sorted by reference, the order of the map.
  for (auto& [reference, descriptor] : load()) descriptions.push_back({reference, descriptor});
  return descriptions;
}

void ImageStore::ReferenceManager::create(const Image::Description& description) {
  std::lock_guard guard(mutex_);
  Entries entries = load();
  // A plain insert would keep the old descriptor when the reference already exists.
  entries.insert_or_assign(description.reference, description.descriptor);
  save(entries);
}

void ImageStore::ReferenceManager::deleteReference(const std::string& reference) {
  std::lock_guard guard(mutex_);
  Entries entries = load();
  // Erasing an unknown reference does nothing. Only the entry goes; blobs are not touched here.
  entries.erase(reference);
  save(entries);
}

}  // namespace Vantrel
