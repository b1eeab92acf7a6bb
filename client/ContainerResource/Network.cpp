/*
 * Holds the rules for network names and modes and converts network definitions, status and records
 * to and from JSON. A definition passes the name check in its constructor, and decoding goes
 * through that same constructor, so stored records meet the rule that new ones do. The decoder
 * first settles older and current spellings into one set of values, then builds the object and
 * restores its creation date.
 */
#include "ContainerResource/Network.h"

#include <cctype>

#include "ContainerResource/ManagedResource.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/NamedGroupRegex.h"

namespace ContainerResource {

static_assert(ManagedResource<NetworkResource>);

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range below. The casts to unsigned char are needed because
  // std::tolower is undefined for negative char values.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string_view rawValue(NetworkMode mode) {
  return JSONCoding::Coding<NetworkMode>::name(mode);
}

std::optional<NetworkMode> networkModeFromRawValue(std::string_view text) {
  return JSONCoding::Coding<NetworkMode>::fromName(text);
}

std::optional<NetworkMode> networkMode(std::string_view text) {
  // Walks the same table the JSON coding uses, so a mode added there is recognised here too.
  // "HOSTONLY" gives hostOnly.
  for (const auto& [mode, name] : JSONCoding::Coding<NetworkMode>::cases)
    if (equalsIgnoringCase(name, text)) return mode;
  return std::nullopt;
}

NetworkConfiguration::NetworkConfiguration(std::string name, NetworkMode mode,
                                           std::optional<VantrelExtras::CIDRv4> ipv4Subnet,
                                           std::optional<VantrelExtras::CIDRv6> ipv6Subnet,
                                           ResourceLabels labels, std::string plugin,
                                           std::map<std::string, std::string> options)
    : name_(std::move(name)),
      mode_(mode),
      creationDate_(JSONCoding::Date::now()),
      ipv4Subnet_(std::move(ipv4Subnet)),
      ipv6Subnet_(std::move(ipv6Subnet)),
      labels_(std::move(labels)),
      plugin_(std::move(plugin)),
      options_(std::move(options)) {
  // Checks the member, since the parameter was moved from above. Throwing here means no object
  // with a bad name comes into being.
  if (!NetworkResource::nameValid(name_))
    throw VantrelError(VantrelError::Code::invalidArgument, "invalid network name: " + name_);
}

std::string NetworkResource::generateId() {
  return generateDefaultId();
}

bool NetworkResource::nameValid(std::string_view name) {
  try {
    // The optional group lets a single character pass. With it the longest name is 1 + 61 + 1 = 63
    // characters, and the last must be a letter or digit, so "a-b" passes and "a-" does not.
    static const VantrelOCI::NamedGroupRegex pattern("^[a-z0-9](?:[a-z0-9._-]{0,61}[a-z0-9])?$");
    return pattern.matchesEntirely(name);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ContainerResource

namespace JSONCoding {

using ContainerResource::NetworkConfiguration;
using ContainerResource::NetworkResource;
using ContainerResource::NetworkStatus;
using StringMap = std::map<std::string, std::string>;

void Coding<NetworkConfiguration>::encode(Encoder& e, const NetworkConfiguration& value) {
  e.encode("name", value.name());
  e.encode("creationDate", value.creationDate());
  e.encode("mode", value.mode());
  e.encodeIfPresent("ipv4Subnet", value.ipv4Subnet());
  e.encodeIfPresent("ipv6Subnet", value.ipv6Subnet());
  e.encode("labels", value.labels());
  e.encode("plugin", value.plugin());
  e.encode("options", value.options());
}

NetworkConfiguration Coding<NetworkConfiguration>::decode(const Decoder& d) {
  d.requireObject();
  auto name = d.decodeIfPresent<std::string>("name");
  // "id" is consulted only when "name" yields nothing, and here it is no longer optional.
  if (!name) name = d.decode<std::string>("id");
  // The fallback is a fixed date, not the time of reading, so a record without one decodes to the
  // same value each time.
  auto creationDate = d.decode("creationDate", Date::fromUnixSeconds(0));
  auto mode = d.decode<ContainerResource::NetworkMode>("mode");

  auto ipv4Text = d.decodeIfPresent<std::string>("ipv4Subnet");
  // The current key wins when both are there. The text is parsed as a subnet only after the
  // choice, so an ignored "subnet" is never looked at.
  if (!ipv4Text) ipv4Text = d.decodeIfPresent<std::string>("subnet");
  std::optional<VantrelExtras::CIDRv4> ipv4Subnet;
  if (ipv4Text) ipv4Subnet.emplace(*ipv4Text);

  std::optional<VantrelExtras::CIDRv6> ipv6Subnet;
  if (auto ipv6Text = d.decodeIfPresent<std::string>("ipv6Subnet")) ipv6Subnet.emplace(*ipv6Text);

  ContainerResource::ResourceLabels labels(d.decode("labels", StringMap{}));

  // These defaults stand when the record has neither plugin key. "plugin" takes precedence, and
  // options are read only beside it. In the "pluginInfo" form a variant becomes an option: plugin
  // "p" with variant "x" gives plugin "p" and options {"variant": "x"}.
  std::string plugin(NetworkConfiguration::defaultPlugin);
  StringMap options;
  if (d.contains("plugin")) {
    plugin = d.decode<std::string>("plugin");
    options = d.decode("options", StringMap{});
  } else if (d.contains("pluginInfo")) {
    Decoder pluginInfo = d.member("pluginInfo");
    pluginInfo.requireObject();
    plugin = pluginInfo.decode<std::string>("plugin");
    if (auto variant = pluginInfo.decodeIfPresent<std::string>("variant"))
      options.emplace("variant", *variant);
  }

  NetworkConfiguration value(std::move(*name), mode, std::move(ipv4Subnet), std::move(ipv6Subnet),
                             std::move(labels), std::move(plugin), std::move(options));
  // The constructor has stamped the current time, so the stored date must be put back afterwards.
  // The class has no setter; its friend declaration allows this write.
  value.creationDate_ = creationDate;
  return value;
}

void Coding<NetworkStatus>::encode(Encoder& e, const NetworkStatus& value) {
  e.encode("ipv4Subnet", value.ipv4Subnet());
  e.encode("ipv4Gateway", value.ipv4Gateway());
  e.encodeIfPresent("ipv6Subnet", value.ipv6Subnet());
}

NetworkStatus Coding<NetworkStatus>::decode(const Decoder& d) {
  d.requireObject();
  // The subnet and gateway are read before the constructor call, so their errors come ahead of one
  // from the IPv6 subnet.
  auto ipv4Subnet = d.decode<VantrelExtras::CIDRv4>("ipv4Subnet");
  auto ipv4Gateway = d.decode<VantrelExtras::IPv4Address>("ipv4Gateway");
  return NetworkStatus(std::move(ipv4Subnet), ipv4Gateway,
                       d.decodeIfPresent<VantrelExtras::CIDRv6>("ipv6Subnet"));
}

void Coding<NetworkResource>::encode(Encoder& e, const NetworkResource& value) {
  // The id is the configuration's name, so the same text appears again inside "configuration".
  e.encode("id", value.id());
  e.encode("configuration", value.configuration());
  e.encode("status", value.status());
}

NetworkResource Coding<NetworkResource>::decode(const Decoder& d) {
  d.requireObject();
  auto configuration = d.decode<NetworkConfiguration>("configuration");
  return NetworkResource(std::move(configuration), d.decode<NetworkStatus>("status"));
}

}  // namespace JSONCoding
