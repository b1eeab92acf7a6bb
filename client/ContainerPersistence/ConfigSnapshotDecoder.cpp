/*
 * Builds keys, raises the decoding errors and implements the container calls that need no type
 * parameter. The error kinds and paths chosen here steer the templates in the header: an optional
 * read can turn a missing key or value into an absent one, but it lets type mismatches and
 * corrupted data through. Paths travel as lists of components and are joined with points only for
 * messages.
 */
#include "ContainerPersistence/ConfigSnapshotDecoder.h"

namespace ContainerPersistence {

namespace detail {

namespace {

std::string quoted(const ConfigKey& key) {
  return "\"" + key.description() + "\"";
}

}  // namespace

// Path components become key components one to one, so a name that contains a point stays a single
// level.
ConfigKey keyOf(const CodingPath& path) {
  return ConfigKey{path};
}

ConfigKey keyOf(const CodingPath& path, std::string_view key) {
  return ConfigKey{appended(path, key)};
}

CodingPath appended(const CodingPath& path, std::string_view key) {
  CodingPath result = path;
  result.emplace_back(key);
  return result;
}

// The path stops at the container and the key travels separately, because decodeIfPresent compares
// it with the key it asked for. With path "build" and key "cpus" the text names "build.cpus".
void keyNotFound(const CodingPath& path, std::string_view key) {
  throw KeyNotFoundError(path, std::string(key), "No value found for key " + quoted(keyOf(path, key)));
}

// Here the path leads to the value itself. decodeIfPresent compares it with the field's path when
// deciding between an absent value and one of another kind.
void valueNotFound(const CodingPath& path, const ConfigKey& key) {
  throw DecodingError(DecodingError::Kind::valueNotFound, path, "No value found for key " + quoted(key));
}

void kindMismatch(const CodingPath& path, const std::string& typeName, const ConfigKey& key) {
  throw DecodingError(
      DecodingError::Kind::typeMismatch, path,
      "Expected " + typeName + " at " + quoted(key) + " but found a value of a different type.");
}

// Reached from narrowed, for instance with 300 for an 8-bit unsigned field, whose maximum is 255.
// As a type mismatch it also fails optional reads.
void doesNotFit(const CodingPath& path, const std::string& value, const std::string& typeName) {
  throw DecodingError(DecodingError::Kind::typeMismatch, path,
                      "Value " + value + " does not fit in " + typeName + ".");
}

void dictionaryRefused(const CodingPath& path, const std::string& typeName) {
  throw DecodingError(DecodingError::Kind::typeMismatch, path,
                      "ConfigSnapshotDecoder does not support decoding dictionaries (got " + typeName +
                          "). Represent dynamic keys as nested structs with known property names.");
}

// Raised when the std::any a strategy returned does not hold exactly the requested type, since
// any_cast makes no conversions.
void strategyMismatch(const CodingPath& path, const std::string& typeName) {
  throw DecodingError(DecodingError::Kind::typeMismatch, path,
                      "Strategy returned value of unexpected type for " + typeName + ".");
}

// Counts as a missing value, so an optional list is absent when nothing is stored at its key.
void noArray(const CodingPath& path, std::string_view kind, const ConfigKey& key) {
  throw DecodingError(DecodingError::Kind::valueNotFound, path,
                      "No " + std::string(kind) + " array found for key " + quoted(key));
}

// The index is checked before it advances: a third read from a list of two reports index 2, count
// 2.
void atEnd(const CodingPath& path, std::size_t index, std::size_t count) {
  throw DecodingError(DecodingError::Kind::valueNotFound, path,
                      "Unkeyed container is at end (index " + std::to_string(index) + ", count " +
                          std::to_string(count) + ").");
}

void unsupportedElement(const CodingPath& path, const std::string& typeName) {
  dataCorrupted(path, "ConfigSnapshotDecoder does not support decoding arrays of " + typeName +
                          ". Only arrays of primitive types (String, Int, Double, Bool) are supported.");
}

void dataCorrupted(const CodingPath& path, std::string description) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, path, std::move(description));
}

}  // namespace detail

void KeyedContainer::superDecoder() const {
  detail::dataCorrupted(codingPath(), "ConfigSnapshotDecoder does not support superDecoder().");
}

// The key is added to the path so that the error points at the requested member, not at the
// container.
void KeyedContainer::superDecoder(std::string_view key) const {
  detail::dataCorrupted(detail::appended(codingPath(), key),
                        "ConfigSnapshotDecoder does not support superDecoder(forKey:).");
}

std::optional<std::size_t> UnkeyedContainer::count() const {
  return std::visit(
      [](const auto& list) -> std::optional<std::size_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(list)>, std::monostate>)
          return std::nullopt;
        else
          return list.size();
      },
      resolved_);
}

// A list not yet fetched has no count and is not at its end, so a loop on this calls resolveFor
// first; otherwise an empty list would fail on its first read.
bool UnkeyedContainer::isAtEnd() const {
  auto length = count();
  return length && currentIndex_ >= *length;
}

void UnkeyedContainer::nestedContainer() const {
  detail::dataCorrupted(codingPath(),
                        "ConfigSnapshotDecoder does not support nested containers inside arrays.");
}

void UnkeyedContainer::nestedUnkeyedContainer() const {
  detail::dataCorrupted(codingPath(), "ConfigSnapshotDecoder does not support nested arrays.");
}

void UnkeyedContainer::superDecoder() const {
  detail::dataCorrupted(codingPath(), "ConfigSnapshotDecoder does not support superDecoder().");
}

ConfigSnapshotDecoder::ConfigSnapshotDecoder(
    const std::vector<AnyConfigDecodingStrategy>& decodingStrategies) {
  // operator[] would not compile here, because std::type_index has no default constructor.
  for (const auto& strategy : decodingStrategies)
    strategies_.insert_or_assign(strategy.valueTypeID, strategy);
}

URL URLConfigDecodingStrategy::decode(const ConfigSnapshotDecoderImpl& decoder) const {
  // Strings are read straight from the snapshot without consulting the strategies, so this cannot
  // call itself. A missing text raises valueNotFound, which leaves an optional URL absent; a text
  // that does not parse fails even then.
  auto text = decoder.singleValueContainer().decode<std::string>();
  auto url = URL::parse(text);
  if (!url) detail::dataCorrupted(decoder.codingPath(), "Invalid URL string: \"" + text + "\".");
  return *url;
}

void dataCorruptedAtKey(const JSONCoding::Decoder& d, std::string_view key, std::string description) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, detail::appended(d.codingPath(), key),
                      std::move(description));
}

// Gives the same kind and path as the JSON overload, so a record body shared by both decoders
// reports a bad member alike.
void dataCorruptedAtKey(const ConfigSnapshotDecoderImpl& d, std::string_view key, std::string description) {
  detail::dataCorrupted(detail::appended(d.codingPath(), key), std::move(description));
}

}  // namespace ContainerPersistence
