/*
 * Builds container records from a snapshot or from JSON and holds the container name rule. The
 * configuration supplies the id and labels, while the status is kept beside it and coded as a
 * separate member.
 */
#include "ContainerResource/ManagedContainer.h"

#include "ContainerResource/ManagedResource.h"
#include "VantrelOCI/NamedGroupRegex.h"

namespace ContainerResource {

static_assert(ManagedResource<ManagedContainer>);

// Copies the configuration out of the snapshot and gathers its state, networks and start date into
// one status.
ManagedContainer::ManagedContainer(const ContainerSnapshot& snapshot)
    : configuration_(snapshot.configuration),
      status_(snapshot.status, snapshot.networks, snapshot.startedDate) {}

ResourceLabels ManagedContainer::labels() const {
  return ResourceLabels::orEmpty(configuration_.labels);
}

std::string ManagedContainer::generateId() {
  return generateLowercaseUUID();
}

bool ManagedContainer::nameValid(std::string_view name) {
  static constexpr std::size_t maxLength = 63;
  // The upper limit is tested here because the pattern's "+" has none. The pattern sets the lower
  // one: "a" fails and "a1" passes.
  if (VantrelOCI::graphemeClusterCount(name) > maxLength) return false;
  try {
    // Built once, on the first call that gets this far. If building it throws, the name is refused
    // and the next such call tries again.
    static const VantrelOCI::NamedGroupRegex pattern("^[a-zA-Z0-9][a-zA-Z0-9_.-]+$");
    return pattern.matchesEntirely(name);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ContainerResource

namespace JSONCoding {

using ContainerResource::ManagedContainer;

void Coding<ManagedContainer>::encode(Encoder& e, const ManagedContainer& value) {
  e.encode("id", value.id());
  e.encode("configuration", value.configuration());
  e.encode("status", value.status());
}

ManagedContainer Coding<ManagedContainer>::decode(const Decoder& d) {
  d.requireObject();
  auto configuration = d.decode<ContainerResource::ContainerConfiguration>("configuration");
  return ManagedContainer(std::move(configuration), d.decode<ContainerResource::ContainerStatus>("status"));
}

}  // namespace JSONCoding
