// One filesystem given to a container: its kind with the kind's settings,
// where its contents come from, where it is mounted and with which options.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace ContainerResource {

struct Filesystem {
  // `auto` is spelled `auto_`, as the name is a keyword here.
  enum class CacheMode { on, off, auto_ };
  enum class SyncMode { full, fsync, nosync };

  class FSType {
   public:
    struct Block {
      std::string format;
      CacheMode cache;
      SyncMode sync;
      friend bool operator==(const Block&, const Block&) = default;
    };
    struct Volume {
      std::string name;
      std::string format;
      CacheMode cache;
      SyncMode sync;
      friend bool operator==(const Volume&, const Volume&) = default;
    };
    struct Virtiofs {
      friend bool operator==(const Virtiofs&, const Virtiofs&) = default;
    };
    struct Tmpfs {
      friend bool operator==(const Tmpfs&, const Tmpfs&) = default;
    };
    using Value = std::variant<Block, Volume, Virtiofs, Tmpfs>;

    enum class VirtiofsType { rootfs, data };

    FSType(Value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

    static FSType block(std::string format, CacheMode cache, SyncMode sync) {
      return FSType(Block{std::move(format), cache, sync});
    }
    static FSType volume(std::string name, std::string format, CacheMode cache, SyncMode sync) {
      return FSType(Volume{std::move(name), std::move(format), cache, sync});
    }
    static FSType virtiofs() { return FSType(Virtiofs{}); }
    static FSType tmpfs() { return FSType(Tmpfs{}); }

    const Value& value() const { return value_; }

    // "block(format: ext4, cache: on, sync: fsync)", "volume(name: …, …)", "virtiofs", "tmpfs".
    std::string description() const;

    friend bool operator==(const FSType&, const FSType&) = default;

   private:
    Value value_;
  };

  FSType type = FSType::tmpfs();
  std::string source;
  std::string destination;
  std::vector<std::string> options;

  // A tmpfs with empty source and destination and no options.
  Filesystem() = default;
  Filesystem(FSType type, std::string source, std::string destination, std::vector<std::string> options)
      : type(std::move(type)),
        source(std::move(source)),
        destination(std::move(destination)),
        options(std::move(options)) {}

  // The factories make the source an absolute, normalised path.
  static Filesystem block(std::string format, std::string_view source, std::string destination,
                          std::vector<std::string> options, CacheMode cache = CacheMode::on,
                          SyncMode sync = SyncMode::fsync);
  static Filesystem volume(std::string name, std::string format, std::string_view source,
                           std::string destination, std::vector<std::string> options,
                           CacheMode cache = CacheMode::on, SyncMode sync = SyncMode::fsync);
  static Filesystem virtiofs(std::string_view source, std::string destination,
                             std::vector<std::string> options);
  // The source is the text "tmpfs".
  static Filesystem tmpfs(std::string destination, std::vector<std::string> options);

  // True for block and volume alike.
  bool isBlock() const;
  bool isVolume() const;
  std::optional<std::string> volumeName() const;
  bool isVirtiofs() const;
  bool isTmpfs() const;

  // Copies the item at `source` to `to`, where nothing may exist yet, and
  // returns this record with `to` as its source. Throws the copy's error.
  Filesystem clone(const std::string& to) const;
};

// One option is exactly "ro".
bool readonly(const std::vector<std::string>& options);

std::string_view rawValue(Filesystem::FSType::VirtiofsType type);
std::optional<Filesystem::FSType::VirtiofsType> virtiofsTypeFromRawValue(std::string_view text);

// A relative path is put under the current working directory; then ".",
// ".." and repeated or trailing separators are resolved as text, without
// looking at the filesystem.
std::string absoluteFilePath(std::string_view path);

}  // namespace ContainerResource

template <>
struct JSONCoding::Coding<ContainerResource::Filesystem::CacheMode> {
  static void encode(Encoder& e, ContainerResource::Filesystem::CacheMode value);
  static ContainerResource::Filesystem::CacheMode decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::Filesystem::SyncMode> {
  static void encode(Encoder& e, ContainerResource::Filesystem::SyncMode value);
  static ContainerResource::Filesystem::SyncMode decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::Filesystem::FSType> {
  static void encode(Encoder& e, const ContainerResource::Filesystem::FSType& value);
  static ContainerResource::Filesystem::FSType decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::Filesystem::FSType::VirtiofsType>
    : JSONCoding::EnumCoding<ContainerResource::Filesystem::FSType::VirtiofsType> {
  using T = ContainerResource::Filesystem::FSType::VirtiofsType;
  static constexpr std::string_view typeName = "VirtiofsType";
  static constexpr std::array cases{std::pair{T::rootfs, std::string_view("rootfs")},
                                    std::pair{T::data, std::string_view("data")}};
};

template <>
struct JSONCoding::Coding<ContainerResource::Filesystem> {
  static void encode(Encoder& e, const ContainerResource::Filesystem& value);
  static ContainerResource::Filesystem decode(const Decoder& d);
};
