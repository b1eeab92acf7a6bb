// How much disk the platform's images, containers and volumes use, and how
// much removing those not in use would free.
#pragma once

#include <cstdint>
#include <tuple>

#include "JSONCoding/JSONCoding.h"

namespace ContainerAPIClient {

// The tally for one kind of resource: total and active are signed counts, while sizeInBytes and
// reclaimable are unsigned byte amounts.
struct ResourceUsage {
  std::int64_t total = 0;
  std::int64_t active = 0;
  std::uint64_t sizeInBytes = 0;
  std::uint64_t reclaimable = 0;

  friend bool operator==(const ResourceUsage&, const ResourceUsage&) = default;
};

struct DiskUsageStats {
  ResourceUsage images;
  ResourceUsage containers;
  ResourceUsage volumes;

  friend bool operator==(const DiskUsageStats&, const DiskUsageStats&) = default;
};

}  // namespace ContainerAPIClient

// Pairs each JSON key with its member. The keys are string literals, so renaming a member leaves
// the JSON unchanged, while editing a literal changes what other readers and writers of it must
// use.
template <>
struct JSONCoding::Coding<ContainerAPIClient::ResourceUsage>
    : JSONCoding::RecordCoding<ContainerAPIClient::ResourceUsage> {
  static constexpr auto fields() {
    using ContainerAPIClient::ResourceUsage;
    return std::tuple{field("total", &ResourceUsage::total), field("active", &ResourceUsage::active),
                      field("sizeInBytes", &ResourceUsage::sizeInBytes),
                      field("reclaimable", &ResourceUsage::reclaimable)};
  }
};

// Each of the three values is itself a ResourceUsage, coded through the specialization above; that
// one has to be declared before anything makes the compiler instantiate it.
template <>
struct JSONCoding::Coding<ContainerAPIClient::DiskUsageStats>
    : JSONCoding::RecordCoding<ContainerAPIClient::DiskUsageStats> {
  static constexpr auto fields() {
    using ContainerAPIClient::DiskUsageStats;
    return std::tuple{field("images", &DiskUsageStats::images),
                      field("containers", &DiskUsageStats::containers),
                      field("volumes", &DiskUsageStats::volumes)};
  }
};
