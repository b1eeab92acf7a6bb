/*
 * Stores a sandbox's configuration as a JSON file, reads it back, and defines the JSON form of the
 * records exchanged with the runtime service. Writing goes through encode() and an atomic
 * replacement; reading loads the whole file and passes it to decode(). The runtime's private bytes
 * travel as base64 text, because a JSON string cannot hold arbitrary bytes. Each encoder and its
 * decoder must agree on the keys.
 */
#include "Services/Runtime/Client/RuntimeConfiguration.h"

#include <openssl/evp.h>

#include "JSONCoding/Date.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/AtomicFile.h"
#include "VantrelOS/WholeFile.h"

using RuntimeClient::LinuxRuntimeData;
using RuntimeClient::NetworkBootstrapInfo;
using RuntimeClient::RuntimeConfiguration;
using RuntimeClient::SandboxSnapshot;

namespace {

std::string base64Encode(const std::string& bytes) {
  // Every started group of 3 bytes takes 4 characters: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is
  // not counted in its result.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Gives nullopt for text that is not base64. Whole groups of 4 characters are required, so
// unpadded text is refused.
std::optional<std::string> base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(length);
  // Each '=' stands for one byte too many. "AQI=" decodes to a length of 3 and is cut to 2; "AQ=="
  // is cut from 3 to 1.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  bytes.resize(size);
  return bytes;
}

}  // namespace

void RuntimeConfiguration::writeRuntimeConfiguration() const {
  const auto file = runtimeConfigurationPath();
  std::filesystem::create_directories(file.parent_path());
  // Encoded in full before the file is touched, so a failure here leaves the earlier file in
  // place.
  const std::string bytes = JSONCoding::encode(*this);
  VantrelOS::replaceFileAtomically(file, bytes);
}

RuntimeConfiguration RuntimeConfiguration::readRuntimeConfiguration(const std::filesystem::path& directory) {
  const auto file = directory / fileName;
  std::string bytes;
  try {
    bytes = VantrelOS::readWholeFile(file);
  } catch (const std::system_error&) {
    throw VantrelError(VantrelError::Code::notFound,
                       "runtime configuration file not found at path: " + file.string());
  }
  return JSONCoding::decode<RuntimeConfiguration>(bytes);
}

std::size_t std::hash<RuntimeClient::NetworkInterfaceKey>::operator()(
    const RuntimeClient::NetworkInterfaceKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.plugin);
  const auto combine = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  // Whether a variant exists is mixed in before its text, so an absent variant and an empty one,
  // which compare unequal, feed different input to the hash.
  combine(key.variant ? 1 : 0);
  if (key.variant) combine(std::hash<std::string>{}(*key.variant));
  return seed;
}

void JSONCoding::Coding<RuntimeConfiguration>::encode(Encoder& e, const RuntimeConfiguration& value) {
  e.makeObject();
  e.encode("path", value.path);
  e.encode("initialFilesystem", value.initialFilesystem);
  e.encode("kernel", value.kernel);
  e.encodeIfPresent("containerConfiguration", value.containerConfiguration);
  e.encodeIfPresent("containerRootFilesystem", value.containerRootFilesystem);
  e.encodeIfPresent("options", value.options);
  if (value.runtimeData) e.encode("runtimeData", base64Encode(*value.runtimeData));
  e.encodeIfPresent("containerWritableLayer", value.containerWritableLayer);
}

RuntimeConfiguration JSONCoding::Coding<RuntimeConfiguration>::decode(const Decoder& d) {
  d.requireObject();
  // Filled by position, so the order must follow the struct's members. The nullopt holds the place
  // of runtimeData, which needs base64 decoding and is set below.
  RuntimeConfiguration configuration{
      d.decode<std::filesystem::path>("path"),
      d.decode<ContainerResource::Filesystem>("initialFilesystem"),
      d.decode<Vantrel::Kernel>("kernel"),
      d.decodeIfPresent<ContainerResource::ContainerConfiguration>("containerConfiguration"),
      d.decodeIfPresent<ContainerResource::Filesystem>("containerRootFilesystem"),
      d.decodeIfPresent<ContainerResource::ContainerCreateOptions>("options"),
      std::nullopt,
      d.decodeIfPresent<ContainerResource::Filesystem>("containerWritableLayer")};
  if (const auto text = d.decodeIfPresent<std::string>("runtimeData")) {
    configuration.runtimeData = base64Decode(*text);
    // Bad text is reported as corrupted data, so it is not mistaken for a record without
    // runtimeData.
    if (!configuration.runtimeData)
      d.fail(DecodingError::Kind::dataCorrupted, "runtimeData is not base64 text");
  }
  return configuration;
}

void JSONCoding::Coding<SandboxSnapshot>::encode(Encoder& e, const SandboxSnapshot& value) {
  e.makeObject();
  e.encode("status", value.status);
  e.encode("networks", value.networks);
  e.encode("containers", value.containers);
}

SandboxSnapshot JSONCoding::Coding<SandboxSnapshot>::decode(const Decoder& d) {
  d.requireObject();
  // All three keys are required; a sandbox without networks or containers is written with empty
  // arrays.
  return {d.decode<ContainerResource::RuntimeStatus>("status"),
          d.decode<std::vector<ContainerResource::Attachment>>("networks"),
          d.decode<std::vector<ContainerResource::ContainerSnapshot>>("containers")};
}

void JSONCoding::Coding<NetworkBootstrapInfo>::encode(Encoder& e, const NetworkBootstrapInfo& value) {
  e.makeObject();
  e.encode("plugin", value.plugin);
  e.encodeIfPresent("attachment", value.attachment);
  e.encodeIfPresent("mode", value.mode);
}

NetworkBootstrapInfo JSONCoding::Coding<NetworkBootstrapInfo>::decode(const Decoder& d) {
  d.requireObject();
  return NetworkBootstrapInfo(d.decode<std::string>("plugin"),
                              d.decodeIfPresent<ContainerResource::Attachment>("attachment"),
                              d.decodeIfPresent<ContainerResource::NetworkMode>("mode"));
}

void JSONCoding::Coding<LinuxRuntimeData>::encode(Encoder& e, const LinuxRuntimeData& value) {
  // Made even when there is no variant, so the result is then an empty object, which decode()
  // reads back as an absent variant.
  e.makeObject();
  e.encodeIfPresent("variant", value.variant);
}

LinuxRuntimeData JSONCoding::Coding<LinuxRuntimeData>::decode(const Decoder& d) {
  d.requireObject();
  return {d.decodeIfPresent<std::string>("variant")};
}
