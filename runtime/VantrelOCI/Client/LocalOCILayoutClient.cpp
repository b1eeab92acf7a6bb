/*
 * Serves image content from a content store on local disk and reads and writes the control files
 * of an OCI layout directory. Fetches resolve a digest through one shared look-up, and the first
 * string argument of fetches and pushes is ignored because the digest alone finds the content. A
 * push writes into an ingest session, which is completed only once the bytes match the expected
 * digest. The link check belongs before any read of a layout directory.
 */
#include "VantrelOCI/Client/LocalOCILayoutClient.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>

#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOCI/Content/LocalContent.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/JSONDocument.h"
#include "VantrelOCI/MediaTypes.h"
#include "VantrelOCI/Runtime/Bundle.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Syscall.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOCI {

namespace fs = std::filesystem;

namespace {

// The order is the priority when a name is read back; writing sets all three keys to the same
// value.
constexpr std::string_view imageNameKeys[] = {AnnotationKeys::vantrelImageName,
                                              AnnotationKeys::containerdImageName,
                                              AnnotationKeys::openContainersImageName};

std::string errorText(LocalOCILayoutClient::Error::Case value, const std::string& digest) {
  switch (value) {
    case LocalOCILayoutClient::Error::Case::missingContent:
      return "missingContent(digest: " + digest + ")";
    case LocalOCILayoutClient::Error::Case::unsupportedInput:
      return "unsupportedInput";
    case LocalOCILayoutClient::Error::Case::cannotCreateFile:
      return "cannotCreateFile";
  }
  return {};
}

// Only system errors are translated, and the new message carries the path but not the cause; other
// exceptions pass unchanged.
void writeControlFile(const fs::path& path, const std::string& json) {
  try {
    writeFileReplacing(path, asBytes(json));
  } catch (const std::system_error&) {
    throw VantrelError(VantrelError::Code::internalError, "failed to create file " + path.string());
  }
}

}  // namespace

// The text is made from digest_, since the parameter is already moved from. This relies on digest_
// being declared before text_, as members are initialised in declaration order.
LocalOCILayoutClient::Error::Error(Case value, std::string digest)
    : case_(value), digest_(std::move(digest)), text_(errorText(value, digest_)) {}

LocalOCILayoutClient::LocalOCILayoutClient(fs::path root) : cs_(std::move(root)) {}

// The store answers null for an unknown digest; turning that into missingContent here lets both
// fetches use the result without a test.
std::unique_ptr<Content> LocalOCILayoutClient::fetchContent(const std::string& digest) {
  auto content = cs_.get(digest);
  if (!content) throw Error::missingContent(digest);
  return content;
}

ContentClient::Downloaded LocalOCILayoutClient::fetchBlob(const std::string&, const Descriptor& descriptor,
                                                          const fs::path& into,
                                                          const VantrelExtras::ProgressHandler& progress) {
  auto content = fetchContent(descriptor.digest);
  // The size and digest returned are those the copy reports, so a caller can compare them with the
  // descriptor.
  const auto copied = ContentWriter::copy(content->path(), into);
  if (progress) {
    // Progress is one event after the whole copy, with the size of the finished file; it is
    // skipped when that size cannot be read.
    if (auto size = FileManager::fileSize(into)) progress({VantrelExtras::ProgressEvent::addSize(*size)});
  }
  return {copied.size, copied.digest};
}

std::vector<std::uint8_t> LocalOCILayoutClient::fetchData(const std::string&, const Descriptor& descriptor) {
  auto bytes = fetchContent(descriptor.digest)->data();
  // A layout made elsewhere was never checked on its way in.
  verifyDocument(descriptor, bytes);
  return bytes;
}

void LocalOCILayoutClient::push(const std::string&, const std::string&, const Descriptor& descriptor,
                                const StreamGenerator& streamGenerator,
                                const VantrelExtras::ProgressHandler&) {
  // The stream is made before the session is opened, so a generator that throws leaves no session
  // to cancel.
  ByteBufferStream stream = streamGenerator();
  const auto session = cs_.newIngestSession();
  try {
    const ParsedDigest expected = ParsedDigest::parsingPathComponent(descriptor.digest);
    // The file is named by the expected digest before any byte has arrived, which is why the real
    // digest must be compared before the session is completed.
    const fs::path file = expected.path(session.ingestDir);
    VantrelOS::UniqueDescriptor fd(VantrelOS::Syscall::retrying(
        [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
    if (!fd.valid()) throw Error::cannotCreateFile();
    SHA256 hash;
    // Each buffer goes to the file and then into the hash, so the content is checked without being
    // read back or held in memory whole.
    while (auto buffer = stream()) {
      writeAll(fd.get(), *buffer);
      hash.update(*buffer);
    }
    // Closing comes before completion so that a write error reported only at close still cancels
    // the session.
    closeReportingErrors(fd);
    if (ParsedDigest(hash.finalize()) != expected)
      throw VantrelError(VantrelError::Code::internalError, "content digest mismatch");
    // Completion is inside the try as well, so when it fails the session is cancelled and the
    // error passed on.
    cs_.completeIngestSession(session.id);
  } catch (...) {
    cs_.cancelIngestSession(session.id);
    throw;
  }
}

std::vector<std::uint8_t> LocalOCILayoutClient::readControlFile(const fs::path& path) {
  VantrelOS::UniqueDescriptor fd(
      VantrelOS::Syscall::retrying([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) VantrelOS::throwPOSIXError();
  // One byte more than allowed is requested, to tell a full file from an oversized one without
  // reading the rest. With a limit of 100, a file of 100 bytes yields 100 and passes, while one of
  // 5000 yields 101 and is refused.
  auto bytes = readUpTo(fd.get(), LocalContent::maxDecodedSize + 1);
  if (bytes.size() > LocalContent::maxDecodedSize)
    throw VantrelError(VantrelError::Code::invalidArgument, path.string() + " exceeds the " +
                                                                std::to_string(LocalContent::maxDecodedSize) +
                                                                " byte limit for OCI layout control files");
  return bytes;
}

void LocalOCILayoutClient::refuseLinksLeaving(const fs::path& directory) {
  VantrelOS::UniqueDescriptor root(VantrelOS::Syscall::retrying(
      [&] { return ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  // What cannot be opened is reported by the reads that follow.
  if (!root.valid()) return;
  // The iterator does not descend through directory links by default, so a link is examined itself
  // and the walk stays in the tree.
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_symlink()) continue;
    // RESOLVE_BENEATH refuses absolute paths, so the link is named relative to the root
    // descriptor: /a/b/c/d under /a/b becomes c/d.
    const fs::path inside = entry.path().lexically_relative(directory);
    // The structure must start zeroed, as openat2 rejects a non-zero mode when no file is being
    // created.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    // The kernel resolves the whole chain of links and fails once a step leaves the root. A link
    // blobs/x to ../index.json passes, one to ../../other fails, and an absolute target fails even
    // if it points back inside.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = VantrelOS::Syscall::retrying(
        [&] { return ::syscall(SYS_openat2, root.get(), inside.c_str(), &how, sizeof how); });
    // Only the resolution matters, so the descriptor is closed at once. O_PATH means the target
    // itself was not opened for reading.
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      continue;
    }
    // A link that leads nowhere inside the layout names nothing a load reads.
    if (errno == ENOENT) continue;
    // Errors other than ENOENT all end here, including ENOSYS from a kernel without openat2, so a
    // link that could not be checked is refused.
    throw VantrelError(VantrelError::Code::invalidArgument, "refusing OCI layout at " + directory.string() +
                                                                ": the link " + inside.string() +
                                                                " leads outside the layout");
  }
}

Index LocalOCILayoutClient::loadIndexFromOCILayout(const fs::path& directory) {
  const fs::path layoutFile = directory / "oci-layout";
  if (!fs::exists(layoutFile)) throw VantrelError(VantrelError::Code::notFound, layoutFile.string());
  const auto layout = decodeJSONDocument<std::map<std::string, std::string>>(readControlFile(layoutFile));
  // Only the presence of the key is required; its value is not compared with a version.
  if (!layout.contains("imageLayoutVersion"))
    throw VantrelError(VantrelError::Code::empty, "missing key imageLayoutVersion in " + layoutFile.string());
  const fs::path indexFile = directory / "index.json";
  if (!fs::exists(indexFile)) throw VantrelError(VantrelError::Code::notFound, indexFile.string());
  return decodeJSONDocument<Index>(readControlFile(indexFile));
}

void LocalOCILayoutClient::createOCILayoutStructure(const fs::path& directory,
                                                    const std::vector<Descriptor>& manifests) {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from stopping the writes below.
  fs::remove_all(directory / "ingest", ignored);
  const std::map<std::string, std::string> layout{{"imageLayoutVersion", "1.0.0"}};
  writeControlFile(directory / "oci-layout", JSONCoding::encode(layout, JSONCoding::WriteStyle::compact()));
  Index index;
  index.schemaVersion = 2;
  index.mediaType = std::string(MediaTypes::index);
  index.manifests = manifests;
  // The index is written last. If this fails in a fresh directory, no index.json exists and
  // loadIndexFromOCILayout reports notFound.
  writeControlFile(directory / "index.json", JSONCoding::encode(index, JSONCoding::WriteStyle::compact()));
}

void LocalOCILayoutClient::setImageReferenceAnnotation(Descriptor& descriptor, const std::string& reference) {
  // Works on a copy of the annotations, or an empty map when there are none, so unrelated keys
  // survive and only the name keys are overwritten.
  auto annotations = descriptor.annotations.value_or(std::map<std::string, std::string>{});
  for (auto key : imageNameKeys) annotations[std::string(key)] = reference;
  descriptor.annotations = std::move(annotations);
}

std::string LocalOCILayoutClient::getImageReferencefromDescriptor(const Descriptor& descriptor) {
  if (descriptor.annotations) {
    for (auto key : imageNameKeys) {
      auto found = descriptor.annotations->find(std::string(key));
      // The first key present wins, even with an empty value. A descriptor without any of them
      // gives "untagged@" and its digest, so the result is never empty.
      if (found != descriptor.annotations->end()) return found->second;
    }
  }
  return "untagged@" + descriptor.digest;
}

}  // namespace VantrelOCI
