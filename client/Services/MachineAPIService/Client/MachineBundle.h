// The directory one machine lives in on the host: its configuration, its VM
// settings, its root filesystem and the record of it, its logs, the marker of
// its user set-up and the support files the machine runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ContainerPersistence/MachineConfig.h"
#include "ContainerResource/Filesystem.h"
#include "JSONCoding/Date.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/MachineAPIService/Client/MachineConfiguration.h"
#include "Services/MachineAPIService/Client/MachineResources.h"

namespace MachineAPIClient {

class MachineBundle {
 public:
  static constexpr std::string_view bootConfigFile = "boot-config.json";
  static constexpr std::string_view initializedFile = "machine.initialized";
  static constexpr std::string_view sbinDirectory = "sbin.machine";
  static constexpr std::string_view initFile = "init";

  explicit MachineBundle(std::filesystem::path path) : path(std::move(path)) {}

  const std::filesystem::path path;

  std::filesystem::path bootLog() const { return filePath(bootLogFile); }
  std::filesystem::path stdioLog() const { return filePath(stdioLogFile); }
  // Whether the marker's text begins with "1"; false when it cannot be read.
  bool initialized() const;
  ContainerResource::Filesystem machineRootfs() const;
  // From "config.json", in its persisted form or the older bare form.
  MachineConfiguration configuration() const;
  std::optional<JSONCoding::Date> createdDate() const;
  // The bytes "rootfs.ext4" occupies on disk; none without it.
  std::optional<std::uint64_t> diskSize() const;
  ContainerPersistence::MachineConfig bootConfig() const;

  std::filesystem::path filePath(std::string_view component) const { return path / component; }

  template <class T>
  T load(std::string_view filename) const {
    return JSONCoding::decode<T>(readFile(filename));
  }
  template <class T>
  void write(std::string_view filename, const T& value) const {
    writeFile(filename, JSONCoding::encode(value));
  }

  // Writes a new bundle; the first failure is thrown, leaving what was written.
  // The resource root holds the templates "init" and "create-user.sh".
  static MachineBundle create(const std::filesystem::path& path,
                              const MachineConfiguration& machineConfiguration,
                              const std::filesystem::path& resourceRoot,
                              const std::optional<MachineResources>& resources,
                              const ContainerPersistence::MachineConfig& bootConfig);
  // Refreshes "init", and adds the user set-up script and the marker when
  // they are missing.
  static MachineBundle sync(const std::filesystem::path& path, const std::filesystem::path& resourceRoot);

  // Keeps the creation date.
  void set(const MachineConfiguration& configuration) const;
  void set(const ContainerPersistence::MachineConfig& bootConfig) const;
  // "rootfs.ext4" becomes a copy of the filesystem's file (sparse where the
  // source is), recorded in "rootfs.json".
  void setMachineRootFs(const ContainerResource::Filesystem& cloning, bool readonly) const;
  void delete_() const;

 private:
  static constexpr std::string_view configFile = "config.json";
  static constexpr std::string_view rootfsBlockFile = "rootfs.ext4";
  static constexpr std::string_view rootfsFile = "rootfs.json";
  static constexpr std::string_view bootLogFile = "revovid.log";
  static constexpr std::string_view stdioLogFile = "stdio.log";
  static constexpr std::string_view userSetupFile = "create-user.sh";

  std::string readFile(std::string_view filename) const;
  void writeFile(std::string_view filename, std::string_view bytes) const;
  void createMarker() const;
};

}  // namespace MachineAPIClient
