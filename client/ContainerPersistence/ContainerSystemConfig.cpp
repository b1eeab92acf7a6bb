/*
 * Composes the built-in defaults for the settings records from version texts, the host
 * architecture and build-time digests. The functions in DefaultSources are pure text builders that
 * take their inputs as arguments, and the records' static members feed them the values of the
 * running build. Memory sizes, the kernel URL and the kernel digest are computed once and shared
 * by reference, while image names are composed anew at each call.
 */
#include "ContainerPersistence/ContainerSystemConfig.h"

#include "CVersion/CVersion.h"
#include "VantrelOCI/Platform.h"

namespace ContainerPersistence {

namespace DefaultSources {

namespace {
// Appears twice in the archive URL, as the release directory and inside the file name; both come
// from this one constant.
constexpr std::string_view kernelRelease = "3.32.0";
}

std::string builderImage(std::string_view builderShimVersion) {
  return std::string(imageRegistryHost) + "/veduv" +
         "/container-builder-shim/builder:" + std::string(builderShimVersion);
}

std::string vminitImage(std::string_view runtimeVersion) {
  // "latest" yields a bare name with no registry host, whereas "1.2.0" yields
  // "ghcr.io/veduv/vantrel/vminit:1.2.0".
  if (runtimeVersion == "latest") return "vminit:latest";
  return std::string(imageRegistryHost) + "/veduv/vantrel/vminit:" + std::string(runtimeVersion);
}

std::string kernelArchiveURL(std::string_view architecture) {
  const std::string release(kernelRelease);
  return "https://" + std::string(kernelDownloadHost) +
         "/kata-containers/kata-containers/releases/download/" + release + "/kata-static-" + release + "-" +
         std::string(architecture) + ".tar.zst";
}

std::string kernelArchiveDigest(std::string_view architecture) {
  // Stays empty for an architecture other than the two below. The result is then an empty string,
  // not a bare "sha256:" prefix.
  std::string_view hex;
  if (architecture == "arm64") hex = NARVO_KERNEL_SHA256_ARM64;
  if (architecture == "amd64") hex = NARVO_KERNEL_SHA256_AMD64;
  return hex.empty() ? std::string() : "sha256:" + std::string(hex);
}

}  // namespace DefaultSources

namespace {

// The guest kernel runs on the host's own processor architecture.
std::string hostArchitecture() {
  return VantrelOCI::Platform::current().architecture();
}

}  // namespace

const MemorySize& BuildConfig::defaultMemory() {
  // A function-local static is built on first use, so records made during another file's static
  // initialisation still find it ready.
  static const MemorySize size("2048MB");
  return size;
}

std::string BuildConfig::defaultImage() {
  return DefaultSources::builderImage(get_container_builder_shim_version());
}

const MemorySize& ContainerConfig::defaultMemory() {
  static const MemorySize size("1g");
  return size;
}

const std::string KernelConfig::defaultBinaryPath =
    "opt/kata/share/kata-containers/vmlinux-6.18.35-197-debug";

const URL& KernelConfig::defaultURL() {
  static const URL url = *URL::parse(DefaultSources::kernelArchiveURL(hostArchitecture()));
  return url;
}

const std::string& KernelConfig::defaultDigest() {
  // Uses the same architecture source as defaultURL, which keeps the default digest paired with
  // the default archive.
  static const std::string digest = DefaultSources::kernelArchiveDigest(hostArchitecture());
  return digest;
}

std::string VminitConfig::defaultImage() {
  return DefaultSources::vminitImage(get_vantrel_version());
}

}  // namespace ContainerPersistence

// The JSON coding of the records, compiled once here for every file that uses it.
template struct JSONCoding::RecordCoding<ContainerPersistence::BuildConfig>;
// Each of these definitions answers an `extern template` line in the header; adding or dropping
// one there needs the same change here. KernelConfig has no entry because its coding does not
// derive from RecordCoding.
template struct JSONCoding::RecordCoding<ContainerPersistence::ContainerConfig>;
template struct JSONCoding::RecordCoding<ContainerPersistence::DNSConfig>;
template struct JSONCoding::RecordCoding<ContainerPersistence::NetworkConfig>;
template struct JSONCoding::RecordCoding<ContainerPersistence::RegistryConfig>;
template struct JSONCoding::RecordCoding<ContainerPersistence::VminitConfig>;
template struct JSONCoding::RecordCoding<ContainerPersistence::ContainerSystemConfig>;
