// The container platform's system-wide settings: one record with eight
// sections, each read from its own TOML table. Every key is optional; an
// absent key takes its built-in default. The records cannot be changed once
// made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ContainerPersistence/ConfigSnapshotDecoder.h"
#include "ContainerPersistence/MachineConfig.h"
#include "ContainerPersistence/MemorySize.h"
#include "ContainerPersistence/URL.h"
#include "JSONCoding/JSONCoding.h"
#include "VantrelExtras/CIDR.h"

namespace ContainerPersistence {

// The settings that the defaults below are composed from.
namespace DefaultSources {
// Public registry that serves the builder and init images.
inline constexpr std::string_view imageRegistryHost = "ghcr.io";
// Release-download host of the Kata Containers project.
inline constexpr std::string_view kernelDownloadHost = "github.com";
// The public Docker Hub registry.
inline constexpr std::string_view registryDomain = "docker.io";

// The images for given version texts.
std::string builderImage(std::string_view builderShimVersion);
// The text "latest" is a special case that gives an image name without a registry host.
std::string vminitImage(std::string_view runtimeVersion);
// The kernel archive of the pinned release for an architecture ("arm64", "amd64").
std::string kernelArchiveURL(std::string_view architecture);
// The pinned SHA-256 of that archive ("sha256:<hex>"), a build setting; empty
// when the build was not given one, so that no download can pass as verified.
std::string kernelArchiveDigest(std::string_view architecture);
}  // namespace DefaultSources

// Settings for the image builder. There are no setters: values come from the member initialisers,
// from the full constructor, or from the JSON coding, which reaches the private members as a
// friend.
class BuildConfig {
 public:
  static constexpr bool defaultRosetta = true;
  static constexpr std::int64_t defaultCPUs = 2;
  static const MemorySize& defaultMemory();  // 2048MB
  static std::string defaultImage();         // composed from the builder shim version at every call

  BuildConfig() = default;
  BuildConfig(bool rosetta, std::int64_t cpus, MemorySize memory, std::string image)
      : rosetta_(rosetta), cpus_(cpus), memory_(std::move(memory)), image_(std::move(image)) {}

  bool rosetta() const { return rosetta_; }
  std::int64_t cpus() const { return cpus_; }
  const MemorySize& memory() const { return memory_; }
  const std::string& image() const { return image_; }

  friend bool operator==(const BuildConfig&, const BuildConfig&) = default;

 private:
  // fields() forms pointers to the private members below, which this friendship permits.
  friend struct JSONCoding::Coding<BuildConfig>;
  bool rosetta_ = defaultRosetta;
  std::int64_t cpus_ = defaultCPUs;
  // Copies the shared default, so each record owns its value.
  MemorySize memory_ = defaultMemory();
  // Runs for each default-constructed record, so the image follows the shim version reported at
  // that moment.
  std::string image_ = defaultImage();
};

// Has the same shape as BuildConfig but its own defaults: 4 CPUs and 1g here, against 2 CPUs and
// 2048MB there.
class ContainerConfig {
 public:
  static constexpr std::int64_t defaultCPUs = 4;
  static const MemorySize& defaultMemory();  // 1g

  ContainerConfig() = default;
  ContainerConfig(std::int64_t cpus, MemorySize memory) : cpus_(cpus), memory_(std::move(memory)) {}

  std::int64_t cpus() const { return cpus_; }
  const MemorySize& memory() const { return memory_; }

  friend bool operator==(const ContainerConfig&, const ContainerConfig&) = default;

 private:
  friend struct JSONCoding::Coding<ContainerConfig>;
  std::int64_t cpus_ = defaultCPUs;
  MemorySize memory_ = defaultMemory();
};

// The domain has no built-in default; a record without one is valid, and callers must test the
// optional before using it.
class DNSConfig {
 public:
  DNSConfig() = default;
  explicit DNSConfig(std::optional<std::string> domain) : domain_(std::move(domain)) {}

  const std::optional<std::string>& domain() const { return domain_; }

  friend bool operator==(const DNSConfig&, const DNSConfig&) = default;

 private:
  friend struct JSONCoding::Coding<DNSConfig>;
  std::optional<std::string> domain_;
};

// Ties together the kernel's path, its download URL and the digest for that download. No friend is
// declared, because its coding works through the public accessors and constructor.
class KernelConfig {
 public:
  static const std::string defaultBinaryPath;
  static const URL& defaultURL();
  // Empty when the build supplied no digest for the host's architecture, so callers must handle an
  // empty text.
  static const std::string& defaultDigest();

  // Delegates with all three defaults at once, so the URL and the digest describe the same
  // archive.
  KernelConfig() : KernelConfig(defaultBinaryPath, defaultURL(), defaultDigest()) {}
  // Takes the values as given. The rule that a different URL needs its own digest is applied in
  // decodeFrom, so code calling this directly must pass a matching pair.
  KernelConfig(std::string binaryPath, URL url, std::string digest)
      : binaryPath_(std::move(binaryPath)), url_(std::move(url)), digest_(std::move(digest)) {}

  const std::string& binaryPath() const { return binaryPath_; }
  const URL& url() const { return url_; }
  const std::string& digest() const { return digest_; }

  friend bool operator==(const KernelConfig&, const KernelConfig&) = default;

 private:
  std::string binaryPath_;
  URL url_;
  std::string digest_;
};

// The IPv4 and IPv6 subnets are independent: either, both or neither may be set, and an unset one
// stays an empty optional.
class NetworkConfig {
 public:
  NetworkConfig() = default;
  NetworkConfig(std::optional<VantrelExtras::CIDRv4> subnet, std::optional<VantrelExtras::CIDRv6> subnetv6)
      : subnet_(std::move(subnet)), subnetv6_(std::move(subnetv6)) {}

  const std::optional<VantrelExtras::CIDRv4>& subnet() const { return subnet_; }
  const std::optional<VantrelExtras::CIDRv6>& subnetv6() const { return subnetv6_; }

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;

 private:
  friend struct JSONCoding::Coding<NetworkConfig>;
  std::optional<VantrelExtras::CIDRv4> subnet_;
  std::optional<VantrelExtras::CIDRv6> subnetv6_;
};

class RegistryConfig {
 public:
  // Builds an owning string from the string_view constant, since the member it initialises is a
  // std::string.
  static std::string defaultDomain() { return std::string(DefaultSources::registryDomain); }

  RegistryConfig() = default;
  explicit RegistryConfig(std::string domain) : domain_(std::move(domain)) {}

  const std::string& domain() const { return domain_; }

  friend bool operator==(const RegistryConfig&, const RegistryConfig&) = default;

 private:
  friend struct JSONCoding::Coding<RegistryConfig>;
  std::string domain_ = defaultDomain();
};

// Holds the init image name. A default-constructed record takes the name composed from the runtime
// version, while the explicit constructor stores the given text as it is.
class VminitConfig {
 public:
  static std::string defaultImage();  // composed from the runtime version at every call

  VminitConfig() = default;
  explicit VminitConfig(std::string image) : image_(std::move(image)) {}

  const std::string& image() const { return image_; }

  friend bool operator==(const VminitConfig&, const VminitConfig&) = default;

 private:
  friend struct JSONCoding::Coding<VminitConfig>;
  std::string image_ = defaultImage();
};

// Gathers the sections by value, so a copy of this record shares no section with the original.
// Adding a section means extending the constructor, the members and the field list in its coding
// below.
class ContainerSystemConfig {
 public:
  // Every section at its defaults.
  ContainerSystemConfig() = default;
  // Parameters are taken by value and moved into place, so a caller can hand over temporaries
  // without a copy.
  ContainerSystemConfig(BuildConfig build, ContainerConfig container, DNSConfig dns, KernelConfig kernel,
                        MachineConfig machine, NetworkConfig network, RegistryConfig registry,
                        VminitConfig vminit)
      : build_(std::move(build)),
        container_(std::move(container)),
        dns_(std::move(dns)),
        kernel_(std::move(kernel)),
        machine_(std::move(machine)),
        network_(std::move(network)),
        registry_(std::move(registry)),
        vminit_(std::move(vminit)) {}

  const BuildConfig& build() const { return build_; }
  const ContainerConfig& container() const { return container_; }
  const DNSConfig& dns() const { return dns_; }
  const KernelConfig& kernel() const { return kernel_; }
  const MachineConfig& machine() const { return machine_; }
  const NetworkConfig& network() const { return network_; }
  const RegistryConfig& registry() const { return registry_; }
  const VminitConfig& vminit() const { return vminit_; }

  // Compares section by section, and each section compares its own members, so two records are
  // equal when all their settings are, whether a value was written out or came from a default.
  friend bool operator==(const ContainerSystemConfig&, const ContainerSystemConfig&) = default;

 private:
  friend struct JSONCoding::Coding<ContainerSystemConfig>;
  BuildConfig build_;
  ContainerConfig container_;
  DNSConfig dns_;
  KernelConfig kernel_;
  // The one section with an explicit initialiser: its defaults come from defaultConfig(), where
  // the others rely on their default constructors.
  MachineConfig machine_ = MachineConfig::defaultConfig();
  NetworkConfig network_;
  RegistryConfig registry_;
  VminitConfig vminit_;
};

}  // namespace ContainerPersistence

// Each record is described once: field lists where every key simply falls
// back to its default, a `decodeFrom` body where reading needs checks. The
// JSON coder and the configuration snapshot decoder both walk these.

template <>
struct JSONCoding::Coding<ContainerPersistence::BuildConfig>
    : JSONCoding::RecordCoding<ContainerPersistence::BuildConfig> {
  using T = ContainerPersistence::BuildConfig;
  // The strings are the key names as they stand in the configuration, so renaming one changes the
  // file format, while renaming a member does not. A table holding just cpus = 8 gives 8 CPUs and
  // leaves rosetta, memory and image at their defaults.
  static constexpr auto fields() {
    return std::tuple{
        field("rosetta", &T::rosetta_, Presence::defaulted), field("cpus", &T::cpus_, Presence::defaulted),
        field("memory", &T::memory_, Presence::defaulted), field("image", &T::image_, Presence::defaulted)};
  }
};
// Stops each including file from instantiating the coding itself; the single instantiation is in
// the .cpp file.
extern template struct JSONCoding::RecordCoding<ContainerPersistence::BuildConfig>;

template <>
struct JSONCoding::Coding<ContainerPersistence::ContainerConfig>
    : JSONCoding::RecordCoding<ContainerPersistence::ContainerConfig> {
  using T = ContainerPersistence::ContainerConfig;
  // Both keys are defaulted, so an empty table is equivalent to no table at all.
  static constexpr auto fields() {
    return std::tuple{field("cpus", &T::cpus_, Presence::defaulted),
                      field("memory", &T::memory_, Presence::defaulted)};
  }
};
extern template struct JSONCoding::RecordCoding<ContainerPersistence::ContainerConfig>;

template <>
struct JSONCoding::Coding<ContainerPersistence::DNSConfig>
    : JSONCoding::RecordCoding<ContainerPersistence::DNSConfig> {
  using T = ContainerPersistence::DNSConfig;
  // No default presence is named here, as the member is an optional that is empty in a default
  // record.
  static constexpr auto fields() { return std::tuple{field("domain", &T::domain_)}; }
};
extern template struct JSONCoding::RecordCoding<ContainerPersistence::DNSConfig>;

template <>
struct JSONCoding::Coding<ContainerPersistence::NetworkConfig>
    : JSONCoding::RecordCoding<ContainerPersistence::NetworkConfig> {
  using T = ContainerPersistence::NetworkConfig;
  // Both members are optionals, so each subnet can be left out without affecting the other.
  static constexpr auto fields() {
    return std::tuple{field("subnet", &T::subnet_), field("subnetv6", &T::subnetv6_)};
  }
};
extern template struct JSONCoding::RecordCoding<ContainerPersistence::NetworkConfig>;

template <>
struct JSONCoding::Coding<ContainerPersistence::RegistryConfig>
    : JSONCoding::RecordCoding<ContainerPersistence::RegistryConfig> {
  using T = ContainerPersistence::RegistryConfig;
  // The registry's domain is defaulted, unlike the DNS key of the same name, so a decoded
  // RegistryConfig has a domain even when the key is missing.
  static constexpr auto fields() { return std::tuple{field("domain", &T::domain_, Presence::defaulted)}; }
};
extern template struct JSONCoding::RecordCoding<ContainerPersistence::RegistryConfig>;

template <>
struct JSONCoding::Coding<ContainerPersistence::VminitConfig>
    : JSONCoding::RecordCoding<ContainerPersistence::VminitConfig> {
  using T = ContainerPersistence::VminitConfig;
  static constexpr auto fields() { return std::tuple{field("image", &T::image_, Presence::defaulted)}; }
};
extern template struct JSONCoding::RecordCoding<ContainerPersistence::VminitConfig>;

// Written by hand in place of a field list, because whether the digest may be absent depends on
// the value of another key, the URL.
template <>
struct JSONCoding::Coding<ContainerPersistence::KernelConfig> {
  using KernelConfig = ContainerPersistence::KernelConfig;

  // Writes all three keys, defaults included. A record with a custom URL therefore carries its
  // digest along and passes the check in decodeFrom when read back.
  static void encode(Encoder& e, const KernelConfig& value) {
    e.makeObject();
    e.encode("binaryPath", value.binaryPath());
    e.encode("url", value.url().absoluteString());
    e.encode("digest", value.digest());
  }

  // A URL other than the default needs its own digest: the built-in one
  // only vouches for the default archive.
  template <class AnyDecoder>
  static KernelConfig decodeFrom(const AnyDecoder& d) {
    using ContainerPersistence::URL;
    ContainerPersistence::requireRecord(d);
    auto binaryPath =
        d.template decodeIfPresent<std::string>("binaryPath").value_or(KernelConfig::defaultBinaryPath);
    // Starts at the default and is replaced only when the key is present. It is an optional
    // because parse reports malformed text by returning an empty one.
    std::optional<URL> url = KernelConfig::defaultURL();
    if (auto text = d.template decodeIfPresent<std::string>("url")) {
      url = URL::parse(*text);
      // The code below dereferences url without another test, so it relies on dataCorruptedAtKey
      // not returning.
      if (!url) ContainerPersistence::dataCorruptedAtKey(d, "url", "invalid kernel URL '" + *text + "'");
    }
    auto digest = d.template decodeIfPresent<std::string>("digest");
    if (!digest) {
      // Compares the URL texts, not whether the key was present: writing out the default URL
      // without a digest is accepted, while any other URL without one is an error. A digest that
      // is given is used with either URL.
      if (url->absoluteString() != KernelConfig::defaultURL().absoluteString())
        ContainerPersistence::dataCorruptedAtKey(
            d, "digest", "kernel.digest is required when kernel.url is not the default URL");
      // Reached only with the default URL, the archive that this digest belongs to.
      digest = KernelConfig::defaultDigest();
    }
    return KernelConfig(std::move(binaryPath), std::move(*url), std::move(*digest));
  }

  // The JSON coder enters here and shares decodeFrom, a template over the decoder type, so the URL
  // and digest rules hold whichever decoder reads the record.
  static KernelConfig decode(const Decoder& d) { return decodeFrom(d); }
};

template <>
struct JSONCoding::Coding<ContainerPersistence::ContainerSystemConfig>
    : JSONCoding::RecordCoding<ContainerPersistence::ContainerSystemConfig> {
  using T = ContainerPersistence::ContainerSystemConfig;
  // Maps each top-level table to its section. A missing table leaves that section at its defaults,
  // and a table that is present is read by the section's own coding, so [kernel] still goes
  // through the checks above.
  static constexpr auto fields() {
    return std::tuple{field("build", &T::build_, Presence::defaulted),
                      field("container", &T::container_, Presence::defaulted),
                      field("dns", &T::dns_, Presence::defaulted),
                      field("kernel", &T::kernel_, Presence::defaulted),
                      field("machine", &T::machine_, Presence::defaulted),
                      field("network", &T::network_, Presence::defaulted),
                      field("registry", &T::registry_, Presence::defaulted),
                      field("vminit", &T::vminit_, Presence::defaulted)};
  }
};
// Placed after the section codings, which this record's own coding depends on.
extern template struct JSONCoding::RecordCoding<ContainerPersistence::ContainerSystemConfig>;
