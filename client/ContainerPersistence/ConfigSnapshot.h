// The layered reader of TOML settings and its snapshots. Each layer is one
// parsed file; the first layer that holds a value at a key answers for that
// key, so layering is per key, not per table. A key has one component per
// level of table nesting: the key "cpus" of table "build" is build.cpus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ContainerPersistence {

struct ConfigKey {
  std::vector<std::string> components;

  // "a.b.c" split at every point.
  static ConfigKey dotted(std::string_view text);

  // The components joined with ".".
  std::string description() const;

  friend bool operator==(const ConfigKey&, const ConfigKey&) = default;
};

// A TOML text that does not parse. The text names the fault and its place.
class ConfigSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConfigLayers;

// An unchanging view of the settings at one moment. Lookups by kind return
// nothing when no value of that kind is stored at the key.
class ConfigSnapshot {
 public:
  ConfigSnapshot();  // no settings at all

  // The keys below `prefix`, which then appear without it.
  ConfigSnapshot scoped(const ConfigKey& prefix) const;

  std::optional<std::string> stringValue(const ConfigKey& key) const;
  std::optional<std::int64_t> intValue(const ConfigKey& key) const;
  // Integers are read as floating point too.
  std::optional<double> doubleValue(const ConfigKey& key) const;
  std::optional<bool> boolValue(const ConfigKey& key) const;
  // Whether anything at all is stored at the key: a value of any kind
  // (dates and arrays included) or a table.
  bool contains(const ConfigKey& key) const;
  // Whether a value that is not a table is stored at the key.
  bool containsValue(const ConfigKey& key) const;

  std::optional<std::vector<std::string>> stringArray(const ConfigKey& key) const;
  std::optional<std::vector<std::int64_t>> intArray(const ConfigKey& key) const;
  std::optional<std::vector<double>> doubleArray(const ConfigKey& key) const;
  std::optional<std::vector<bool>> boolArray(const ConfigKey& key) const;

 private:
  friend class ConfigReader;
  ConfigSnapshot(std::shared_ptr<const ConfigLayers> layers, std::vector<std::string> prefix);

  std::shared_ptr<const ConfigLayers> layers_;
  std::vector<std::string> prefix_;
};

class ConfigReader {
 public:
  ConfigReader();

  // Parses a TOML document into a layer below the ones already added.
  // Throws ConfigSourceError with the parser's text.
  void addTOMLLayer(std::string_view text, std::string sourceName);
  // A source with nothing in it (a missing file).
  void addEmptyLayer();

  ConfigSnapshot snapshot() const { return ConfigSnapshot(layers_, {}); }

 private:
  std::shared_ptr<const ConfigLayers> layers_;
};

}  // namespace ContainerPersistence
