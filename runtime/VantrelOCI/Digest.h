// Content digests: only SHA-256, written "sha256:" and 64 lower-case
// hexadecimal digits. A ParsedDigest has passed validation and keeps the
// 64-digit encoded part.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "VantrelOCI/SHA256.h"

namespace VantrelOCI {

class ParsedDigest {
 public:
  static constexpr std::string_view algorithm = "sha256";

  // A full digest text, "sha256:<64 hex digits>".
  static ParsedDigest parsing(std::string_view text);
  // A digest as a file or path name: full when it holds a colon, else the bare encoded part.
  static ParsedDigest parsingPathComponent(std::string_view text);
  // A bare encoded part; `original` is the text shown in refusals.
  static ParsedDigest validating(std::string_view encoded, std::string_view original);

  // A computed hash; always valid, so nothing is checked.
  explicit ParsedDigest(const SHA256Value& digest);

  // True when parsingPathComponent would accept the text.
  static bool isValid(std::string_view text);

  const std::string& encoded() const { return encoded_; }
  // "sha256:<encoded>"
  std::string description() const;

  // The file named by the encoded part inside `directory`, after resolving
  // the directory's symbolic links; refused if it would land elsewhere.
  std::filesystem::path path(const std::filesystem::path& directory) const;

  friend bool operator==(const ParsedDigest&, const ParsedDigest&) = default;

 private:
  explicit ParsedDigest(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

// The 64-digit encoded part of a digest text, under the rules of
// ParsedDigest::parsingPathComponent.
std::string validatedDigestEncoding(std::string_view text);

}  // namespace VantrelOCI

template <>
struct std::hash<VantrelOCI::ParsedDigest> {
  std::size_t operator()(const VantrelOCI::ParsedDigest& digest) const noexcept {
    return std::hash<std::string>{}(digest.encoded());
  }
};
