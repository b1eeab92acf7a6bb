/*
 * Turns digest text into a ParsedDigest and a ParsedDigest into text or a file path. Both parsing
 * functions end in validating, which checks length and alphabet, while the constructor from a
 * computed hash bypasses it. The stored part never includes the prefix; description adds it back.
 */
#include "VantrelOCI/Digest.h"

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/ByteBinding.h"

namespace VantrelOCI {

namespace {

constexpr std::string_view prefix = "sha256:";

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

[[noreturn]] void refuse(std::string message) {
  throw VantrelError(VantrelError::Code::invalidArgument, std::move(message));
}

}  // namespace

ParsedDigest ParsedDigest::validating(std::string_view encoded, std::string_view original) {
  // For "sha256:abc" the encoded part is "abc", so the message shows the full text and the count
  // 3.
  if (encoded.size() != 64)
    refuse("digest " + std::string(original) + " must encode 64 hex characters, got " +
           std::to_string(encoded.size()));
  for (char c : encoded)
    if (!isLowerHex(c))
      refuse("digest " + std::string(original) + " must only contain lowercase hex characters");
  return ParsedDigest(std::string(encoded));
}

ParsedDigest ParsedDigest::parsing(std::string_view text) {
  if (!text.starts_with(prefix)) refuse("digest " + std::string(text) + " is not prefixed with sha256:");
  return validating(text.substr(prefix.size()), text);
}

ParsedDigest ParsedDigest::parsingPathComponent(std::string_view text) {
  // With a colon the prefix rule applies, so "sha512:..." is refused for its prefix, whatever its
  // length.
  if (text.find(':') != std::string_view::npos) return parsing(text);
  return validating(text, text);
}

ParsedDigest::ParsedDigest(const SHA256Value& digest) : encoded_(VantrelExtras::hexEncodedString(digest)) {}

bool ParsedDigest::isValid(std::string_view text) {
  // Only VantrelError means "not valid"; other exceptions, such as a failed allocation, pass
  // through.
  try {
    parsingPathComponent(text);
    return true;
  } catch (const VantrelError&) {
    return false;
  }
}

std::string ParsedDigest::description() const {
  return std::string(prefix) + encoded_;
}

std::filesystem::path ParsedDigest::path(const std::filesystem::path& directory) const {
  // weakly_canonical accepts a directory that does not exist yet, resolving the part that does.
  const std::filesystem::path base = std::filesystem::weakly_canonical(std::filesystem::absolute(directory));
  std::filesystem::path candidate = base / encoded_;
  if (candidate.parent_path().lexically_normal() != base.lexically_normal())
    refuse("digest " + description() + " resolves outside of " + base.string());
  return candidate;
}

std::string validatedDigestEncoding(std::string_view text) {
  return ParsedDigest::parsingPathComponent(text).encoded();
}

}  // namespace VantrelOCI
