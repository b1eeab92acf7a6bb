// The settings of one container machine VM: CPUs, memory, how the user's
// home directory is mounted, nested virtualization and an optional custom
// kernel. Every way of making one validates it, so no invalid value exists.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ContainerPersistence/ConfigSnapshotDecoder.h"
#include "ContainerPersistence/MemorySize.h"
#include "JSONCoding/JSONCoding.h"

namespace ContainerPersistence {

class MachineConfig {
 public:
  enum class HomeMountOption { ro, rw, none };

  struct SettableKey {
    std::string_view key;
    std::string_view valueName;
    std::string_view description;
  };

  // Absent arguments take their defaults. Throws VantrelError
  // (invalidArgument) when the result is not valid.
  explicit MachineConfig(std::optional<std::int64_t> cpus = std::nullopt,
                         std::optional<MemorySize> memory = std::nullopt,
                         std::optional<HomeMountOption> homeMount = std::nullopt,
                         std::optional<bool> virtualization = std::nullopt,
                         std::optional<std::filesystem::path> kernelPath = std::nullopt);

  // Every field at its default; worked out once per process.
  static const MachineConfig& defaultConfig();
  // Half the host's processors, at least 4; asked of the host at every call.
  static std::int64_t defaultCPUs();
  // Half the host's memory in whole gibibytes, at least 1 GiB.
  static MemorySize defaultMemory();
  static constexpr HomeMountOption defaultHomeMount = HomeMountOption::rw;

  // The override keys in help order.
  static const std::array<SettableKey, 5> settableKeys;
  static std::string helpText();

  // New settings with the given key=value overrides applied; the receiver
  // is unchanged. Throws on the first unknown key, bad value or invalid result.
  MachineConfig with(const std::map<std::string, std::string>& overrides) const;

  // The absolute path of a usable kernel file; throws when it is not usable.
  static std::filesystem::path validateKernelPath(const std::string& path);

  std::int64_t cpus() const { return cpus_; }
  const MemorySize& memory() const { return memory_; }
  HomeMountOption homeMount() const { return homeMount_; }
  bool virtualization() const { return virtualization_; }
  const std::optional<std::filesystem::path>& kernelPath() const { return kernelPath_; }

  friend bool operator==(const MachineConfig&, const MachineConfig&) = default;

 private:
  void validate() const;
  static std::int64_t parseInt(const std::string& value, std::string_view key);
  static HomeMountOption parseHomeMount(const std::string& value);
  static bool parseBool(const std::string& value, std::string_view key);

  std::int64_t cpus_;
  MemorySize memory_;
  HomeMountOption homeMount_;
  bool virtualization_;
  std::optional<std::filesystem::path> kernelPath_;
};

namespace HostDefaults {
// The rules behind the host-derived defaults, for a given host.
std::int64_t machineCPUs(std::int64_t processorCount);
MemorySize machineMemory(std::uint64_t physicalMemoryBytes);
}  // namespace HostDefaults

}  // namespace ContainerPersistence

template <>
struct JSONCoding::Coding<ContainerPersistence::MachineConfig::HomeMountOption>
    : JSONCoding::EnumCoding<ContainerPersistence::MachineConfig::HomeMountOption> {
  using Option = ContainerPersistence::MachineConfig::HomeMountOption;
  static constexpr std::string_view typeName = "HomeMountOption";
  static constexpr std::array cases{std::pair{Option::ro, std::string_view("ro")},
                                    std::pair{Option::rw, std::string_view("rw")},
                                    std::pair{Option::none, std::string_view("none")}};
};

// One description for JSON and for the "machine" table of the settings.
template <>
struct JSONCoding::Coding<ContainerPersistence::MachineConfig> {
  using MachineConfig = ContainerPersistence::MachineConfig;

  static void encode(Encoder& e, const MachineConfig& value) {
    e.makeObject();
    e.encode("cpus", value.cpus());
    e.encode("memory", value.memory());
    e.encode("homeMount", value.homeMount());
    e.encode("virtualization", value.virtualization());
    if (value.kernelPath()) e.encode("kernelPath", value.kernelPath()->string());
  }

  template <class AnyDecoder>
  static MachineConfig decodeFrom(const AnyDecoder& d) {
    ContainerPersistence::requireRecord(d);
    auto cpus = d.template decodeIfPresent<std::int64_t>("cpus");
    auto memory = d.template decodeIfPresent<ContainerPersistence::MemorySize>("memory");
    auto homeMount = d.template decodeIfPresent<MachineConfig::HomeMountOption>("homeMount");
    auto virtualization = d.template decodeIfPresent<bool>("virtualization");
    std::optional<std::filesystem::path> kernelPath;
    if (auto text = d.template decodeIfPresent<std::string>("kernelPath"))
      kernelPath = std::filesystem::path(*text);
    return MachineConfig(cpus, memory, homeMount, virtualization, kernelPath);
  }

  static MachineConfig decode(const Decoder& d) { return decodeFrom(d); }
};
