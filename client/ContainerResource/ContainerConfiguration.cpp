/*
 * Gives the container definition its JSON form and its defaults. One table of names links the key
 * enum to the JSON text: encoding and decoding take the definition's own keys from it, and the
 * reverse lookup searches it. Encoding leaves out optionals that are empty. Decoding insists on
 * the id, the image and the initial process, builds the record from these, and then sets the other
 * fields, with defaults for absent keys so that sparser records still load.
 */
#include "ContainerResource/ContainerConfiguration.h"

namespace ContainerResource {

namespace {

// Both lookups treat a name's position as the integer value of its CodingKeys entry, so the order
// here must be that of the enum: "id" is 0 and "creationDate" is 24. A name out of place would be
// used by encode and decode alike, so a round trip would still work while files written earlier
// would be misread. A new key needs its name here and a larger size.
constexpr std::array<std::string_view, 25> codingKeyNames{"id",
                                                          "image",
                                                          "mounts",
                                                          "publishedPorts",
                                                          "publishedSockets",
                                                          "labels",
                                                          "sysctls",
                                                          "networks",
                                                          "dns",
                                                          "rosetta",
                                                          "initProcess",
                                                          "platform",
                                                          "resources",
                                                          "runtimeHandler",
                                                          "virtualization",
                                                          "ssh",
                                                          "readOnly",
                                                          "useInit",
                                                          "capAdd",
                                                          "capDrop",
                                                          "shmSize",
                                                          "stopSignal",
                                                          "maskedPaths",
                                                          "readonlyPaths",
                                                          "creationDate"};

}  // namespace

// Built at program start, in no fixed order relative to globals of other source files, so their
// initialisers must not read it.
const std::vector<std::string> ContainerConfiguration::DNSConfiguration::defaultNameservers{"1.1.1.1"};

// Takes the three values that have no default. The platform becomes that of the running host and
// the creation date the present moment, which suits a new container; decode has to replace both
// for a stored one. In the initialiser list the name in the parentheses is the parameter, not the
// member, so the members are not moved from themselves.
ContainerConfiguration::ContainerConfiguration(std::string id, ImageDescription image,
                                               ProcessConfiguration process)
    : id(std::move(id)),
      image(std::move(image)),
      initProcess(std::move(process)),
      platform(VantrelOCI::Platform::current()),
      creationDate(JSONCoding::Date::now()) {}

// A direct index without a range check; the view refers to a string literal and does not expire.
std::string_view stringValue(ContainerConfiguration::CodingKeys key) {
  return codingKeyNames[static_cast<std::size_t>(key)];
}

// The reverse of stringValue: a linear search for an exact, case-sensitive match, whose index is
// cast back to the enum. "ssh" is found at 15 and gives CodingKeys::ssh, while "SSH" or an unknown
// name gives nullopt.
std::optional<ContainerConfiguration::CodingKeys> containerConfigurationCodingKey(std::string_view text) {
  for (std::size_t i = 0; i < codingKeyNames.size(); ++i)
    if (codingKeyNames[i] == text) return static_cast<ContainerConfiguration::CodingKeys>(i);
  return std::nullopt;
}

}  // namespace ContainerResource

namespace JSONCoding {

using ContainerResource::ContainerConfiguration;
using DNSConfiguration = ContainerConfiguration::DNSConfiguration;
using Resources = ContainerConfiguration::Resources;
using Key = ContainerConfiguration::CodingKeys;

namespace {

std::string_view key(Key k) {
  return ContainerResource::stringValue(k);
}

}  // namespace

// The three lists are written even when empty, because decode requires their keys; only the domain
// may be left out.
void Coding<DNSConfiguration>::encode(Encoder& e, const DNSConfiguration& value) {
  e.encode("nameservers", value.nameservers());
  e.encodeIfPresent("domain", value.domain());
  e.encode("searchDomains", value.searchDomains());
  e.encode("options", value.options());
}

// Unlike the lists of the container record, these have no default: a "dns" object without
// "searchDomains" or "options" fails, and the whole container record fails with it.
DNSConfiguration Coding<DNSConfiguration>::decode(const Decoder& d) {
  d.requireObject();
  auto nameservers = d.decode<std::vector<std::string>>("nameservers");
  auto domain = d.decodeIfPresent<std::string>("domain");
  auto searchDomains = d.decode<std::vector<std::string>>("searchDomains");
  auto options = d.decode<std::vector<std::string>>("options");
  return DNSConfiguration(std::move(nameservers), std::move(domain), std::move(searchDomains),
                          std::move(options));
}

// The order of the calls is the order of the keys in the bundle's files, whose write style keeps
// record order. Moving a line changes the text of the file but not what decode reads from it.
void Coding<ContainerConfiguration>::encode(Encoder& e, const ContainerConfiguration& value) {
  e.encode(key(Key::id), value.id);
  e.encode(key(Key::image), value.image);
  e.encode(key(Key::mounts), value.mounts);
  e.encode(key(Key::publishedPorts), value.publishedPorts);
  e.encode(key(Key::publishedSockets), value.publishedSockets);
  e.encode(key(Key::labels), value.labels);
  e.encode(key(Key::sysctls), value.sysctls);
  e.encode(key(Key::networks), value.networks);
  e.encodeIfPresent(key(Key::dns), value.dns);
  e.encode(key(Key::rosetta), value.rosetta);
  e.encode(key(Key::initProcess), value.initProcess);
  e.encode(key(Key::platform), value.platform);
  e.encode(key(Key::resources), value.resources);
  e.encode(key(Key::runtimeHandler), value.runtimeHandler);
  e.encode(key(Key::virtualization), value.virtualization);
  e.encode(key(Key::ssh), value.ssh);
  e.encode(key(Key::readOnly), value.readOnly);
  e.encode(key(Key::useInit), value.useInit);
  e.encode(key(Key::capAdd), value.capAdd);
  e.encode(key(Key::capDrop), value.capDrop);
  // For these optionals an absent key and an empty value are different things: an empty
  // maskedPaths list is written as a list and read back as one, while an unset one is left out and
  // stays unset.
  e.encodeIfPresent(key(Key::shmSize), value.shmSize);
  e.encodeIfPresent(key(Key::stopSignal), value.stopSignal);
  e.encodeIfPresent(key(Key::maskedPaths), value.maskedPaths);
  e.encodeIfPresent(key(Key::readonlyPaths), value.readonlyPaths);
  e.encode(key(Key::creationDate), value.creationDate);
}

// Reads only the keys it knows, and takes the required ones first. The result is a fresh record,
// so a failure at any key throws and leaves no half-filled record with the caller.
ContainerConfiguration Coding<ContainerConfiguration>::decode(const Decoder& d) {
  d.requireObject();
  auto id = d.decode<std::string>(key(Key::id));
  auto image = d.decode<ContainerResource::ImageDescription>(key(Key::image));
  auto mounts = d.decode(key(Key::mounts), std::vector<ContainerResource::Filesystem>{});
  auto publishedPorts = d.decode(key(Key::publishedPorts), std::vector<ContainerResource::PublishPort>{});
  auto publishedSockets =
      d.decode(key(Key::publishedSockets), std::vector<ContainerResource::PublishSocket>{});
  auto labels = d.decode(key(Key::labels), std::map<std::string, std::string>{});
  auto sysctls = d.decode(key(Key::sysctls), std::map<std::string, std::string>{});
  // Present means required: an explicit null fails rather than reading as empty.
  std::vector<ContainerResource::AttachmentConfiguration> networks;
  if (d.json().contains(key(Key::networks)))
    networks = d.decode<std::vector<ContainerResource::AttachmentConfiguration>>(key(Key::networks));
  auto dns = d.decodeIfPresent<DNSConfiguration>(key(Key::dns));
  auto rosetta = d.decode(key(Key::rosetta), false);
  auto initProcess = d.decode<ContainerResource::ProcessConfiguration>(key(Key::initProcess));

  // The constructor needs the three required values, which is why they are read before it. It also
  // sets the platform to this host's and the date to now, so both are dealt with again below.
  ContainerConfiguration value(std::move(id), std::move(image), std::move(initProcess));
  value.mounts = std::move(mounts);
  value.publishedPorts = std::move(publishedPorts);
  value.publishedSockets = std::move(publishedSockets);
  value.labels = std::move(labels);
  value.sysctls = std::move(sysctls);
  value.networks = std::move(networks);
  value.dns = std::move(dns);
  value.rosetta = rosetta;
  // A record without a platform keeps the one set by the constructor, so the same file can read
  // differently on hosts of different architecture.
  if (auto platform = d.decodeIfPresent<VantrelOCI::Platform>(key(Key::platform)))
    value.platform = std::move(*platform);
  value.resources = d.decode(key(Key::resources), Resources{});
  // The default is the value the new record already holds, so the handler's default name is kept
  // in one place, the class itself. The argument is evaluated before the assignment, so reading
  // and setting the same field is fine.
  value.runtimeHandler = d.decode(key(Key::runtimeHandler), value.runtimeHandler);
  value.virtualization = d.decode(key(Key::virtualization), false);
  value.ssh = d.decode(key(Key::ssh), false);
  value.readOnly = d.decode(key(Key::readOnly), false);
  value.useInit = d.decode(key(Key::useInit), false);
  value.capAdd = d.decode(key(Key::capAdd), std::vector<std::string>{});
  value.capDrop = d.decode(key(Key::capDrop), std::vector<std::string>{});
  // These four stay unset when absent instead of taking a default, which leaves the reader of the
  // record able to tell "not given" from 0 or an empty list.
  value.shmSize = d.decodeIfPresent<std::uint64_t>(key(Key::shmSize));
  value.stopSignal = d.decodeIfPresent<std::string>(key(Key::stopSignal));
  value.maskedPaths = d.decodeIfPresent<std::vector<std::string>>(key(Key::maskedPaths));
  value.readonlyPaths = d.decodeIfPresent<std::vector<std::string>>(key(Key::readonlyPaths));
  // A record without a date gets the Unix epoch, 1 January 1970, in place of the constructor's
  // present moment. Otherwise such a container would seem newly created at each load, with a
  // different date every time.
  value.creationDate = d.decode(key(Key::creationDate), JSONCoding::Date::fromUnixSeconds(0));
  return value;
}

}  // namespace JSONCoding

// The JSON coding of the records, compiled once here for every file that uses it.
template struct JSONCoding::RecordCoding<ContainerResource::ContainerConfiguration::Resources>;
