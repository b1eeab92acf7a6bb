/*
 * Turns the texts of the tmpfs, volume and mount options into filesystems or volume descriptions.
 * volumes() and mounts() parse their entries with volume() and mount() and pass each result to
 * validateMount() before keeping it, while tmpfsMounts() parses and validates in one loop. Host
 * paths are resolved and must exist at parse time; a volume is only named here, not created or
 * looked up. A bad entry ends the whole list with an exception, so no partial result is returned.
 */
#include <cmath>
#include <set>
#include <system_error>

#include "ContainerResource/Volume.h"
#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "Services/ContainerAPIService/Client/Parsers/ParserSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"

namespace ContainerAPIClient {

using ContainerPersistence::InformationUnit;
using ContainerPersistence::Measurement;
using ContainerResource::Filesystem;
using ContainerResource::VolumeStorage;

using detail::invalidArgument;

namespace {

// 2^43 MiB: the first size whose byte count no longer fits a signed 64-bit number.
constexpr double tmpfsSizeLimitMiB = 8796093022208.0;

// Random, so parsing the same text twice gives two different volumes.
std::string anonymousVolumeName() {
  return VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower);
}

// With a base directory the source is taken relative to it even when it
// begins with "/"; without one a relative source is taken from the current
// directory. "." and ".." are resolved as text.
std::string resolvedHostPath(std::string_view source, const std::optional<std::filesystem::path>& base) {
  // With the base "/work", "/data" becomes "/work/data" and "../x" becomes "/x".
  if (base) return ContainerResource::absoluteFilePath(base->string() + "/" + std::string(source));
  // An absolute source without a base is passed on exactly as typed.
  if (!source.empty() && source.front() == '/') return std::string(source);
  return ContainerResource::absoluteFilePath(source);
}

// The error_code overload reports failure as false instead of throwing, so a path that cannot be
// examined, for instance for lack of permission, counts as missing.
bool existsOnHost(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Follows symbolic links, so a link to a directory passes; a failed lookup gives false.
bool isDirectoryOnHost(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The pieces are views into the text, so they are copied into strings that can outlive it.
std::vector<std::string> commaSeparated(std::string_view text) {
  std::vector<std::string> options;
  for (std::string_view option : detail::split(text, ',')) options.emplace_back(option);
  return options;
}

void requireValidVolumeName(std::string_view name) {
  if (!VolumeStorage::isValidVolumeName(name))
    throw invalidArgument("invalid volume name '" + std::string(name) + "': must match " +
                          std::string(VolumeStorage::volumeNamePattern));
}

// The directive a --mount key stands for, or none.
std::optional<std::string> directiveOf(std::string_view key) {
  if (key == "type" || key == "size" || key == "mode") return std::string(key);
  if (key == "source" || key == "src") return "source";
  if (key == "destination" || key == "dst" || key == "target") return "destination";
  if (key == "readonly" || key == "ro") return "ro";
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& Parser::mountTypes() {
  static const std::vector<std::string> types = {"virtiofs", "bind", "tmpfs"};
  return types;
}

const std::map<std::string, std::string>& Parser::defaultDirectives() {
  static const std::map<std::string, std::string> directives = {{"type", "virtiofs"}};
  return directives;
}

// The comparison is exact, letter case included.
bool Parser::validMountType(std::string_view text) {
  for (const std::string& type : mountTypes())
    if (type == text) return true;
  return false;
}

// An entry is a destination, then optionally a colon and comma-separated options:
// "/run:size=64m,mode=755" gives "/run" with two options. The options are passed on as typed,
// without the size conversion that mount() does.
std::vector<Filesystem> Parser::tmpfsMounts(const std::vector<std::string>& entries) {
  std::vector<Filesystem> result;
  std::set<std::string> destinations;
  for (const std::string& entry : entries) {
    const std::size_t colon = entry.find(':');
    const std::string destination = entry.substr(0, colon);
    const std::vector<std::string> options = colon == std::string::npos
                                                 ? std::vector<std::string>{}
                                                 : commaSeparated(std::string_view(entry).substr(colon + 1));
    if (destination.empty()) throw invalidArgument("mount destination cannot be empty");
    if (destination.front() != '/') throw invalidArgument(destination + " is not an absolute path");
    // Repeats are found by resolved path, while the first entry is kept as typed: after "/tmp",
    // the entry "/a/../tmp:ro" is skipped together with its option.
    if (!destinations.insert(ContainerResource::absoluteFilePath(destination)).second) continue;
    Filesystem filesystem = Filesystem::tmpfs(destination, options);
    validateMount(filesystem);
    result.push_back(std::move(filesystem));
  }
  return result;
}

VolumeOrFilesystem Parser::volume(std::string_view text,
                                  const std::optional<std::filesystem::path>& relativeTo) {
  // Leading colons are ignored, so ":/data" reads like "/data": a single piece, which becomes the
  // destination of an anonymous volume.
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  const std::vector<std::string_view> pieces = detail::split(rest, ':');
  if (pieces.size() == 1) return ParsedVolume{anonymousVolumeName(), std::string(pieces[0]), {}, true};
  if (pieces.size() != 2 && pieces.size() != 3)
    throw invalidArgument("invalid volume format " + std::string(text));

  const std::string_view source = pieces[0];
  const std::string destination(pieces[1]);
  const std::vector<std::string> options =
      pieces.size() == 3 ? commaSeparated(pieces[2]) : std::vector<std::string>{};
  // A slash or a bare "." or ".." marks a host path. So "data:/srv" names the volume data, while
  // "./data:/srv" means a path on the host.
  const bool isHostPath = source.find('/') != std::string_view::npos || source == "." || source == "..";
  if (isHostPath) {
    const std::string path = resolvedHostPath(source, relativeTo);
    // Files are accepted here as well as directories, unlike in mount(). The message shows the
    // source as typed, not the resolved path.
    if (!existsOnHost(path)) throw invalidArgument("path '" + std::string(source) + "' does not exist");
    return Filesystem::virtiofs(path, destination, options);
  }
  requireValidVolumeName(source);
  return ParsedVolume{std::string(source), destination, options, false};
}

std::vector<VolumeOrFilesystem> Parser::volumes(const std::vector<std::string>& entries,
                                                const std::optional<std::filesystem::path>& relativeTo) {
  std::vector<VolumeOrFilesystem> result;
  for (const std::string& entry : entries) {
    VolumeOrFilesystem parsed = volume(entry, relativeTo);
    validateMount(parsed);
    result.push_back(std::move(parsed));
  }
  return result;
}

// Works in two passes: the pieces are collected as directives first and applied afterwards. The
// order of different keys therefore does not matter, and "src=/a,type=bind" means the same as
// "type=bind,src=/a".
VolumeOrFilesystem Parser::mount(std::string_view text,
                                 const std::optional<std::filesystem::path>& relativeTo) {
  const std::string value(text);
  const std::vector<std::string_view> pieces = detail::split(text, ',');
  if (pieces.empty()) throw invalidArgument("invalid mount format: " + value);

  // Starting from the defaults guarantees a type entry, which the at("type") below relies on.
  std::map<std::string, std::string> directives = defaultDirectives();
  for (std::string_view piece : pieces) {
    // At most one split, so a value may itself contain "=".
    const std::vector<std::string_view> keyAndValue = detail::split(piece, '=', 1);
    if (keyAndValue.empty())
      throw invalidArgument("invalid directive format missing key " + std::string(piece) + " in " + value);
    const std::optional<std::string> directive = directiveOf(keyAndValue[0]);
    if (!directive)
      throw invalidArgument("unknown directive " + std::string(keyAndValue[0]) + " when parsing mount " +
                            value);
    // Being present is enough for ro, so it is handled before the check that a value follows.
    if (*directive == "ro") {
      directives["ro"] = "";
      continue;
    }
    if (keyAndValue.size() < 2)
      throw invalidArgument("invalid directive format missing value " + std::string(piece) + " in " + value);
    // Assignment overwrites, and the aliases share one key, so in "src=/a,source=/b" the last one,
    // "/b", holds.
    directives[*directive] = std::string(keyAndValue[1]);
  }

  // The directives are applied in a fixed order: type, source, destination,
  // then the options ro, size and mode.
  const std::string& type = directives.at("type");
  // For a volume this object only carries the destination and options over to the ParsedVolume
  // built at the end.
  Filesystem filesystem;
  bool isVolume = false;
  // Two spellings of one kind of mount: both become virtiofs, though error messages keep the type
  // as typed.
  if (type == "bind" || type == "virtiofs") {
    filesystem.type = Filesystem::FSType::virtiofs();
  } else if (type == "tmpfs") {
    filesystem.type = Filesystem::FSType::tmpfs();
    // A fixed source, since a tmpfs has no host side; a source directive with this type is refused
    // below.
    filesystem.source = "tmpfs";
  } else if (type == "volume") {
    isVolume = true;
  } else {
    throw invalidArgument("unsupported mount type " + type);
  }

  // Stays unset for type=volume without a source, and the volume then gets a random name.
  std::optional<std::string> volumeName;
  if (auto source = directives.find("source"); source != directives.end()) {
    if (type == "virtiofs" || type == "bind") {
      const std::string path = resolvedHostPath(source->second, relativeTo);
      if (!existsOnHost(path)) throw invalidArgument("path '" + source->second + "' does not exist");
      if (!isDirectoryOnHost(path)) throw invalidArgument("path '" + source->second + "' is not a directory");
      filesystem.source = path;
    } else if (type == "volume") {
      requireValidVolumeName(source->second);
      volumeName = source->second;
    } else {
      throw invalidArgument("cannot specify source for tmpfs mount");
    }
  }
  if (auto destination = directives.find("destination"); destination != directives.end())
    filesystem.destination = destination->second;
  if (directives.contains("ro")) filesystem.options.push_back("ro");
  if (auto size = directives.find("size"); size != directives.end()) {
    if (type != "tmpfs") throw invalidArgument("unsupported option size for " + type + " mount");
    // Sizes count in whole mebibytes: one worth 1.5 MiB is truncated to 1 and becomes
    // "size=1048576", and one worth 64 MiB becomes "size=67108864".
    const double mebibytes = std::trunc(Measurement::parse(size->second).valueIn(InformationUnit::mebibytes));
    // Negated so that NaN, which fails every comparison, is refused too. It has to come before the
    // cast below, because converting a double too large for the integer type is undefined.
    if (!(mebibytes < tmpfsSizeLimitMiB))
      throw invalidArgument("overflow encountered when parsing memory string: " + size->second);
    filesystem.options.push_back("size=" + std::to_string(static_cast<std::uint64_t>(mebibytes) * 1048576));
  }
  if (auto mode = directives.find("mode"); mode != directives.end()) {
    if (type != "tmpfs") throw invalidArgument("unsupported option mode for " + type + " mount");
    filesystem.options.push_back("mode=" + mode->second);
  }

  if (!isVolume) return filesystem;
  if (volumeName) return ParsedVolume{*volumeName, filesystem.destination, filesystem.options, false};
  return ParsedVolume{anonymousVolumeName(), filesystem.destination, filesystem.options, true};
}

std::vector<VolumeOrFilesystem> Parser::mounts(const std::vector<std::string>& entries,
                                               const std::optional<std::filesystem::path>& relativeTo) {
  std::vector<VolumeOrFilesystem> result;
  // Only identical texts count as repeats. They are dropped before parsing, as a second pass over
  // an anonymous volume would give it another random name and mount it twice. The same mount with
  // its keys in another order is kept.
  std::set<std::string> seen;
  for (const std::string& entry : entries) {
    if (!seen.insert(entry).second) continue;
    VolumeOrFilesystem parsed = mount(entry, relativeTo);
    // mount() does not insist on a destination; an entry without one is refused here.
    validateMount(parsed);
    result.push_back(std::move(parsed));
  }
  return result;
}

// A volume or a tmpfs needs only a destination, so both return early. Any other filesystem must
// also have an absolute source that exists on the host at this moment, which repeats the test for
// parsed entries but also covers a mount text that gave no source.
void Parser::validateMount(const VolumeOrFilesystem& mount) {
  if (const ParsedVolume* volume = std::get_if<ParsedVolume>(&mount)) {
    if (volume->destination.empty()) throw invalidArgument("volume destination cannot be empty");
    return;
  }
  const Filesystem& filesystem = std::get<Filesystem>(mount);
  if (filesystem.isTmpfs()) {
    if (filesystem.destination.empty()) throw invalidArgument("mount destination cannot be empty");
    return;
  }
  if (filesystem.source.empty() || filesystem.source.front() != '/')
    throw invalidArgument(filesystem.source + " is not an absolute path on the host");
  if (!existsOnHost(filesystem.source))
    throw invalidArgument("file path '" + filesystem.source + "' does not exist");
  if (filesystem.destination.empty()) throw invalidArgument("mount destination cannot be empty");
}

}  // namespace ContainerAPIClient
