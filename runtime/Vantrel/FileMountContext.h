// Single-file mounts. Shares carry whole directories, so before the VM is
// configured each file mount is replaced by a share of its directory (one
// share per directory); once the VM's attached filesystems are known each
// file is located in the guest; the container's runtime spec then gets one
// bind mount per file from its place in the share to its destination.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vantrel/AttachedFilesystem.h"
#include "Vantrel/Mount.h"
#include "Vantrel/VirtualMachineAgent.h"
#include "VantrelOCI/Runtime/Spec.h"

namespace Vantrel {

struct FileMountContext {
  // Where the guest mounts each virtio-fs share of a container: this prefix
  // followed by the share's tag.
  static constexpr const char* guestHoldingPathPrefix = "/run/virtiofs/";
  // The destination of the share that holds a file mount's directory.
  static constexpr const char* holdingDestination = "/.file-mount-holding";

  class PreparedMount {
   public:
    PreparedMount(std::string hostFilePath, std::string containerDestination, std::string filename,
                  std::filesystem::path parentDirectory, std::string tag, std::vector<std::string> options)
        : hostFilePath_(std::move(hostFilePath)),
          containerDestination_(std::move(containerDestination)),
          filename_(std::move(filename)),
          parentDirectory_(std::move(parentDirectory)),
          tag_(std::move(tag)),
          options_(std::move(options)) {}

    // The file mount's source as given.
    const std::string& hostFilePath() const { return hostFilePath_; }
    const std::string& containerDestination() const { return containerDestination_; }
    // The last component of the source with symbolic links resolved.
    const std::string& filename() const { return filename_; }
    const std::filesystem::path& parentDirectory() const { return parentDirectory_; }
    // The virtio-fs tag of the parent directory's share.
    const std::string& tag() const { return tag_; }
    const std::vector<std::string>& options() const { return options_; }

    // Where the share is seen in the guest, once known.
    std::optional<std::string> guestHoldingPath;

   private:
    std::string hostFilePath_;
    std::string containerDestination_;
    std::string filename_;
    std::filesystem::path parentDirectory_;
    std::string tag_;
    std::vector<std::string> options_;
  };

  std::vector<PreparedMount> preparedMounts;
  std::vector<Mount> transformedMounts;

  // A virtiofs mount of an existing object that is not a directory is a file
  // mount; every other mount passes through unchanged. The tag hashing's
  // error passes through.
  static FileMountContext prepare(const std::vector<Mount>& mounts);

  // Gives each prepared mount the guest path of its share, found among the
  // VM's attached filesystems. The agent is accepted for the callers'
  // convenience and sent nothing. VantrelError notFound "could not find
  // attached filesystem for file mount <path>" when a share is missing;
  // mounts before it keep their paths.
  void mountHoldingDirectories(const std::vector<AttachedFilesystem>& vmMounts, VirtualMachineAgent& agent);

  std::set<std::string> holdingDirectoryTags() const;
  // One bind mount per prepared mount that has a guest path, in order.
  std::vector<VantrelOCI::Mount> ociBindMounts() const;

 private:
  PreparedMount& prepareFileMount(const Mount& mount, const std::vector<std::string>& runtimeOptions);
};

}  // namespace Vantrel
