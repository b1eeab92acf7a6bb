/*
 * Builds registry login records from separate values, a keychain entry or JSON, and tests host
 * names against a pattern. Both public constructors end in the private one: the keychain form
 * converts its dates and delegates to the form that uses the hostname as both id and name.
 * Decoding calls the private constructor directly to keep the two as stored. No constructor calls
 * nameValid, so code that needs a well-formed host must call it itself.
 */
#include "ContainerResource/RegistryResource.h"

#include "ContainerResource/ManagedResource.h"
#include "VantrelOCI/NamedGroupRegex.h"

namespace ContainerResource {

static_assert(ManagedResource<RegistryResource>);

namespace {

// The outer group makes the anchors and the optional port apply to both host forms.
// "a-b.example:5000" and "[::1]" match, while "-a.example" and "a..b" do not. Brackets and ports
// are checked by character only, not by value.
std::string hostPattern() {
  const std::string label = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
  const std::string hostName = label + "(?:\\." + label + ")*";
  const std::string bracketedAddress = "\\[(?:[a-fA-F0-9:]+)\\]";
  const std::string port = "(?::[0-9]+)?";
  return "^(?:" + hostName + "|" + bracketedAddress + ")" + port + "$";
}

}  // namespace

// The hostname is copied into both arguments; moving it into one could leave the other empty, as
// their evaluation order is unspecified.
RegistryResource::RegistryResource(std::string hostname, std::string username, JSONCoding::Date creationDate,
                                   JSONCoding::Date modificationDate, ResourceLabels labels)
    : RegistryResource(hostname, hostname, std::move(username), creationDate, modificationDate,
                       std::move(labels)) {}

RegistryResource::RegistryResource(const VantrelOS::RegistryInfo& info)
    : RegistryResource(info.hostname, info.username, JSONCoding::Date::fromSystemTime(info.createdDate()),
                       JSONCoding::Date::fromSystemTime(info.modifiedDate()), ResourceLabels()) {}

RegistryResource::RegistryResource(std::string id, std::string name, std::string username,
                                   JSONCoding::Date creationDate, JSONCoding::Date modificationDate,
                                   ResourceLabels labels)
    : id_(std::move(id)),
      name_(std::move(name)),
      username_(std::move(username)),
      creationDate_(creationDate),
      modificationDate_(modificationDate),
      labels_(std::move(labels)) {}

std::string RegistryResource::generateId() {
  return generateDefaultId();
}

bool RegistryResource::nameValid(std::string_view name) {
  try {
    // Compiled on the first call and then shared. If construction throws, the result is false and
    // the next call tries again, because a static whose initialization failed stays uninitialized.
    static const VantrelOCI::NamedGroupRegex pattern(hostPattern());
    return pattern.matchesEntirely(name);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ContainerResource

namespace JSONCoding {

using ContainerResource::RegistryResource;

void Coding<RegistryResource>::encode(Encoder& e, const RegistryResource& value) {
  e.encode("id", value.id());
  e.encode("name", value.name());
  e.encode("username", value.username());
  e.encode("creationDate", value.creationDate());
  e.encode("modificationDate", value.modificationDate());
  e.encode("labels", value.labels());
}

RegistryResource Coding<RegistryResource>::decode(const Decoder& d) {
  d.requireObject();
  auto id = d.decode<std::string>("id");
  auto name = d.decode<std::string>("name");
  auto username = d.decode<std::string>("username");
  auto creationDate = d.decode<Date>("creationDate");
  auto modificationDate = d.decode<Date>("modificationDate");
  auto labels = d.decode<ContainerResource::ResourceLabels>("labels");
  return RegistryResource(std::move(id), std::move(name), std::move(username), creationDate, modificationDate,
                          std::move(labels));
}

}  // namespace JSONCoding
