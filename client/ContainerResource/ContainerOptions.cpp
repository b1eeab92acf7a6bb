/*
 * Converts the create, stop and list-filter records to JSON objects and back, and builds the label
 * pattern that keeps machine containers out of a listing. Each decoder insists on an object before
 * it reads a member, and the record is built through its constructor once the required members
 * have been read.
 */
#include "ContainerResource/ContainerOptions.h"

#include "ContainerResource/ResourceLabels.h"

namespace ContainerResource {

std::string ContainerListFilters::exclude(std::string_view text) {
  // For "machine" this gives "^(?!machine$)", which refuses "machine" but accepts "machines" and
  // an empty value. The pattern consumes no characters, so it suits a search and not a match of
  // the whole value.
  return "^(?!" + std::string(text) + "$)";
}

ContainerListFilters ContainerListFilters::withoutMachines() const {
  ContainerListFilters copy = *this;
  // Assignment replaces a filter the copy already holds under the plugin key; its other filters
  // stay.
  copy.labels[std::string(ResourceLabelKeys::plugin)] = exclude("machine");
  return copy;
}

}  // namespace ContainerResource

namespace JSONCoding {

using ContainerResource::ContainerCreateOptions;
using ContainerResource::ContainerListFilters;
using ContainerResource::ContainerStopOptions;

void Coding<ContainerCreateOptions>::encode(Encoder& e, const ContainerCreateOptions& value) {
  e.encode("autoRemove", value.autoRemove());
  e.encodeIfPresent("rootFsOverride", value.rootFsOverride());
}

ContainerCreateOptions Coding<ContainerCreateOptions>::decode(const Decoder& d) {
  d.requireObject();
  // Read into a local first, because C++ leaves the evaluation order of constructor arguments
  // open.
  auto autoRemove = d.decode<bool>("autoRemove");
  return ContainerCreateOptions(autoRemove,
                                d.decodeIfPresent<ContainerResource::Filesystem>("rootFsOverride"));
}

void Coding<ContainerStopOptions>::encode(Encoder& e, const ContainerStopOptions& value) {
  e.encode("timeoutInSeconds", value.timeoutInSeconds);
  e.encodeIfPresent("signal", value.signal);
}

ContainerStopOptions Coding<ContainerStopOptions>::decode(const Decoder& d) {
  d.requireObject();
  auto timeout = d.decode<std::int32_t>("timeoutInSeconds");
  return ContainerStopOptions(timeout, d.decodeIfPresent<std::string>("signal"));
}

void Coding<ContainerListFilters>::encode(Encoder& e, const ContainerListFilters& value) {
  e.encode("ids", value.ids);
  e.encodeIfPresent("status", value.status);
  e.encode("labels", value.labels);
}

ContainerListFilters Coding<ContainerListFilters>::decode(const Decoder& d) {
  d.requireObject();
  auto ids = d.decode<std::vector<std::string>>("ids");
  auto status = d.decodeIfPresent<ContainerResource::RuntimeStatus>("status");
  auto labels = d.decode<std::map<std::string, std::string>>("labels");
  return ContainerListFilters(std::move(ids), status, std::move(labels));
}

}  // namespace JSONCoding
