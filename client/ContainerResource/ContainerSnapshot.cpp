/*
 * Converts the full container snapshot and the smaller status record to JSON and back. Both
 * decoders read the members into locals in a fixed order, so the first bad member is the one that
 * fails, and then move them into the constructor.
 */
#include "ContainerResource/ContainerSnapshot.h"

namespace JSONCoding {

using ContainerResource::Attachment;
using ContainerResource::ContainerSnapshot;
using ContainerResource::ContainerStatus;
using ContainerResource::RuntimeStatus;

void Coding<ContainerSnapshot>::encode(Encoder& e, const ContainerSnapshot& value) {
  e.encode("configuration", value.configuration);
  e.encode("status", value.status);
  e.encode("networks", value.networks);
  // A container without a start date gets no such member, and decoding turns the gap back into an
  // empty optional.
  e.encodeIfPresent("startedDate", value.startedDate);
}

ContainerSnapshot Coding<ContainerSnapshot>::decode(const Decoder& d) {
  d.requireObject();
  auto configuration = d.decode<ContainerResource::ContainerConfiguration>("configuration");
  auto status = d.decode<RuntimeStatus>("status");
  auto networks = d.decode<std::vector<Attachment>>("networks");
  auto startedDate = d.decodeIfPresent<Date>("startedDate");
  return ContainerSnapshot(std::move(configuration), status, std::move(networks), startedDate);
}

void Coding<ContainerStatus>::encode(Encoder& e, const ContainerStatus& value) {
  // The run state is called "state" here but "status" in a snapshot, so neither decoder can read
  // the other's object.
  e.encode("state", value.state());
  e.encode("networks", value.networks());
  e.encodeIfPresent("startedDate", value.startedDate());
}

ContainerStatus Coding<ContainerStatus>::decode(const Decoder& d) {
  d.requireObject();
  auto state = d.decode<RuntimeStatus>("state");
  auto networks = d.decode<std::vector<Attachment>>("networks");
  auto startedDate = d.decodeIfPresent<Date>("startedDate");
  return ContainerStatus(state, std::move(networks), startedDate);
}

}  // namespace JSONCoding
