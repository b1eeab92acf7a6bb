// The cgroup limits of a container (the "resources" member of the Linux
// section). Values are carried as given; nothing here checks a limit.
// Two keys depart from the OCI standard's spelling on purpose: "pagesize"
// (all lower case) and "hcsHandles"; documents written by other tools with the
// standard's spellings lose those members here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Runtime/LinuxDevice.h"

namespace VantrelOCI {

// Holds a container's cgroup limits as plain records and gives each one a table that ties its JSON
// keys to its members. LinuxResources is the root and owns the limit records by value, with its
// device rules taken from LinuxDevice.h. Each Coding specialization passes member pointers to the
// shared RecordCoding, so a record has no parsing code of its own. A std::optional member may be
// missing from the JSON and keeps "not given" apart from zero. A plain member is required, and its
// initializer serves records built in code.
struct LinuxMemory {
  // Signed so that -1, the usual OCI way to ask for no limit, can be carried. An empty optional is
  // different: it says nothing about the limit at all.
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> reservation;
  std::optional<std::int64_t> swap;
  std::optional<std::int64_t> kernel;
  std::optional<std::int64_t> kernelTCP;
  std::optional<std::uint64_t> swappiness;
  // Has three states: empty leaves the choice unstated, while false and true are both explicit
  // requests. Test has_value() before reading it as a bool.
  std::optional<bool> disableOOMKiller;
  std::optional<bool> useHierarchy;
  std::optional<bool> checkBeforeUpdate;
};

// Quota and period are read as a pair by the CPU controller: a quota of 50000 with a period of
// 100000 allows half of one CPU's time. They are separate optionals, so one can arrive without the
// other.
struct LinuxCPU {
  std::optional<std::uint64_t> shares;
  std::optional<std::int64_t> quota;
  std::optional<std::uint64_t> burst;
  std::optional<std::uint64_t> period;
  std::optional<std::int64_t> realtimeRuntime;
  std::optional<std::int64_t> realtimePeriod;  // signed, unlike the standard's
  // A CPU list kept as text, such as "0-3,7"; it isn't parsed or expanded here. Being a plain
  // string, it can't tell an unset list from an empty one.
  std::string cpus;
  std::string mems;
  std::optional<std::int64_t> idle;
};

// To state no pids limit, leave LinuxResources::pids empty. Once this record exists it always
// carries a number, 0 unless set.
struct LinuxPids {
  std::int64_t limit = 0;
};

// The weight and throttle records repeat these two numbers instead of inheriting or nesting this
// type, so a change here doesn't reach them.
struct LinuxBlockIODevice {
  std::int64_t major = 0;
  std::int64_t minor = 0;
};

// The device numbers sit flat at the head of the weight and throttle entries.
struct LinuxWeightDevice {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  // The two weights are independent, so an entry can set one and leave the other unstated. The
  // type holds values up to 65535, which is wider than the range cgroups accept.
  std::optional<std::uint16_t> weight;
  std::optional<std::uint16_t> leafWeight;
};

// The unit of the rate comes from the list that holds the entry: 1048576 means 1 MiB per second in
// a Bps list, but 1048576 operations per second in an IOPS list.
struct LinuxThrottleDevice {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::uint64_t rate = 0;
};

struct LinuxBlockIO {
  // Applies to the container as a whole; the entries of weightDevice carry weights for single
  // devices.
  std::optional<std::uint16_t> weight;
  std::optional<std::uint16_t> leafWeight;
  std::vector<LinuxWeightDevice> weightDevice;
  std::vector<LinuxThrottleDevice> throttleReadBpsDevice;
  std::vector<LinuxThrottleDevice> throttleWriteBpsDevice;
  std::vector<LinuxThrottleDevice> throttleReadIOPSDevice;
  std::vector<LinuxThrottleDevice> throttleWriteIOPSDevice;
};

// Pairs a page size written as text, such as "2MB", with a limit in bytes. Entries sit in a list,
// so two for the same size are both kept.
struct LinuxHugepageLimit {
  std::string pagesize;
  std::uint64_t limit = 0;
};

struct LinuxInterfacePriority {
  std::string name;
  std::uint32_t priority = 0;
};

struct LinuxNetwork {
  std::optional<std::uint32_t> classID;
  std::vector<LinuxInterfacePriority> priorities;
};

// Both counts are optional, so a device can have one of them limited and the other left unstated.
struct LinuxRdma {
  std::optional<std::uint32_t> hcsHandles;
  std::optional<std::uint32_t> hcaObjects;
};

struct LinuxResources {
  // Order matters: device rules take effect in sequence, so denying everything and then allowing
  // one device differs from the reverse. Keep the list unsorted.
  std::vector<LinuxDeviceCgroup> devices;
  std::optional<LinuxMemory> memory;
  std::optional<LinuxCPU> cpu;
  std::optional<LinuxPids> pids;
  std::optional<LinuxBlockIO> blockIO;
  std::vector<LinuxHugepageLimit> hugepageLimits;
  std::optional<LinuxNetwork> network;
  // Keyed by device name. The outer optional keeps a missing map apart from an empty one, and
  // std::map iterates in key order, not in the order of the source document.
  std::optional<std::map<std::string, LinuxRdma>> rdma;
  // Maps cgroup v2 file names to the text to be written, for example "memory.high" to
  // "1073741824". The values stay strings, so numbers and words such as "max" pass alike.
  std::optional<std::map<std::string, std::string>> unified;
};

}  // namespace VantrelOCI

// The specialization has to be visible before any code uses this Coding, since the language
// doesn't allow specializing a template after it has been implicitly instantiated.
template <>
struct JSONCoding::Coding<VantrelOCI::LinuxMemory> : RecordCoding<VantrelOCI::LinuxMemory> {
  using T = VantrelOCI::LinuxMemory;
  static constexpr std::string_view typeName = "LinuxMemory";
  static constexpr auto fields() {
    // The compiler checks the member pointer but not the key text. Renaming a member leaves the
    // JSON unchanged, while editing a string changes the format with no compile error.
    return std::tuple{field("limit", &T::limit),
                      field("reservation", &T::reservation),
                      field("swap", &T::swap),
                      field("kernel", &T::kernel),
                      field("kernelTCP", &T::kernelTCP),
                      field("swappiness", &T::swappiness),
                      field("disableOOMKiller", &T::disableOOMKiller),
                      field("useHierarchy", &T::useHierarchy),
                      field("checkBeforeUpdate", &T::checkBeforeUpdate)};
  }
};
// Stops files that include this header from instantiating the coding themselves; they link to the
// copy in LinuxResources.cpp. A new record therefore needs its struct, its Coding, this line and a
// matching line there.
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxMemory>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxCPU> : RecordCoding<VantrelOCI::LinuxCPU> {
  using T = VantrelOCI::LinuxCPU;
  static constexpr std::string_view typeName = "LinuxCPU";
  static constexpr auto fields() {
    return std::tuple{field("shares", &T::shares),
                      field("quota", &T::quota),
                      field("burst", &T::burst),
                      field("period", &T::period),
                      field("realtimeRuntime", &T::realtimeRuntime),
                      field("realtimePeriod", &T::realtimePeriod),
                      field("cpus", &T::cpus),
                      field("mems", &T::mems),
                      field("idle", &T::idle)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxCPU>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxPids> : RecordCoding<VantrelOCI::LinuxPids> {
  using T = VantrelOCI::LinuxPids;
  static constexpr std::string_view typeName = "LinuxPids";
  static constexpr auto fields() { return std::tuple{field("limit", &T::limit)}; }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxPids>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxBlockIODevice> : RecordCoding<VantrelOCI::LinuxBlockIODevice> {
  using T = VantrelOCI::LinuxBlockIODevice;
  static constexpr std::string_view typeName = "LinuxBlockIODevice";
  static constexpr auto fields() { return std::tuple{field("major", &T::major), field("minor", &T::minor)}; }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxBlockIODevice>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxWeightDevice> : RecordCoding<VantrelOCI::LinuxWeightDevice> {
  using T = VantrelOCI::LinuxWeightDevice;
  static constexpr std::string_view typeName = "LinuxWeightDevice";
  static constexpr auto fields() {
    // An entry such as {"major":8,"minor":0,"weight":500} is complete and leaves leafWeight empty;
    // one without "minor" is not, because the device numbers are plain members.
    return std::tuple{field("major", &T::major), field("minor", &T::minor), field("weight", &T::weight),
                      field("leafWeight", &T::leafWeight)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxWeightDevice>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxThrottleDevice> : RecordCoding<VantrelOCI::LinuxThrottleDevice> {
  using T = VantrelOCI::LinuxThrottleDevice;
  static constexpr std::string_view typeName = "LinuxThrottleDevice";
  static constexpr auto fields() {
    // With all three members plain, an entry that lacks "rate" doesn't pass as a rate of 0.
    return std::tuple{field("major", &T::major), field("minor", &T::minor), field("rate", &T::rate)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxThrottleDevice>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxBlockIO> : RecordCoding<VantrelOCI::LinuxBlockIO> {
  using T = VantrelOCI::LinuxBlockIO;
  static constexpr std::string_view typeName = "LinuxBlockIO";
  static constexpr auto fields() {
    // The five lists are required keys, so {"weight":500} alone is not a complete block I/O
    // object; lists with no entries are given as [].
    return std::tuple{field("weight", &T::weight),
                      field("leafWeight", &T::leafWeight),
                      field("weightDevice", &T::weightDevice),
                      field("throttleReadBpsDevice", &T::throttleReadBpsDevice),
                      field("throttleWriteBpsDevice", &T::throttleWriteBpsDevice),
                      field("throttleReadIOPSDevice", &T::throttleReadIOPSDevice),
                      field("throttleWriteIOPSDevice", &T::throttleWriteIOPSDevice)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxBlockIO>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxHugepageLimit> : RecordCoding<VantrelOCI::LinuxHugepageLimit> {
  using T = VantrelOCI::LinuxHugepageLimit;
  static constexpr std::string_view typeName = "LinuxHugepageLimit";
  static constexpr auto fields() {
    return std::tuple{field("pagesize", &T::pagesize), field("limit", &T::limit)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxHugepageLimit>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxInterfacePriority>
    : RecordCoding<VantrelOCI::LinuxInterfacePriority> {
  using T = VantrelOCI::LinuxInterfacePriority;
  static constexpr std::string_view typeName = "LinuxInterfacePriority";
  static constexpr auto fields() {
    return std::tuple{field("name", &T::name), field("priority", &T::priority)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxInterfacePriority>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxNetwork> : RecordCoding<VantrelOCI::LinuxNetwork> {
  using T = VantrelOCI::LinuxNetwork;
  static constexpr std::string_view typeName = "LinuxNetwork";
  static constexpr auto fields() {
    // A network object needs its "priorities" list even when it only sets "classID".
    return std::tuple{field("classID", &T::classID), field("priorities", &T::priorities)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxNetwork>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxRdma> : RecordCoding<VantrelOCI::LinuxRdma> {
  using T = VantrelOCI::LinuxRdma;
  static constexpr std::string_view typeName = "LinuxRdma";
  static constexpr auto fields() {
    return std::tuple{field("hcsHandles", &T::hcsHandles), field("hcaObjects", &T::hcaObjects)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxRdma>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxResources> : RecordCoding<VantrelOCI::LinuxResources> {
  using T = VantrelOCI::LinuxResources;
  static constexpr std::string_view typeName = "LinuxResources";
  static constexpr auto fields() {
    // Only the two lists are required, so {"devices":[],"hugepageLimits":[]} is the smallest
    // complete object. Each nested record is coded by its own specialization, and the device rules
    // by the one in LinuxDevice.h.
    return std::tuple{field("devices", &T::devices), field("memory", &T::memory),
                      field("cpu", &T::cpu),         field("pids", &T::pids),
                      field("blockIO", &T::blockIO), field("hugepageLimits", &T::hugepageLimits),
                      field("network", &T::network), field("rdma", &T::rdma),
                      field("unified", &T::unified)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxResources>;
