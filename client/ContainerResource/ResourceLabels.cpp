/*
 * Checks labels before they are stored, so a ResourceLabels object holds only pairs that passed.
 * Non-empty content enters through the map constructor, which decoding and orEmpty both use. Each
 * pair has its key checked first and then its combined length. A failure is thrown as a LabelError
 * carrying a code and the offending values, which orEmpty alone turns into an empty set.
 */
#include "ContainerResource/ResourceLabels.h"

#include "VantrelOCI/NamedGroupRegex.h"

namespace ContainerResource {

const AppErrorCode AppErrorCode::invalidArgument{"invalid_argument"};
const AppErrorCode AppErrorCode::invalidLabelKeyLength{"invalid_label_key_length"};
const AppErrorCode AppErrorCode::invalidLabelKeyContent{"invalid_label_key_content"};
const AppErrorCode AppErrorCode::invalidLabelLength{"invalid_label_length"};

namespace {

// Words of lower-case letters, digits and inner hyphens, joined by "." into
// segments, and segments joined by "/". Every dotted name is also a path.
const VantrelOCI::NamedGroupRegex& keyPattern() {
  // "team.example/app-1" matches; "app-", "a..b", "/app" and "App" do not.
  static const VantrelOCI::NamedGroupRegex pattern(
      "^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*"
      "(?:/(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*))*$");
  return pattern;
}

std::string lengthText(std::size_t length) {
  return std::to_string(length);
}

// The "=" counts too: a 3-character key leaves room for 4092 characters of value, since 3 + 1 +
// 4092 = 4096. Length is measured in grapheme clusters, not bytes.
void validateLabelLength(std::string_view key, std::string_view value) {
  std::string label = std::string(key) + "=" + std::string(value);
  if (VantrelOCI::graphemeClusterCount(label) > ResourceLabels::labelLengthMax) {
    throw ResourceLabels::LabelError(
        AppErrorCode::invalidLabelLength,
        {{"label", label}, {"maxLength", lengthText(ResourceLabels::labelLengthMax)}});
  }
}

}  // namespace

ResourceLabels::LabelError::LabelError(AppErrorCode code, ErrorMetadata metadata)
    : code_(std::move(code)), metadata_(std::move(metadata)) {
  describe();
}

void ResourceLabels::LabelError::setCode(AppErrorCode code) {
  code_ = std::move(code);
  describe();
}

void ResourceLabels::LabelError::setMetadata(ErrorMetadata metadata) {
  metadata_ = std::move(metadata);
  describe();
}

// Rebuilds the stored text, and must run after each change to the code or metadata so that what()
// agrees with them. A pointer obtained from what() earlier may no longer be valid afterwards.
void ResourceLabels::LabelError::describe() {
  description_ = code_.rawValue;
  if (metadata_.empty()) return;
  description_ += " (";
  bool first = true;
  for (const auto& [key, value] : metadata_) {
    if (!first) description_ += ", ";
    first = false;
    description_ += key + ": \"" + value + "\"";
  }
  description_ += ")";
}

ResourceLabels::ResourceLabels(Map labels) {
  // Every pair is checked before the map is moved, so a throw leaves no partly filled object.
  for (const auto& [key, value] : labels) validateLabel(key, value);
  labels_ = std::move(labels);
}

void ResourceLabels::validateLabelKey(std::string_view key) {
  // Length is tested before content, so a key that breaks both rules reports its length, and the
  // pattern runs only on keys within the limit.
  if (VantrelOCI::graphemeClusterCount(key) > keyLengthMax) {
    throw LabelError(AppErrorCode::invalidLabelKeyLength,
                     {{"key", std::string(key)}, {"maxLength", lengthText(keyLengthMax)}});
  }
  if (!keyPattern().matchesEntirely(key))
    throw LabelError(AppErrorCode::invalidLabelKeyContent, {{"key", std::string(key)}});
}

void ResourceLabels::validateLabel(std::string_view key, std::string_view value) {
  validateLabelKey(key);
  validateLabelLength(key, value);
}

// Returns a copy and, unlike std::map's own operator[], does not insert a missing key.
std::optional<std::string> ResourceLabels::operator[](const std::string& key) const {
  auto it = labels_.find(key);
  if (it == labels_.end()) return std::nullopt;
  return it->second;
}

bool ResourceLabels::isBuiltin() const {
  // The map's default comparator takes only std::string keys, hence the temporary string.
  auto it = labels_.find(std::string(ResourceLabelKeys::role));
  return it != labels_.end() && it->second == ResourceRoleValues::builtin;
}

// One bad pair discards the good ones as well. Exceptions other than LabelError still reach the
// caller.
ResourceLabels ResourceLabels::orEmpty(Map labels) {
  try {
    return ResourceLabels(std::move(labels));
  } catch (const LabelError&) {
    return ResourceLabels();
  }
}

}  // namespace ContainerResource

void JSONCoding::Coding<ContainerResource::ResourceLabels>::encode(
    Encoder& e, const ContainerResource::ResourceLabels& value) {
  e.encode(value.dictionary());
}

ContainerResource::ResourceLabels JSONCoding::Coding<ContainerResource::ResourceLabels>::decode(
    const Decoder& d) {
  // Goes through the validating constructor, so stored labels must pass the current rules each
  // time they are read.
  return ContainerResource::ResourceLabels(d.decode<ContainerResource::ResourceLabels::Map>());
}
