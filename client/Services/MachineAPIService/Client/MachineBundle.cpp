/*
 * Keeps a machine's configuration, boot configuration, root filesystem, sbin files and marker
 * under one directory. create() lays out a new directory, sync() refreshes the sbin files of an
 * existing one, and the setters rewrite single records. configuration(), createdDate() and
 * initialized() read the disk at each call, so they see what was written last. The configuration
 * file has two accepted forms, and persistedConfig() hides the difference from its callers.
 */
#include "Services/MachineAPIService/Client/MachineBundle.h"

#include <sys/stat.h>

#include <algorithm>

#include "ContainerPersistence/AtomicFile.h"
#include "ContainerResource/FileOperations.h"
#include "VantrelError/VantrelError.h"

namespace MachineAPIClient {

namespace fs = std::filesystem;

namespace {

// What "config.json" holds: the configuration and when the machine was made.
struct PersistedMachineConfig {
  MachineConfiguration configuration;
  std::optional<JSONCoding::Date> createdDate;
};

}  // namespace

}  // namespace MachineAPIClient

template <>
struct JSONCoding::Coding<MachineAPIClient::PersistedMachineConfig> {
  static void encode(Encoder& e, const MachineAPIClient::PersistedMachineConfig& value) {
    e.makeObject();
    e.encode("configuration", value.configuration);
    e.encodeIfPresent("createdDate", value.createdDate);
  }
  static MachineAPIClient::PersistedMachineConfig decode(const Decoder& d) {
    d.requireObject();
    return {d.decode<MachineAPIClient::MachineConfiguration>("configuration"),
            d.decodeIfPresent<JSONCoding::Date>("createdDate")};
  }
};

namespace MachineAPIClient {

namespace {

// Tries the form with a "configuration" key first, then takes the whole text as a bare
// MachineConfiguration without a date. If both fail, the caller gets the error of the second
// attempt.
PersistedMachineConfig persistedConfig(const std::string& bytes) {
  try {
    return JSONCoding::decode<PersistedMachineConfig>(bytes);
  } catch (const std::exception&) {
    return {JSONCoding::decode<MachineConfiguration>(bytes), std::nullopt};
  }
}

}  // namespace

std::string MachineBundle::readFile(std::string_view filename) const {
  return ContainerPersistence::detail::readWholeFile(filePath(filename));
}

void MachineBundle::writeFile(std::string_view filename, std::string_view bytes) const {
  ContainerPersistence::writeFileAtomically(filePath(filename), bytes);
}

void MachineBundle::createMarker() const {
  const fs::path marker = filePath(initializedFile);
  try {
    writeFile(initializedFile, "");
  } catch (const std::exception&) {
    throw VantrelError(VantrelError::Code::internalError, "failed to create " + marker.string());
  }
}

// A missing or unreadable marker counts as not initialized rather than as an error; the first
// character alone decides.
bool MachineBundle::initialized() const {
  try {
    return readFile(initializedFile).starts_with('1');
  } catch (const std::exception&) {
    return false;
  }
}

ContainerResource::Filesystem MachineBundle::machineRootfs() const {
  return load<ContainerResource::Filesystem>(rootfsFile);
}

MachineConfiguration MachineBundle::configuration() const {
  return persistedConfig(readFile(configFile)).configuration;
}

std::optional<JSONCoding::Date> MachineBundle::createdDate() const {
  return persistedConfig(readFile(configFile)).createdDate;
}

std::optional<std::uint64_t> MachineBundle::diskSize() const {
  struct stat status {};
  if (::stat(filePath(rootfsBlockFile).c_str(), &status) != 0) return std::nullopt;
  // st_blocks counts 512-byte units, so this is the space allocated and not the file's length:
  // 2048 blocks give 1048576 bytes, even if a sparse file is far longer.
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

ContainerPersistence::MachineConfig MachineBundle::bootConfig() const {
  return load<ContainerPersistence::MachineConfig>(bootConfigFile);
}

MachineBundle MachineBundle::create(const fs::path& path, const MachineConfiguration& machineConfiguration,
                                    const fs::path& resourceRoot,
                                    const std::optional<MachineResources>& resources,
                                    const ContainerPersistence::MachineConfig& bootConfig) {
  MachineBundle bundle(path);
  fs::create_directories(path);
  bundle.write(configFile, PersistedMachineConfig{machineConfiguration, JSONCoding::Date::now()});
  bundle.write(bootConfigFile, bootConfig);
  const fs::path sbin = path / sbinDirectory;
  fs::create_directories(sbin);
  ContainerResource::copyItem(resourceRoot / initFile, sbin / initFile);
  // A script given by the caller takes the place of the one from resourceRoot and is made
  // executable here.
  if (resources && resources->setupScript) {
    ContainerPersistence::writeFileAtomically(sbin / userSetupFile, *resources->setupScript);
    fs::permissions(sbin / userSetupFile, static_cast<fs::perms>(0755));
  } else {
    ContainerResource::copyItem(resourceRoot / userSetupFile, sbin / userSetupFile);
  }
  // The marker comes last, so a failure in an earlier step leaves a directory without one.
  bundle.createMarker();
  return bundle;
}

MachineBundle MachineBundle::sync(const fs::path& path, const fs::path& resourceRoot) {
  MachineBundle bundle(path);
  const fs::path sbin = path / sbinDirectory;
  fs::create_directories(sbin);
  // Kept if it is there, since create() may have put the caller's own script in it.
  if (!fs::exists(sbin / userSetupFile))
    ContainerResource::copyItem(resourceRoot / userSetupFile, sbin / userSetupFile);
  // symlink_status also sees a dangling link, which a plain exists() would report as absent.
  if (fs::exists(fs::symlink_status(sbin / initFile))) fs::remove(sbin / initFile);
  ContainerResource::copyItem(resourceRoot / initFile, sbin / initFile);
  // An existing marker is left alone, because rewriting it would discard the content that
  // initialized() reads.
  if (!fs::exists(bundle.filePath(initializedFile))) bundle.createMarker();
  return bundle;
}

// Carries the creation date over from the file about to be overwritten. If that file cannot be
// read or decoded, the new one is written without a date and no error is raised.
void MachineBundle::set(const MachineConfiguration& configuration) const {
  std::optional<JSONCoding::Date> created;
  try {
    created = createdDate();
  } catch (const std::exception&) {
  }
  write(configFile, PersistedMachineConfig{configuration, created});
}

void MachineBundle::set(const ContainerPersistence::MachineConfig& bootConfig) const {
  write(bootConfigFile, bootConfig);
}

// Works on a copy, so the caller's record stays unchanged. With readonly, options {} become {"ro"}
// and {"ro"} stays as it is. The clone is made before the record is written, so a clone that
// throws leaves the previous record in place.
void MachineBundle::setMachineRootFs(const ContainerResource::Filesystem& cloning, bool readonly) const {
  ContainerResource::Filesystem source = cloning;
  if (readonly && std::find(source.options.begin(), source.options.end(), "ro") == source.options.end())
    source.options.push_back("ro");
  write(rootfsFile, source.clone(filePath(rootfsBlockFile).string()));
}

void MachineBundle::delete_() const {
  fs::remove_all(path);
}

}  // namespace MachineAPIClient
