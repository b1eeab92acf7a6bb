/*
 * Carries file mounts through three steps that must run in order: prepare, then
 * mountHoldingDirectories, then ociBindMounts, which skips a mount whose guest path is not yet
 * set. The tag, a hash of the parent directory, ties them together: it merges shares, finds the
 * attached filesystem and forms the guest path.
 */
#include "Vantrel/FileMountContext.h"

#include <algorithm>
#include <iterator>

#include "VantrelError/VantrelError.h"

namespace Vantrel {

FileMountContext FileMountContext::prepare(const std::vector<Mount>& mounts) {
  FileMountContext context;
  std::set<std::string> seenTags;
  for (const auto& mount : mounts) {
    std::error_code error;
    // The error_code overloads do not throw; if the existence check fails it yields false and the
    // mount passes through.
    const bool isFileMount = mount.runtimeOptions().kind() == Mount::RuntimeOptions::Kind::virtiofs &&
                             std::filesystem::exists(mount.source, error) &&
                             !std::filesystem::is_directory(mount.source, error);
    if (!isFileMount) {
      context.transformedMounts.push_back(mount);
      continue;
    }
    // This reference points into preparedMounts, so the next prepareFileMount call may invalidate
    // it.
    const auto& prepared = context.prepareFileMount(mount, mount.runtimeOptions().options());
    // Files /a/x and /a/y have the same tag: both stay in preparedMounts, but only the first adds
    // a share of /a.
    if (!seenTags.insert(prepared.tag()).second) continue;
    std::vector<std::string> options;
    std::copy_if(mount.options.begin(), mount.options.end(), std::back_inserter(options),
                 [](const std::string& option) { return option != "bind"; });
    context.transformedMounts.emplace_back("virtiofs", prepared.parentDirectory().string(),
                                           holdingDestination, std::move(options),
                                           Mount::RuntimeOptions::virtiofs(mount.runtimeOptions().options()));
  }
  return context;
}

FileMountContext::PreparedMount& FileMountContext::prepareFileMount(const Mount& mount,
                                                                    const std::vector<std::string>&) {
  std::error_code error;
  // Links are resolved before the path is split, so the share is the directory that really holds
  // the file: if /a/x links to /b/y, the parent is /b and the filename y.
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(mount.source, error), error);
  if (error) resolved = std::filesystem::absolute(mount.source).lexically_normal();
  auto parent = resolved.parent_path();
  // Has to come before parent is moved from below.
  auto tag = hashFilePath(parent.string());
  preparedMounts.emplace_back(mount.source, mount.destination, resolved.filename().string(),
                              std::move(parent), std::move(tag), mount.options);
  return preparedMounts.back();
}

void FileMountContext::mountHoldingDirectories(const std::vector<AttachedFilesystem>& vmMounts,
                                               VirtualMachineAgent&) {
  for (auto& prepared : preparedMounts) {
    auto share = std::find_if(vmMounts.begin(), vmMounts.end(), [&](const AttachedFilesystem& attached) {
      // For a share, the attached source is compared with the tag, not with a host path.
      return attached.type == "virtiofs" && attached.source == prepared.tag();
    });
    if (share == vmMounts.end())
      throw VantrelError(VantrelError::Code::notFound,
                         "could not find attached filesystem for file mount " + prepared.hostFilePath());
    prepared.guestHoldingPath = guestHoldingPathPrefix + prepared.tag();
  }
}

std::set<std::string> FileMountContext::holdingDirectoryTags() const {
  std::set<std::string> tags;
  for (const auto& prepared : preparedMounts) tags.insert(prepared.tag());
  return tags;
}

std::vector<VantrelOCI::Mount> FileMountContext::ociBindMounts() const {
  std::vector<VantrelOCI::Mount> mounts;
  for (const auto& prepared : preparedMounts) {
    if (!prepared.guestHoldingPath) continue;
    VantrelOCI::Mount bind;
    bind.type = "none";
    bind.source = *prepared.guestHoldingPath + "/" + prepared.filename();
    bind.destination = prepared.containerDestination();
    bind.options.push_back("bind");
    bind.options.insert(bind.options.end(), prepared.options().begin(), prepared.options().end());
    mounts.push_back(std::move(bind));
  }
  return mounts;
}

}  // namespace Vantrel
