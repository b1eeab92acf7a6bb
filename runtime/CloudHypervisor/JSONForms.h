// The JSON forms of the monitor's records: the API's lower-case keys with
// underscores, absent optionals left out, enumerations as their exact texts.
// Kept apart from the record headers so that code which only builds records
// does not pull in the JSON library.
#pragma once

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "CloudHypervisor/DeviceConfig.h"
#include "CloudHypervisor/VmConfig.h"
#include "CloudHypervisor/VmInfo.h"
#include "JSONCoding/JSONCoding.h"

// One table gives the text for writing and for reading. The texts are the API's own spelling, not
// the enumerator names: fixedVhd is "FixedVhd". A new ImageType case needs its pair here.
template <>
struct JSONCoding::Coding<CloudHypervisor::ImageType> : JSONCoding::EnumCoding<CloudHypervisor::ImageType> {
  using T = CloudHypervisor::ImageType;
  static constexpr std::string_view typeName = "ImageType";
  // The pair types and the array length are deduced from this list. Wrapping each text makes the
  // second type std::string_view; a bare literal would give const char*.
  static constexpr std::array cases{
      std::pair{T::raw, std::string_view("Raw")}, std::pair{T::qcow2, std::string_view("Qcow2")},
      std::pair{T::fixedVhd, std::string_view("FixedVhd")}, std::pair{T::vhdx, std::string_view("Vhdx")},
      std::pair{T::unknown, std::string_view("Unknown")}};
};

// The enumerations stand above the records that use them, because a specialisation must be
// declared before any use that would instantiate the general template.
template <>
struct JSONCoding::Coding<CloudHypervisor::ConsoleConfig::Mode>
    : JSONCoding::EnumCoding<CloudHypervisor::ConsoleConfig::Mode> {
  using T = CloudHypervisor::ConsoleConfig::Mode;
  static constexpr std::string_view typeName = "Mode";
  static constexpr std::array cases{
      std::pair{T::Off, std::string_view("Off")},       std::pair{T::Pty, std::string_view("Pty")},
      std::pair{T::Tty, std::string_view("Tty")},       std::pair{T::File, std::string_view("File")},
      std::pair{T::Socket, std::string_view("Socket")}, std::pair{T::Null, std::string_view("Null")}};
};

// Client meets these texts only in answers, as the "state" of VmInfo; no request it sends carries
// a VmState on its own.
template <>
struct JSONCoding::Coding<CloudHypervisor::VmState> : JSONCoding::EnumCoding<CloudHypervisor::VmState> {
  using T = CloudHypervisor::VmState;
  static constexpr std::string_view typeName = "VmState";
  static constexpr std::array cases{
      std::pair{T::Created, std::string_view("Created")}, std::pair{T::Running, std::string_view("Running")},
      std::pair{T::Shutdown, std::string_view("Shutdown")}, std::pair{T::Paused, std::string_view("Paused")},
      std::pair{T::BreakPoint, std::string_view("BreakPoint")}};
};

// ---------------------------------------------------------------------------
// Devices.

template <>
struct JSONCoding::Coding<CloudHypervisor::DiskConfig>
    : JSONCoding::RecordCoding<CloudHypervisor::DiskConfig> {
  using T = CloudHypervisor::DiskConfig;
  // Pairs each JSON key with the member it fills. The result is a tuple because the member
  // pointers differ in type: path is a string, readonly an optional bool. A member added to
  // DiskConfig takes part in equality at once but reaches the monitor only when it is listed here.
  // With only the path "/a.img" set, the request is {"path":"/a.img"}.
  static constexpr auto fields() {
    return std::tuple{field("path", &T::path),
                      field("readonly", &T::readonly),
                      field("direct", &T::direct),
                      field("iommu", &T::iommu),
                      field("id", &T::id),
                      field("pci_segment", &T::pciSegment),
                      field("image_type", &T::imageType)};
  }
};

template <>
struct JSONCoding::Coding<CloudHypervisor::NetConfig> : JSONCoding::RecordCoding<CloudHypervisor::NetConfig> {
  using T = CloudHypervisor::NetConfig;
  // All members are optional, so a default NetConfig encodes as an empty object. Setting only tap
  // to "tap0" and numQueues to 2 sends {"tap":"tap0","num_queues":2}.
  static constexpr auto fields() {
    return std::tuple{field("tap", &T::tap),
                      field("ip", &T::ip),
                      field("mask", &T::mask),
                      field("mac", &T::mac),
                      field("mtu", &T::mtu),
                      field("num_queues", &T::numQueues),
                      field("queue_size", &T::queueSize),
                      field("id", &T::id)};
  }
};

template <>
struct JSONCoding::Coding<CloudHypervisor::FsConfig> : JSONCoding::RecordCoding<CloudHypervisor::FsConfig> {
  using T = CloudHypervisor::FsConfig;
  // The tag and socket are plain strings, so they are written even when empty; the other four
  // appear only when set. The queue keys are the same as those of NetConfig.
  static constexpr auto fields() {
    return std::tuple{field("tag", &T::tag),
                      field("socket", &T::socket),
                      field("num_queues", &T::numQueues),
                      field("queue_size", &T::queueSize),
                      field("id", &T::id),
                      field("pci_segment", &T::pciSegment)};
  }
};

template <>
struct JSONCoding::Coding<CloudHypervisor::VsockConfig>
    : JSONCoding::RecordCoding<CloudHypervisor::VsockConfig> {
  using T = CloudHypervisor::VsockConfig;
  // The cid is not optional, so its default of 0 is sent when the caller sets none. A cid of 3
  // with the socket "/run/v.sock" gives {"cid":3,"socket":"/run/v.sock"}.
  static constexpr auto fields() {
    return std::tuple{field("cid", &T::cid), field("socket", &T::socket), field("iommu", &T::iommu),
                      field("id", &T::id)};
  }
};

template <>
struct JSONCoding::Coding<CloudHypervisor::PciDeviceInfo>
    : JSONCoding::RecordCoding<CloudHypervisor::PciDeviceInfo> {
  using T = CloudHypervisor::PciDeviceInfo;
  // Client only decodes this record, from the answers of the four add calls. Neither member is
  // optional, so the record has no way to mark one as absent.
  static constexpr auto fields() { return std::tuple{field("id", &T::id), field("bdf", &T::bdf)}; }
};

// ---------------------------------------------------------------------------
// The VM.

template <>
struct JSONCoding::Coding<CloudHypervisor::CpusConfig>
    : JSONCoding::RecordCoding<CloudHypervisor::CpusConfig> {
  using T = CloudHypervisor::CpusConfig;
  // The keys are written out rather than derived from the members: renaming bootVcpus in C++
  // leaves the request unchanged, while editing "boot_vcpus" changes what is exchanged with the
  // monitor.
  static constexpr auto fields() {
    return std::tuple{field("boot_vcpus", &T::bootVcpus), field("max_vcpus", &T::maxVcpus)};
  }
};

template <>
struct JSONCoding::Coding<CloudHypervisor::MemoryConfig>
    : JSONCoding::RecordCoding<CloudHypervisor::MemoryConfig> {
  using T = CloudHypervisor::MemoryConfig;
  // Only hotplugSize needs a key that differs from its member name; the other three match, letter
  // for letter.
  static constexpr auto fields() {
    return std::tuple{field("size", &T::size), field("hotplug_size", &T::hotplugSize),
                      field("mergeable", &T::mergeable), field("shared", &T::shared)};
  }
};

template <>
struct JSONCoding::Coding<CloudHypervisor::PayloadConfig>
    : JSONCoding::RecordCoding<CloudHypervisor::PayloadConfig> {
  using T = CloudHypervisor::PayloadConfig;
  // Each key equals its member name here, so a rename of a member must leave the string alone.
  static constexpr auto fields() {
    return std::tuple{field("kernel", &T::kernel), field("initramfs", &T::initramfs),
                      field("cmdline", &T::cmdline)};
  }
};

template <>
struct JSONCoding::Coding<CloudHypervisor::ConsoleConfig>
    : JSONCoding::RecordCoding<CloudHypervisor::ConsoleConfig> {
  using T = CloudHypervisor::ConsoleConfig;
  // The mode is written with the texts of the Mode table above, so T::Null becomes the string
  // "Null", not a JSON null.
  static constexpr auto fields() {
    return std::tuple{field("mode", &T::mode), field("file", &T::file), field("socket", &T::socket)};
  }
};

template <>
struct JSONCoding::Coding<CloudHypervisor::VmConfig> : JSONCoding::RecordCoding<CloudHypervisor::VmConfig> {
  using T = CloudHypervisor::VmConfig;
  // Each nested record is converted by its own specialisation above, so a key changed there
  // changes the whole configuration. This form is encoded for vm.create and decoded again inside
  // VmInfo, so every key has to fit both the request and the answer.
  static constexpr auto fields() {
    return std::tuple{field("cpus", &T::cpus),   field("memory", &T::memory),   field("payload", &T::payload),
                      field("disks", &T::disks), field("net", &T::net),         field("fs", &T::fs),
                      field("vsock", &T::vsock), field("console", &T::console), field("serial", &T::serial)};
  }
};

// ---------------------------------------------------------------------------
// The information answers.

template <>
struct JSONCoding::Coding<CloudHypervisor::VmInfo> : JSONCoding::RecordCoding<CloudHypervisor::VmInfo> {
  using T = CloudHypervisor::VmInfo;
  // The "config" entry nests a whole VmConfig, which is why this specialisation follows that one.
  // Client decodes this record from vm.info and never sends it.
  static constexpr auto fields() {
    return std::tuple{field("config", &T::config), field("state", &T::state),
                      field("memory_actual_size", &T::memoryActualSize)};
  }
};

template <>
struct JSONCoding::Coding<CloudHypervisor::VmmPingResponse>
    : JSONCoding::RecordCoding<CloudHypervisor::VmmPingResponse> {
  using T = CloudHypervisor::VmmPingResponse;
  // Decoded from the answer to vmm.ping. The build version is a separate entry from the version,
  // and the member order has no effect on reading, since values are found by key.
  static constexpr auto fields() {
    return std::tuple{field("version", &T::version), field("pid", &T::pid), field("features", &T::features),
                      field("build_version", &T::buildVersion)};
  }
};

template <>
struct JSONCoding::Coding<CloudHypervisor::VmmInfo> : JSONCoding::RecordCoding<CloudHypervisor::VmmInfo> {
  using T = CloudHypervisor::VmmInfo;
  // Shares the version, pid and build_version keys with the ping answer but carries "config" in
  // place of "features". The two lists are independent, so a key changed in one must be changed in
  // the other by hand.
  static constexpr auto fields() {
    return std::tuple{field("version", &T::version), field("pid", &T::pid),
                      field("build_version", &T::buildVersion), field("config", &T::config)};
  }
};
