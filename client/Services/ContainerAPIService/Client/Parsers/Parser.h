// The option-value parsers: static operations that turn the text values of
// run options into resource-model records. Failures are VantrelError
// invalidArgument with a lower-case message naming the offending text;
// errors of the parsers they call (sizes, capabilities, platforms, files)
// pass through unchanged. List forms stop at the first bad entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ContainerPersistence/MemorySize.h"
#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/Filesystem.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "ContainerResource/PublishPort.h"
#include "Services/ContainerAPIService/Client/Flags/Management.h"
#include "Services/ContainerAPIService/Client/Flags/Process.h"
#include "VantrelOCI/Image.h"
#include "VantrelOCI/Platform.h"

namespace ContainerAPIClient {

// A named or anonymous volume that a volume or mount value refers to, still
// to be found or created by the caller.
struct ParsedVolume {
  std::string name;
  std::string destination;  // inside the container
  std::vector<std::string> options;
  bool isAnonymous = false;

  friend bool operator==(const ParsedVolume&, const ParsedVolume&) = default;
};

// A filesystem fully described by the value, or a volume still to be found.
using VolumeOrFilesystem = std::variant<ContainerResource::Filesystem, ParsedVolume>;

struct Parser {
  Parser() = delete;

  using User = ContainerResource::ProcessConfiguration::User;
  using Rlimit = ContainerResource::ProcessConfiguration::Rlimit;

  struct UserAndGroups {
    User user;
    std::vector<std::uint32_t> groups;
  };

  struct Capabilities {
    std::vector<std::string> capAdd;
    std::vector<std::string> capDrop;
  };

  struct ParsedNetwork {
    std::string name;
    std::optional<std::string> macAddress;  // not validated here
    std::optional<std::uint32_t> mtu;

    friend bool operator==(const ParsedNetwork&, const ParsedNetwork&) = default;
  };

  // Process options.

  // "os/arch[/variant]".
  static VantrelOCI::Platform platform(std::string_view text);
  static VantrelOCI::Platform platform(const std::string& os, const std::string& arch);
  // Whole mebibytes, the fraction cut off (1536k gives 1).
  static std::int64_t memoryStringAsMiB(std::string_view text);
  // Whole bytes, the fraction cut off.
  static std::uint64_t memoryStringAsBytes(std::string_view text);
  // Memory in whole mebibytes, then in bytes; no storage, CPU overhead 1.
  static ContainerResource::ContainerConfiguration::Resources resources(
      std::optional<std::int64_t> cpus, const std::optional<std::string>& memory, std::int64_t defaultCPUs,
      const ContainerPersistence::MemorySize& defaultMemory);
  static UserAndGroups user(const std::optional<std::string>& user, std::optional<std::uint32_t> uid,
                            std::optional<std::uint32_t> gid, const User& defaultUser);
  static std::map<std::string, std::string> labels(const std::vector<std::string>& entries);
  // "<type>=<soft>[:<hard>]".
  static Rlimit rlimit(std::string_view text);
  static std::vector<Rlimit> rlimits(const std::vector<std::string>& entries);
  // The 15 ulimit type names and their Linux resource-limit names.
  static const std::map<std::string, std::string>& ulimitNameToRlimit();
  static Capabilities capabilities(const std::vector<std::string>& capAdd,
                                   const std::vector<std::string>& capDrop);
  // None for no entries; otherwise the runtime's defaults with the entries
  // added, "NONE" clearing everything before it.
  static std::optional<std::vector<std::string>> maskedPaths(const std::vector<std::string>& entries);
  static std::optional<std::vector<std::string>> readonlyPaths(const std::vector<std::string>& entries);
  static std::optional<bool> parseBool(std::string_view text);
  // The container's init process from the options and the image's defaults.
  static ContainerResource::ProcessConfiguration process(
      const std::vector<std::string>& arguments, const Flags::Process& processFlags,
      const Flags::Management& managementFlags, const std::optional<VantrelOCI::ImageConfig>& config);

  // Mount, volume and tmpfs options. Host paths are tested when parsing.

  static std::vector<ContainerResource::Filesystem> tmpfsMounts(const std::vector<std::string>& entries);
  static std::vector<VolumeOrFilesystem> mounts(const std::vector<std::string>& entries,
                                                const std::optional<std::filesystem::path>& relativeTo);
  static VolumeOrFilesystem mount(std::string_view text,
                                  const std::optional<std::filesystem::path>& relativeTo);
  static std::vector<VolumeOrFilesystem> volumes(const std::vector<std::string>& entries,
                                                 const std::optional<std::filesystem::path>& relativeTo);
  static VolumeOrFilesystem volume(std::string_view text,
                                   const std::optional<std::filesystem::path>& relativeTo);
  static void validateMount(const VolumeOrFilesystem& mount);
  static bool validMountType(std::string_view text);
  // "virtiofs", "bind", "tmpfs".
  static const std::vector<std::string>& mountTypes();
  // "type" -> "virtiofs".
  static const std::map<std::string, std::string>& defaultDirectives();

  // Published ports and sockets.

  // "[host-ip:]host-port:container-port[/protocol]", ports or port ranges.
  static ContainerResource::PublishPort publishPort(std::string_view text);
  static std::vector<ContainerResource::PublishPort> publishPorts(const std::vector<std::string>& entries);
  // "host_path:container_path"; creates the host path's missing parent directories.
  static ContainerResource::PublishSocket publishSocket(std::string_view text);
  static std::vector<ContainerResource::PublishSocket> publishSockets(
      const std::vector<std::string>& entries);

  // Networks and domain names.

  // "<name>[,mac=...][,mtu=...]".
  static ParsedNetwork network(std::string_view text);
  static bool isValidDomainName(std::string_view text);
  static bool isValidDomainNameLabel(std::string_view text);

  // Environment variables, as "name=value" entries.

  // Reads the file: "name=value" lines, "name" alone taken from this
  // process's environment, blank lines and "#" comments skipped.
  static std::vector<std::string> envFile(const std::string& path);
  // "name=value" kept; "name" alone taken from this process's environment or dropped.
  static std::vector<std::string> env(const std::vector<std::string>& envList);
  // The image's entries, then the files', then the values', one per name,
  // the later replacing the earlier in place.
  static std::vector<std::string> allEnv(const std::vector<std::string>& imageEnvs,
                                         const std::vector<std::string>& envFiles,
                                         const std::vector<std::string>& envs);
};

}  // namespace ContainerAPIClient
