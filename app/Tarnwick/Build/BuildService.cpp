/*
 * Turns a build request into an image in the local image store. The public overloads wrap the
 * progress sink so that an empty one can be called, then hand over to run, which checks the
 * Dockerfile and the context before it connects to the builder. The builder exports an OCI archive
 * into a directory made for this one build, and the archive has to be loaded, unpacked and tagged
 * before that directory is deleted on return. Failures that are not yet a CLIError are wrapped on
 * the way out.
 */
#include "Tarnwick/Build/BuildService.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "ContainerBuild/BuildExport.h"
#include "ContainerBuild/Builder.h"
#include "ContainerCommands/BuildCommand/BuildExportDirectory.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerImagesService/Client/RemoteContentStoreClient.h"
#include "Tarnwick/Backend/Backend.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Build/BuilderConnection.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Reference.h"

namespace BuildService {

namespace {

namespace fs = std::filesystem;

// The builder refuses Dockerfiles from this size on.
constexpr std::uintmax_t dockerfileLimit = 16384;

std::vector<std::uint8_t> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
  return bytes;
}

// Never larger than the limit's worth of bytes plus one: enough to refuse it.
std::vector<std::uint8_t> readDockerfile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  std::vector<std::uint8_t> bytes;
  char piece[8192];
  // The last piece is usually short: read() then reports failure although gcount() still holds
  // bytes, so the second condition keeps them. A file of 10000 bytes gives 8192, then 1808, and
  // the next pass reads nothing and ends the loop.
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    bytes.insert(bytes.end(), piece, piece + in.gcount());
    // Two full pieces make 16384 bytes and reach the limit, so a huge file is not read any
    // further.
    if (bytes.size() >= dockerfileLimit) break;
  }
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
  return bytes;
}

// A missing ignore file and an unreadable one look the same here: both give nullopt and the build
// goes on without it. The name is the Dockerfile's path with a suffix, so "app/Dockerfile" leads
// to "app/Dockerfile.dockerignore".
std::optional<std::vector<std::uint8_t>> readIgnoreFile(const std::string& dockerfilePath) {
  try {
    return readWhole(dockerfilePath + ".dockerignore");
  } catch (...) {
    return std::nullopt;
  }
}

// Expects a path with its symbolic links resolved. The trailing slash in the prefixes keeps a
// neighbour such as "/tmpfiles/app" from matching.
bool underTemporaryDirectory(const fs::path& resolved) {
  const std::string text = resolved.string();
  return text.starts_with("/private/tmp/") || text.starts_with("/tmp/");
}

// Removes the export directory, with everything in it, however the build ends.
struct ExportDirectory {
  fs::path path;
  ~ExportDirectory() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string run(const Request& request, const ProgressSink& progress, const BuilderConnection& connection,
                std::stop_token stop) {
  const std::string command = "build " + request.tag;

  auto dockerfile = readDockerfile(request.dockerfilePath);
  if (dockerfile.size() >= dockerfileLimit) {
    // The whole size, as the user sees it in a file listing.
    std::error_code error;
    // Reading stopped at the limit, so the bytes in memory would understate a larger file. Their
    // count is used only if the file system cannot tell the size.
    const auto size = fs::file_size(request.dockerfilePath, error);
    throw CLIError(command, "Dockerfile is " + std::to_string(error ? dockerfile.size() : size) +
                                " bytes; the builder currently rejects files over 16 KiB");
  }
  auto dockerignore = readIgnoreFile(request.dockerfilePath);

  std::error_code error;
  if (!fs::is_directory(request.contextDir, error))
    throw CLIError(command, "context directory not found: " + request.contextDir);
  // Must follow the directory check, because canonical() throws on a path that does not exist.
  // Following links also catches a context that merely points into a temporary directory.
  const fs::path resolved = fs::canonical(request.contextDir);
  if (underTemporaryDirectory(resolved))
    throw CLIError(
        command,
        "build contexts under /tmp aren't supported by the platform's file sync — move the context to "
        "another location (e.g. your home directory)");

  const auto reference = VantrelOCI::Reference::parse(request.tag);
  reference->normalize();
  const std::string referenceText = reference->description();

  progress("Connecting to builder…");
  const auto systemConfig = Backend::systemConfig();
  // Connecting comes before the export directory is made, so a builder that cannot be reached
  // leaves no directory behind.
  const auto builder = connection.connect(progress, stop);
  const auto health = ContainerAPIClient::ClientHealthCheck::ping(std::chrono::seconds(10));

  const std::string buildID = VantrelExtras::randomUUIDText();
  // Lives until run returns or throws, so whatever needs the archive has to happen inside this
  // function.
  const ExportDirectory exportDirectory{ContainerCommands::makeBuildExportDirectory(health.appRoot, buildID)};

  auto output = ContainerBuild::BuildExport::parse("type=oci");
  output.destination = exportDirectory.path / "out.tar";

  progress("Building " + referenceText + "…");
  ContainerBuild::BuildConfig config;
  config.buildID = buildID;
  config.contentStore = std::make_shared<ContainerImagesServiceClient::RemoteContentStoreClient>();
  config.buildArgs = request.buildArgs;
  config.contextDir = request.contextDir;
  // The Dockerfile's bytes are moved out here, so the size check above has to stay ahead of this
  // line.
  config.dockerfile = std::move(dockerfile);
  config.dockerignore = std::move(dockerignore);
  config.labels = request.labels;
  config.noCache = request.noCache;
  config.platforms = {VantrelOCI::Platform(request.arch, "linux")};
  config.tags = {referenceText};
  config.target = request.target;
  config.quiet = false;
  config.exports = {output};
  config.pull = request.pull;
  config.containerSystemConfig = systemConfig;
  builder->build(config, stop);

  progress("Loading built image…");
  if (!output.destination) throw CLIError(command, "missing export destination");
  const auto loaded = ContainerAPIClient::ClientImage::load(output.destination->string(), false);
  // One rejected member fails the whole build before any of the loaded images is unpacked or
  // tagged.
  if (!loaded.rejectedMembers.empty()) throw CLIError(command, "built archive contains invalid members");
  for (const auto& image : loaded.images) {
    image.unpack(std::nullopt);
    // Stored under the name every other operation looks it up by: a
    // reference that names no registry gets the configured one.
    (void)image.tag(ContainerAPIClient::ClientImage::normalizeReference(referenceText, systemConfig));
  }
  // The caller gets the reference that was passed to the builder, not the store name computed for
  // tagging.
  return referenceText;
}

}  // namespace

std::string build(const Request& request, const ProgressSink& progress, std::stop_token stop) {
  return build(request, progress, BuilderConnection::platform(), stop);
}

std::string build(const Request& request, const ProgressSink& progress, const BuilderConnection& connection,
                  std::stop_token stop) {
  // Holds the caller's sink by reference, which is enough because run finishes before this
  // function returns. Code further down can call it without testing for an empty function.
  const ProgressSink sink = [&progress](const std::string& line) {
    if (progress) progress(line);
  };
  try {
    return run(request, sink, connection, stop);
  } catch (const CLIError&) {
    // Has to come before the catch-all, which would otherwise wrap an error that already names its
    // command.
    throw;
  } catch (...) {
    throw CLIError::wrap("build " + request.tag, std::current_exception());
  }
}

}  // namespace BuildService
