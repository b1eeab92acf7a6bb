/*
 * JSON coding of the machine record. Encoding and decoding use the same keys, so a key changed in
 * one must be changed in the other.
 */
#include "Services/MachineAPIService/Client/MachineSnapshot.h"

using MachineAPIClient::MachineConfiguration;
using MachineAPIClient::MachineSnapshot;

void JSONCoding::Coding<MachineSnapshot>::encode(Encoder& e, const MachineSnapshot& value) {
  e.makeObject();
  e.encode("configuration", value.configuration);
  e.encode("status", value.status);
  e.encodeIfPresent("startedDate", value.startedDate);
  e.encodeIfPresent("createdDate", value.createdDate);
  e.encodeIfPresent("containerId", value.containerId);
  e.encode("bootConfig", value.bootConfig);
  e.encodeIfPresent("ipAddress", value.ipAddress);
  e.encodeIfPresent("diskSize", value.diskSize);
  e.encode("initialized", value.initialized);
}

MachineSnapshot JSONCoding::Coding<MachineSnapshot>::decode(const Decoder& d) {
  d.requireObject();
  // These three members have no default, so their keys are required. The braces fill the struct by
  // position, in its declaration order: configuration, status, bootConfig.
  MachineSnapshot snapshot{d.decode<MachineConfiguration>("configuration"),
                           d.decode<ContainerResource::RuntimeStatus>("status"),
                           d.decode<ContainerPersistence::MachineConfig>("bootConfig")};
  snapshot.startedDate = d.decodeIfPresent<JSONCoding::Date>("startedDate");
  snapshot.createdDate = d.decodeIfPresent<JSONCoding::Date>("createdDate");
  snapshot.containerId = d.decodeIfPresent<std::string>("containerId");
  snapshot.ipAddress = d.decodeIfPresent<std::string>("ipAddress");
  snapshot.diskSize = d.decodeIfPresent<std::uint64_t>("diskSize");
  // A record without this key reads as not initialized, which matches the struct's default.
  snapshot.initialized = d.decode<bool>("initialized", false);
  return snapshot;
}
