/*
 * Builds OCI images blob by blob and hands them to a test registry or a tar archive. writeImage
 * goes from layer and configuration to manifest and then index, because each later blob records
 * the digest and size of the earlier ones. The images gather in a layout directory, which seed
 * pushes with skopeo and tarDirectory packs. rawManifest and digest then read back what the
 * registry holds after the push.
 */
#include "TestImages.h"

#include "TestSupport.h"
#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelArchive/WriteEntry.h"
#include "VantrelOCI/Client/LocalOCILayoutClient.h"
#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/Image.h"
#include "VantrelOCI/Manifest.h"
#include "VantrelOCI/MediaTypes.h"
#include "VantrelOCI/SHA256.h"

namespace imagesservicetest {

using VantrelOCI::Descriptor;

namespace {

// Platform and annotations stay unset here, so a caller that needs them adds them to the returned
// descriptor.
Descriptor described(std::string_view mediaType, const VantrelOCI::ContentWriter::Written& written) {
  Descriptor descriptor;
  descriptor.mediaType = std::string(mediaType);
  descriptor.digest = VantrelOCI::ParsedDigest(written.digest).description();
  descriptor.size = written.size;
  return descriptor;
}

// The writer comes back open: the caller adds the members and must end with finishEncoding.
VantrelArchive::ArchiveWriter tarWriter(VantrelArchive::Format format, const fs::path& archive) {
  VantrelArchive::ArchiveWriter writer(VantrelArchive::ArchiveWriterConfiguration{
      format, VantrelArchive::Filter::none, {}, VantrelArchive::ArchiveWriterConfiguration::defaultLocales});
  writer.open(archive);
  return writer;
}

// The size goes into the entry because a tar header precedes its content. The map hands over the
// files sorted by path, so the order of members does not depend on how a test listed them. Only
// the files themselves are written, with no entries for their parent directories.
void writeFiles(VantrelArchive::ArchiveWriter& writer, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    VantrelArchive::WriteEntry entry;
    entry.setPath(path);
    entry.setFileType(VantrelArchive::FileResourceType::regular);
    entry.setPermissions(0644);
    entry.setSize(static_cast<std::int64_t>(content.size()));
    writer.writeEntry(entry, std::vector<std::uint8_t>(content.begin(), content.end()));
  }
}

// An uncompressed layer of regular files.
void writeLayer(const fs::path& archive, const std::map<std::string, std::string>& files) {
  auto writer = tarWriter(VantrelArchive::Format::paxRestricted, archive);
  writeFiles(writer, files);
  writer.finishEncoding();
}

}  // namespace

WrittenImage writeImage(const fs::path& layout, const std::string& name,
                        const std::vector<PlatformImage>& platforms) {
  const fs::path blobs = layout / "blobs" / "sha256";
  fs::create_directories(blobs);
  VantrelOCI::ContentWriter writer(blobs);
  WrittenImage image;

  std::vector<Descriptor> entries;
  for (const auto& platform : platforms) {
    // The tar is a scratch file in the layout's root, reused for each platform. It is removed once
    // the content writer has stored it as a blob, or tarDirectory would pack it with the layout.
    const fs::path layerFile = layout / "layer.tar";
    writeLayer(layerFile, platform.files);
    const Descriptor layer = described(VantrelOCI::MediaTypes::imageLayer, writer.create(layerFile));
    fs::remove(layerFile);

    VantrelOCI::Image configuration;
    configuration.architecture = platform.platform.architecture();
    configuration.os = platform.platform.os();
    configuration.variant = platform.platform.variant;
    configuration.created = platform.created;
    configuration.config = platform.config;
    configuration.rootfs.type = "layers";
    const Descriptor config = described(VantrelOCI::MediaTypes::imageConfig, writer.create(configuration));

    VantrelOCI::Manifest manifest;
    manifest.schemaVersion = 2;
    manifest.mediaType = std::string(VantrelOCI::MediaTypes::imageManifest);
    manifest.config = config;
    manifest.layers = {layer};
    Descriptor entry = described(VantrelOCI::MediaTypes::imageManifest, writer.create(manifest));
    // Platform and annotations belong to the index's entry. They are set after the manifest was
    // written, so they do not affect its digest.
    entry.platform = platform.platform;
    if (!platform.annotations.empty()) entry.annotations = platform.annotations;

    entries.push_back(entry);
    image.manifests.push_back(entry);
    image.configs.push_back(config);
    image.layers.push_back(layer);
    image.totalBytes += entry.size + config.size + layer.size;
  }

  VantrelOCI::Index index;
  index.schemaVersion = 2;
  index.mediaType = std::string(VantrelOCI::MediaTypes::index);
  index.manifests = entries;
  image.index = described(VantrelOCI::MediaTypes::index, writer.create(index));
  image.totalBytes += image.index.size;

  std::vector<Descriptor> listed;
  // The images already listed are read before index.json is written again below, or a second
  // writeImage on the same layout would drop the first one's name.
  if (fs::exists(layout / "index.json"))
    listed = VantrelOCI::LocalOCILayoutClient::loadIndexFromOCILayout(layout).manifests;
  // The name goes on a copy, so the returned image.index does not carry the reference annotation.
  Descriptor named = image.index;
  VantrelOCI::LocalOCILayoutClient::setImageReferenceAnnotation(named, name);
  listed.push_back(named);
  VantrelOCI::LocalOCILayoutClient::createOCILayoutStructure(layout, listed);
  return image;
}

void tarDirectory(const fs::path& directory, const fs::path& archive,
                  const std::map<std::string, std::string>& extraMembers) {
  auto writer = tarWriter(VantrelArchive::Format::pax, archive);
  writer.archiveDirectory(directory);
  writeFiles(writer, extraMembers);
  writer.finishEncoding();
}

// The constructor and the macro that skips both take these options, so the check is made for the
// same kind of registry that the test then starts.
testsupport::RegistryFixture::Options TestRegistry::options() {
  testsupport::RegistryFixture::Options options;
  options.tls = true;
  options.username = username;
  options.password = password;
  return options;
}

void TestRegistry::seed(const fs::path& layout, const std::string& name,
                        const std::string& repositoryAndTag) const {
  // The --all flag copies every platform of the index instead of the host's alone.
  testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--all", "--dest-tls-verify=false",
                                    "--dest-creds", std::string(username) + ":" + password,
                                    "oci:" + layout.string() + ":" + name,
                                    "docker://" + reference(repositoryAndTag)});
}

std::string TestRegistry::rawManifest(const std::string& repositoryAndTag) const {
  // With --raw skopeo prints the manifest's bytes unparsed, which digest needs: reformatted JSON
  // would hash to another value.
  return testsupport::runExpectingSuccess({"skopeo", "inspect", "--raw", "--tls-verify=false", "--creds",
                                           std::string(username) + ":" + password,
                                           "docker://" + reference(repositoryAndTag)});
}

std::string TestRegistry::digest(const std::string& repositoryAndTag) const {
  return VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(rawManifest(repositoryAndTag))).description();
}

}  // namespace imagesservicetest
