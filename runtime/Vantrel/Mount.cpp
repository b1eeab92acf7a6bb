/*
 * Builds mounts and turns them into what the host attaches. Each factory fixes a runtime options
 * kind, and that kind decides what later calls yield: a block mount gives a disk record or a
 * storage device, a virtiofs mount a share record and perhaps an owner, the other kinds nothing.
 * On the way to a storage device, configure() picks the disk image or network block device path by
 * the source's scheme, and both read their settings through keyValues(). Bad input ends in a
 * VantrelError from invalid().
 */
#include "Vantrel/Mount.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include "VantrelError/VantrelError.h"
#include "VantrelOCI/SHA256.h"
#include "sandbox/VirtualMachineConfiguration.h"

namespace Vantrel {

namespace {

using Kind = Mount::RuntimeOptions::Kind;

// Being noreturn, it lets callers use a lookup result or an optional right after the check, with
// no branch for the failed case.
[[noreturn]] void invalid(const std::string& message) {
  throw VantrelError(VantrelError::Code::invalidArgument, message);
}

// The "key=value" options in order, later keys replacing earlier ones; an
// option that does not split into exactly two non-empty pieces is ignored.
std::vector<std::pair<std::string, std::string>> keyValues(const std::vector<std::string>& options) {
  // A list and not a map: a repeated key stays in twice and the callers' loops let the later
  // assignment win. An unknown value in the earlier one therefore still throws.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& option : options) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
      const auto equals = option.find('=', start);
      auto piece = option.substr(start, equals == std::string::npos ? std::string::npos : equals - start);
      // Empty pieces are dropped before the count, so "a==b" still gives the pair a, b, while "a="
      // leaves one piece and "a=b=c" three, and both are ignored.
      if (!piece.empty()) pieces.push_back(std::move(piece));
      if (equals == std::string::npos) break;
      start = equals + 1;
    }
    if (pieces.size() == 2) pairs.emplace_back(pieces[0], pieces[1]);
  }
  return pairs;
}

// Characters a URL may hold as written (RFC 3986 reserved and unreserved
// characters, and "%" escapes).
bool isURLText(std::string_view text) {
  static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
  // The empty check is needed because all_of is true for an empty range. Only the characters are
  // tested, not the structure of the URL.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           allowed.find(c) != std::string_view::npos;
  });
}

std::optional<double> parseNumber(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "5s" is refused. from_chars also accepts "inf" and "nan",
  // which the isfinite test turns away.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

Mount Mount::block(std::string format, std::string source, std::string destination,
                   std::vector<std::string> options, std::vector<std::string> runtimeOptions) {
  return Mount(std::move(format), std::move(source), std::move(destination), std::move(options),
               RuntimeOptions::virtioblk(std::move(runtimeOptions)));
}

Mount Mount::share(std::string source, std::string destination, std::vector<std::string> options,
                   std::vector<std::string> runtimeOptions) {
  return Mount("virtiofs", std::move(source), std::move(destination), std::move(options),
               RuntimeOptions::virtiofs(std::move(runtimeOptions)));
}

Mount Mount::any(std::string type, std::string source, std::string destination,
                 std::vector<std::string> options, std::vector<std::string> runtimeOptions) {
  return Mount(std::move(type), std::move(source), std::move(destination), std::move(options),
               RuntimeOptions::any(std::move(runtimeOptions)));
}

Mount Mount::sharedMount(std::string name, std::string destination, std::vector<std::string> options) {
  // The name travels in the source field, and the kind carries no runtime options, so none can be
  // passed here.
  return Mount("none", std::move(name), std::move(destination), std::move(options), RuntimeOptions::shared());
}

namespace {

// The "=" belongs to the key, so an option that merely begins with the same letters does not
// match, and its size is where the ids start.
constexpr std::string_view shareOwnerKey = "idmap=";

std::optional<std::uint32_t> parseId(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For an unsigned type from_chars takes no minus sign and reports overflow, so "-1",
  // "4294967296" and "7x" all give nothing.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string shareOwnerOption(std::uint32_t uid, std::uint32_t gid) {
  // Writes what shareOwner() reads back: 501 and 20 give "idmap=501:20". The two must change
  // together.
  return std::string(shareOwnerKey) + std::to_string(uid) + ":" + std::to_string(gid);
}

bool isShareOwnerOption(std::string_view option) {
  return option.starts_with(shareOwnerKey);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Mount::shareOwner() const {
  // On any other kind an "idmap=" option is neither used nor checked.
  if (runtimeOptions_.kind() != Kind::virtiofs) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;
  for (const auto& option : runtimeOptions_.options()) {
    if (!isShareOwnerOption(option)) continue;
    const std::string_view ids = std::string_view(option).substr(shareOwnerKey.size());
    const auto colon = ids.find(':');
    // Without a colon both ids stay empty, so the one check below covers it. The split is at the
    // first colon: "501:20:1" leaves "20:1" as the group, which fails to parse.
    const auto uid = colon == std::string_view::npos ? std::nullopt : parseId(ids.substr(0, colon));
    const auto gid = colon == std::string_view::npos ? std::nullopt : parseId(ids.substr(colon + 1));
    if (!uid || !gid)
      invalid("the share option " + option + " does not name a user and group as <uid>:<gid>");
    // The loop runs over all options instead of stopping at the first match, so that a
    // contradiction is found. The same owner given twice is accepted; 501:20 followed by 501:21
    // throws.
    if (owner && *owner != std::pair(*uid, *gid)) invalid("the share of " + source + " names two owners");
    owner.emplace(*uid, *gid);
  }
  return owner;
}

bool Mount::isReadOnly() const {
  // Looks in the guest mount's options, not the runtime options, for exactly "ro"; a later "rw"
  // does not undo it.
  return std::find(options.begin(), options.end(), "ro") != options.end();
}

std::optional<CloudHypervisor::DiskConfig> Mount::chDiskConfig(const std::string& id) const {
  if (runtimeOptions_.kind() != RuntimeOptions::Kind::virtioblk) return std::nullopt;
  CloudHypervisor::DiskConfig disk;
  // The source goes in as written, whereas the disk image attachment makes it absolute.
  disk.path = source;
  disk.readonly = isReadOnly();
  disk.id = id;
  disk.imageType = CloudHypervisor::ImageType::raw;
  return disk;
}

std::optional<CloudHypervisor::FsConfig> Mount::chFsConfig(const std::string& tag,
                                                           const std::string& socketPath,
                                                           const std::string& id) const {
  if (runtimeOptions_.kind() != RuntimeOptions::Kind::virtiofs) return std::nullopt;
  CloudHypervisor::FsConfig share;
  // The source is not part of this record; the caller ties it to the directory through the tag and
  // socket it passes in.
  share.tag = tag;
  share.socket = socketPath;
  share.id = id;
  return share;
}

Mount Mount::clone(const std::filesystem::path& to) const {
  // Without copy options this throws when the target already exists, so an existing file is never
  // overwritten.
  std::filesystem::copy_file(source, to);
  // Copying the whole object keeps the private runtime options too; only the source then differs,
  // and this mount stays unchanged.
  Mount copy = *this;
  copy.source = to.string();
  return copy;
}

std::string Mount::tagHash() const {
  return hashFilePath(source);
}

std::string hashFilePath(const std::string& path) {
  std::filesystem::path resolved;
  std::error_code error;
  // The weak form resolves the part of the path that exists and keeps the rest, so a path that is
  // not there yet still gets a tag.
  resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  // When links cannot be resolved, the path is only tidied as text: "." and ".." are folded, links
  // stay.
  if (error) resolved = std::filesystem::absolute(path, error).lexically_normal();
  auto text = resolved.string();
  // A trailing separator names the same directory.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) invalid(path + " could not be converted to Data");
  const auto digest = VantrelOCI::SHA256::hash(std::string_view(text));
  static constexpr char digits[] = "0123456789abcdef";
  std::string tag;
  // 18 bytes at two digits each make 36 characters, the most a virtio-fs tag can hold. The high
  // half goes first, so byte 0xA7 becomes "a7".
  for (std::size_t i = 0; i < 18; ++i) {
    tag.push_back(digits[digest[i] >> 4]);
    tag.push_back(digits[digest[i] & 0x0F]);
  }
  return tag;
}

bool isNetworkBlockDeviceSource(const std::string& source) {
  // Each prefix includes "://", so a plain file name such as "nbd.img" still counts as a disk
  // image.
  for (const char* scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://"})
    if (source.starts_with(scheme)) return true;
  return false;
}

std::shared_ptr<sandbox::VZDiskImageStorageDeviceAttachment> mountToVZDiskImageAttachment(
    const Mount& mount, const std::vector<std::string>& options) {
  static const std::map<std::string, sandbox::VZDiskImageCachingMode> cachingModes{
      {"automatic", sandbox::VZDiskImageCachingMode::automatic},
      {"cached", sandbox::VZDiskImageCachingMode::cached},
      {"uncached", sandbox::VZDiskImageCachingMode::uncached}};
  static const std::map<std::string, sandbox::VZDiskImageSynchronizationMode> synchronizationModes{
      {"full", sandbox::VZDiskImageSynchronizationMode::full},
      {"fsync", sandbox::VZDiskImageSynchronizationMode::fsync},
      {"none", sandbox::VZDiskImageSynchronizationMode::none}};
  // These defaults hold when no option names the setting, including one that keyValues() dropped,
  // such as "vzDiskImageCachingMode=".
  auto caching = sandbox::VZDiskImageCachingMode::cached;
  auto synchronization = sandbox::VZDiskImageSynchronizationMode::fsync;
  for (const auto& [key, value] : keyValues(options)) {
    if (key == "vzDiskImageCachingMode") {
      auto found = cachingModes.find(value);
      if (found == cachingModes.end())
        invalid("unknown vzDiskImageCachingMode value for virtio block device: " + value);
      caching = found->second;
    } else if (key == "vzDiskImageSynchronizationMode") {
      auto found = synchronizationModes.find(value);
      if (found == synchronizationModes.end())
        invalid("unknown vzDiskImageSynchronizationMode value for virtio block device: " + value);
      synchronization = found->second;
    } else {
      // An unknown key is an error, so a misspelt option does not silently leave the default in
      // force.
      invalid("unknown vmm option encountered: " + key);
    }
  }
  // A relative source is resolved against the working directory at the time of this call.
  return std::make_shared<sandbox::VZDiskImageStorageDeviceAttachment>(
      std::filesystem::absolute(mount.source), mount.isReadOnly(), caching, synchronization);
}

std::shared_ptr<sandbox::VZNetworkBlockDeviceStorageDeviceAttachment> mountToVZNetworkBlockDeviceAttachment(
    const Mount& mount, const std::vector<std::string>& options) {
  if (!isURLText(mount.source)) invalid("invalid NBD URL: " + mount.source);
  double timeout = 5.0;
  // The default here is full, while a disk image defaults to fsync.
  auto synchronization = sandbox::VZDiskSynchronizationMode::full;
  for (const auto& [key, value] : keyValues(options)) {
    if (key == "vzTimeout") {
      // "2.5" gives 2.5, and "2s" throws because parseNumber() wants the whole value to be a
      // number.
      auto number = parseNumber(value);
      if (!number) invalid("invalid vzTimeout value for NBD device: " + value);
      timeout = *number;
    } else if (key == "vzSynchronizationMode") {
      if (value == "full")
        synchronization = sandbox::VZDiskSynchronizationMode::full;
      else if (value == "none")
        synchronization = sandbox::VZDiskSynchronizationMode::none;
      else
        invalid("unknown vzSynchronizationMode value for NBD device: " + value);
    } else {
      invalid("unknown vmm option encountered: " + key);
    }
  }
  return std::make_shared<sandbox::VZNetworkBlockDeviceStorageDeviceAttachment>(
      mount.source, timeout, mount.isReadOnly(), synchronization);
}

void Mount::configure(sandbox::VZVirtualMachineConfiguration& config) const {
  if (!isBlock()) return;
  std::shared_ptr<sandbox::VZStorageDeviceAttachment> attachment;
  if (isNetworkBlockDeviceSource(source))
    attachment = mountToVZNetworkBlockDeviceAttachment(*this, runtimeOptions_.options());
  else
    attachment = mountToVZDiskImageAttachment(*this, runtimeOptions_.options());
  // The attachment is complete before the list is touched, so an error from bad options leaves the
  // configuration as it was. The new device goes last, so devices keep the order of the
  // configure() calls.
  auto devices = config.storageDevices;
  devices.emplace_back(std::move(attachment));
  config.storageDevices = std::move(devices);
}

}  // namespace Vantrel
