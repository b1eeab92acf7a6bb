/*
 * Builds mount descriptions, answers questions about their kind, and converts them to JSON and
 * back. The factories pair a type with a source, made absolute for everything but tmpfs, and the
 * type queries test which alternative the variant holds. In JSON the type is an object with one
 * member named after its case, and cache and sync modes take the same shape. The mode names are
 * shared by the descriptions and the JSON.
 */
#include "ContainerResource/Filesystem.h"

#include <filesystem>
#include <system_error>

#include "ContainerResource/FileOperations.h"

namespace ContainerResource {

namespace {

// These strings are also the JSON keys, so changing one changes the encoded format, and the
// decoder's list must change with it. The return after the switch is reached only by a value
// outside the enumeration.
std::string_view cacheName(Filesystem::CacheMode mode) {
  switch (mode) {
    case Filesystem::CacheMode::on:
      return "on";
    case Filesystem::CacheMode::off:
      return "off";
    case Filesystem::CacheMode::auto_:
      return "auto";
  }
  return "on";
}

std::string_view syncName(Filesystem::SyncMode mode) {
  switch (mode) {
    case Filesystem::SyncMode::full:
      return "full";
    case Filesystem::SyncMode::fsync:
      return "fsync";
    case Filesystem::SyncMode::nosync:
      return "nosync";
  }
  return "fsync";
}

std::string currentDirectory() {
  std::error_code error;
  auto directory = std::filesystem::current_path(error);
  if (error) throw std::filesystem::filesystem_error("current directory", error);
  return directory.string();
}

}  // namespace

// Gives text such as "block(format: ext4, cache: auto, sync: full)". The visitor needs an overload
// for each alternative, so a new one without its own text does not compile.
std::string Filesystem::FSType::description() const {
  struct Describe {
    std::string operator()(const Block& b) const {
      return "block(format: " + b.format + ", cache: " + std::string(cacheName(b.cache)) +
             ", sync: " + std::string(syncName(b.sync)) + ")";
    }
    std::string operator()(const Volume& v) const {
      return "volume(name: " + v.name + ", format: " + v.format +
             ", cache: " + std::string(cacheName(v.cache)) + ", sync: " + std::string(syncName(v.sync)) + ")";
    }
    std::string operator()(const Virtiofs&) const { return "virtiofs"; }
    std::string operator()(const Tmpfs&) const { return "tmpfs"; }
  };
  return std::visit(Describe{}, value_);
}

// Works on the text alone: nothing need exist, and links are not resolved. "/var//log/./../run/"
// becomes "/var/run", as the empty and "." parts are dropped and ".." removes "log". An empty path
// gives the current directory.
std::string absoluteFilePath(std::string_view path) {
  std::string full =
      !path.empty() && path.front() == '/' ? std::string(path) : currentDirectory() + "/" + std::string(path);
  // The parts are views into `full`, which must stay unchanged until they are joined.
  std::vector<std::string_view> components;
  std::string_view rest = full;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    // Without a further slash the rest must be emptied explicitly: npos + 1 wraps to 0 and the
    // loop would never end.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // At the root there is nothing to remove, so "/../x" becomes "/x".
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  // Paths such as "/" or "/a/.." leave no parts, and joining none would give an empty string.
  if (components.empty()) return "/";
  std::string normalised;
  for (auto component : components) {
    normalised += '/';
    normalised += component;
  }
  return normalised;
}

Filesystem Filesystem::block(std::string format, std::string_view source, std::string destination,
                             std::vector<std::string> options, CacheMode cache, SyncMode sync) {
  // Only the source is resolved against this process's current directory; the destination is kept
  // as given.
  return Filesystem(FSType::block(std::move(format), cache, sync), absoluteFilePath(source),
                    std::move(destination), std::move(options));
}

Filesystem Filesystem::volume(std::string name, std::string format, std::string_view source,
                              std::string destination, std::vector<std::string> options, CacheMode cache,
                              SyncMode sync) {
  return Filesystem(FSType::volume(std::move(name), std::move(format), cache, sync), absoluteFilePath(source),
                    std::move(destination), std::move(options));
}

Filesystem Filesystem::virtiofs(std::string_view source, std::string destination,
                                std::vector<std::string> options) {
  return Filesystem(FSType::virtiofs(), absoluteFilePath(source), std::move(destination), std::move(options));
}

Filesystem Filesystem::tmpfs(std::string destination, std::vector<std::string> options) {
  // There is no host path behind this mount, so the source is a fixed word and is not made
  // absolute.
  return Filesystem(FSType::tmpfs(), "tmpfs", std::move(destination), std::move(options));
}

// True for named volumes too; isVolume tells the two apart.
bool Filesystem::isBlock() const {
  return std::holds_alternative<FSType::Block>(type.value()) ||
         std::holds_alternative<FSType::Volume>(type.value());
}

bool Filesystem::isVolume() const {
  return std::holds_alternative<FSType::Volume>(type.value());
}

std::optional<std::string> Filesystem::volumeName() const {
  if (const auto* volume = std::get_if<FSType::Volume>(&type.value())) return volume->name;
  return std::nullopt;
}

bool Filesystem::isVirtiofs() const {
  return std::holds_alternative<FSType::Virtiofs>(type.value());
}

bool Filesystem::isTmpfs() const {
  return std::holds_alternative<FSType::Tmpfs>(type.value());
}

Filesystem Filesystem::clone(const std::string& to) const {
  // The data is copied first, so a failed copy throws before a new record exists. The new record
  // differs from this one only in its source, which is `to` exactly as given.
  copyItem(source, to);
  Filesystem copy = *this;
  copy.source = to;
  return copy;
}

bool readonly(const std::vector<std::string>& options) {
  for (const auto& option : options)
    if (option == "ro") return true;
  return false;
}

// Uses the names of the JSON coding, so the raw text and the encoded form cannot differ.
std::string_view rawValue(Filesystem::FSType::VirtiofsType type) {
  return JSONCoding::Coding<Filesystem::FSType::VirtiofsType>::name(type);
}

std::optional<Filesystem::FSType::VirtiofsType> virtiofsTypeFromRawValue(std::string_view text) {
  return JSONCoding::Coding<Filesystem::FSType::VirtiofsType>::fromName(text);
}

}  // namespace ContainerResource

using ContainerResource::Filesystem;
using FSType = ContainerResource::Filesystem::FSType;

namespace JSONCoding {

namespace {

// A case without values, or a mode: one member named after the case whose
// value is an empty object.
void encodeCase(Encoder& e, std::string_view name) {
  // The mode "on" is written as {"on":{}}.
  e.makeObject();
  e.json()[std::string(name)] = Json::object();
}

}  // namespace

void Coding<Filesystem::CacheMode>::encode(Encoder& e, Filesystem::CacheMode value) {
  encodeCase(e, ContainerResource::cacheName(value));
}

Filesystem::CacheMode Coding<Filesystem::CacheMode>::decode(const Decoder& d) {
  // The last return takes whatever key is left over, so a new mode needs both an entry in this
  // list and a test before that return.
  auto [key, payload] = d.singleKey("CacheMode", {"on", "off", "auto"});
  payload.requireObject();
  if (key == "on") return Filesystem::CacheMode::on;
  if (key == "off") return Filesystem::CacheMode::off;
  return Filesystem::CacheMode::auto_;
}

void Coding<Filesystem::SyncMode>::encode(Encoder& e, Filesystem::SyncMode value) {
  encodeCase(e, ContainerResource::syncName(value));
}

Filesystem::SyncMode Coding<Filesystem::SyncMode>::decode(const Decoder& d) {
  auto [key, payload] = d.singleKey("SyncMode", {"full", "fsync", "nosync"});
  payload.requireObject();
  if (key == "full") return Filesystem::SyncMode::full;
  if (key == "fsync") return Filesystem::SyncMode::fsync;
  return Filesystem::SyncMode::nosync;
}

void Coding<FSType>::encode(Encoder& e, const FSType& value) {
  e.makeObject();
  if (const auto* block = std::get_if<FSType::Block>(&value.value())) {
    // Produces, for example, {"block":{"format":"ext4","cache":{"on":{}},"sync":{"fsync":{}}}}.
    // The nested encoder is given the outer one's options so that both levels are written alike.
    Encoder payload(e.json()["block"], e.options());
    payload.encode("format", block->format);
    payload.encode("cache", block->cache);
    payload.encode("sync", block->sync);
  } else if (const auto* volume = std::get_if<FSType::Volume>(&value.value())) {
    Encoder payload(e.json()["volume"], e.options());
    payload.encode("name", volume->name);
    payload.encode("format", volume->format);
    payload.encode("cache", volume->cache);
    payload.encode("sync", volume->sync);
  } else if (std::holds_alternative<FSType::Virtiofs>(value.value())) {
    encodeCase(e, "virtiofs");
  } else {
    // Reached for everything not tested above, which today is tmpfs alone; a new alternative needs
    // its own branch or it would be written as tmpfs.
    encodeCase(e, "tmpfs");
  }
}

FSType Coding<FSType>::decode(const Decoder& d) {
  auto [key, payload] = d.singleKey("FSType", {"block", "volume", "virtiofs", "tmpfs"});
  // Checked before the case is chosen, so virtiofs and tmpfs need an object as well, though
  // nothing is read from it.
  payload.requireObject();
  if (key == "block") {
    auto format = payload.decode<std::string>("format");
    auto cache = payload.decode<Filesystem::CacheMode>("cache");
    auto sync = payload.decode<Filesystem::SyncMode>("sync");
    return FSType::block(std::move(format), cache, sync);
  }
  if (key == "volume") {
    auto name = payload.decode<std::string>("name");
    auto format = payload.decode<std::string>("format");
    auto cache = payload.decode<Filesystem::CacheMode>("cache");
    auto sync = payload.decode<Filesystem::SyncMode>("sync");
    return FSType::volume(std::move(name), std::move(format), cache, sync);
  }
  if (key == "virtiofs") return FSType::virtiofs();
  return FSType::tmpfs();
}

void Coding<Filesystem>::encode(Encoder& e, const Filesystem& value) {
  e.encode("type", value.type);
  e.encode("source", value.source);
  e.encode("destination", value.destination);
  e.encode("options", value.options);
}

Filesystem Coding<Filesystem>::decode(const Decoder& d) {
  d.requireObject();
  auto type = d.decode<FSType>("type");
  auto source = d.decode<std::string>("source");
  auto destination = d.decode<std::string>("destination");
  auto options = d.decode<std::vector<std::string>>("options");
  // Built directly and not through the factories, so absoluteFilePath is not applied: a decoded
  // source does not depend on the reader's current directory.
  return Filesystem(std::move(type), std::move(source), std::move(destination), std::move(options));
}

}  // namespace JSONCoding
