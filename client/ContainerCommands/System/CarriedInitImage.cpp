/*
 * Finds out which image an archive holds without unpacking it. read() builds the path and passes
 * it to readArchive(), which scans the archive for its index, decodes that and takes the reference
 * and digest from its single entry. A missing file gives an empty result, while a file that is
 * there but unfit throws.
 */
#include "ContainerCommands/System/CarriedInitImage.h"

#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/LocalOCILayoutClient.h"
#include "VantrelOCI/Manifest.h"

namespace ContainerCommands {

namespace fs = std::filesystem;

namespace {

// An index of one image is a few hundred bytes.
constexpr std::size_t maxIndexSize = 1 << 20;

// Returns the error instead of throwing it, so that `throw` stays visible at each place of use.
VantrelError invalid(const fs::path& archive, const std::string& why) {
  return VantrelError(VantrelError::Code::invalidArgument, "the image archive " + archive.string() + " " + why);
}

std::string readIndex(const fs::path& archive) {
  VantrelArchive::ArchiveReader reader(archive);
  auto members = reader.makeStreamingIterator();
  while (auto next = members.next()) {
    auto& [entry, data] = *next;
    const std::string path = entry.path().value_or("");
    // Archive tools may store members with a leading "./", so both spellings count.
    if (path != "index.json" && path != "./index.json") continue;
    std::string text;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = data.read(buffer.data(), buffer.size());
      if (n < 0) throw invalid(archive, "cannot be read");
      if (n == 0) return text;
      text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
      // Tested after each append, so the text can pass the limit by at most one 64 KiB buffer.
      if (text.size() > maxIndexSize) throw invalid(archive, "has an index larger than 1 MiB");
    }
  }
  throw invalid(archive, "has no index.json");
}

}  // namespace

fs::path CarriedInitImage::archivePath(const fs::path& installRoot) {
  return installRoot / "share" / "container" / "init-image.tar";
}

std::optional<CarriedInitImage> CarriedInitImage::read(const fs::path& installRoot) {
  return readArchive(archivePath(installRoot));
}

std::optional<CarriedInitImage> CarriedInitImage::readArchive(const fs::path& archive) {
  std::error_code error;
  // The overload with an error code does not throw: a path that cannot be examined counts as no
  // archive.
  if (!fs::is_regular_file(archive, error)) return std::nullopt;
  const auto index = JSONCoding::decode<VantrelOCI::Index>(readIndex(archive));
  // Also rejects an empty index, which makes front() below valid.
  if (index.manifests.size() != 1) throw invalid(archive, "does not hold exactly one image");
  const auto& image = index.manifests.front();
  const std::string reference = VantrelOCI::LocalOCILayoutClient::getImageReferencefromDescriptor(image);
  // An image without a name of its own comes back as a reference with this prefix.
  if (reference.starts_with("untagged@")) throw invalid(archive, "names no image");
  return CarriedInitImage{archive, reference, image.digest};
}

}  // namespace ContainerCommands
