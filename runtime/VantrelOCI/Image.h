// The image configuration document a manifest's config descriptor points to.
// Values are kept exactly as the document gives them: nothing is validated,
// normalised or interpreted (dates and signals stay text).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace VantrelOCI {

// The run defaults of the image's process; only these seven keys are kept.
struct ImageConfig {
  // Optional members keep a missing value apart from an empty one: no `cmd` and an empty `cmd`
  // list are different states.
  std::optional<std::string> user;
  std::optional<std::vector<std::string>> env;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::vector<std::string>> cmd;
  std::optional<std::string> workingDir;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::string> stopSignal;

  // Compares member by member, so an absent list differs from an empty one. The order of `env`
  // counts, while `labels` is a sorted map and its insertion order does not.
  friend bool operator==(const ImageConfig&, const ImageConfig&) = default;
};

// The digests are held as plain text, so code that builds a file path from one has to pass it
// through ParsedDigest first.
struct Rootfs {
  std::string type;
  // Digests of the uncompressed layers, in layer order.
  std::vector<std::string> diffIDs;

  friend bool operator==(const Rootfs&, const Rootfs&) = default;
};

struct History {
  std::optional<std::string> created;
  std::optional<std::string> createdBy;
  std::optional<std::string> author;
  std::optional<std::string> comment;
  // True marks a build step that produced no layer, so history can be longer than `diffIDs`: three
  // entries with one of them empty go with two layers.
  std::optional<bool> emptyLayer;

  friend bool operator==(const History&, const History&) = default;
};

// `architecture`, `os` and `rootfs` are plain members and have no absent state; code that reads
// the others must test them first.
struct Image {
  std::optional<std::string> created;
  std::optional<std::string> author;
  std::string architecture;
  std::string os;
  std::optional<std::string> osVersion;
  std::optional<std::vector<std::string>> osFeatures;
  std::optional<std::string> variant;
  std::optional<ImageConfig> config;
  Rootfs rootfs;
  std::optional<std::vector<History>> history;

  friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace VantrelOCI

// The key texts are the document's format and the member pointers are the C++ side. Members can be
// renamed freely, but a changed key no longer matches existing documents. This record's keys are
// capitalised, unlike those of the records below.
template <>
struct JSONCoding::Coding<VantrelOCI::ImageConfig> : JSONCoding::RecordCoding<VantrelOCI::ImageConfig> {
  using C = VantrelOCI::ImageConfig;
  static constexpr auto fields() {
    return std::tuple{field("User", &C::user),
                      field("Env", &C::env),
                      field("Entrypoint", &C::entrypoint),
                      field("Cmd", &C::cmd),
                      field("WorkingDir", &C::workingDir),
                      field("Labels", &C::labels),
                      field("StopSignal", &C::stopSignal)};
  }
};
// A new record needs this declaration and a matching instantiation in Image.cpp; with only the
// declaration, linking can fail.
extern template struct JSONCoding::RecordCoding<VantrelOCI::ImageConfig>;

template <>
struct JSONCoding::Coding<VantrelOCI::Rootfs> : JSONCoding::RecordCoding<VantrelOCI::Rootfs> {
  using R = VantrelOCI::Rootfs;
  static constexpr auto fields() {
    return std::tuple{field("type", &R::type), field("diff_ids", &R::diffIDs)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Rootfs>;

template <>
struct JSONCoding::Coding<VantrelOCI::History> : JSONCoding::RecordCoding<VantrelOCI::History> {
  using H = VantrelOCI::History;
  // The keys use underscores where the members use capitals, as in "created_by" for `createdBy`.
  static constexpr auto fields() {
    return std::tuple{field("created", &H::created), field("created_by", &H::createdBy),
                      field("author", &H::author), field("comment", &H::comment),
                      field("empty_layer", &H::emptyLayer)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::History>;

template <>
struct JSONCoding::Coding<VantrelOCI::Image> : JSONCoding::RecordCoding<VantrelOCI::Image> {
  using I = VantrelOCI::Image;
  // `config`, `rootfs` and `history` are coded through the specialisations above, which must stay
  // declared before anything instantiates this one.
  static constexpr auto fields() {
    return std::tuple{field("created", &I::created),
                      field("author", &I::author),
                      field("architecture", &I::architecture),
                      field("os", &I::os),
                      field("osVersion", &I::osVersion),
                      field("osFeatures", &I::osFeatures),
                      field("variant", &I::variant),
                      field("config", &I::config),
                      field("rootfs", &I::rootfs),
                      field("history", &I::history)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Image>;
