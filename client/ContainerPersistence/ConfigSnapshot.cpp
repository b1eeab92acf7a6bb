/*
 * Answers typed lookups against a list of parsed TOML tables kept in order of precedence. The
 * reader adds a layer by copying the list, extending the copy and swapping it in, while snapshots
 * share the list they were made with. Each typed getter puts the prefix before the key, finds the
 * first layer with a non-table value there and only then checks its kind, so the kind plays no
 * part in choosing the layer.
 */
#include "ContainerPersistence/ConfigSnapshot.h"

#include <toml++/toml.h>

#include <sstream>

namespace ContainerPersistence {

// The header only declares this type, which keeps toml++ out of the files that include it. Earlier
// tables win over later ones.
struct ConfigLayers {
  std::vector<std::shared_ptr<const toml::table>> tables;
};

ConfigKey ConfigKey::dotted(std::string_view text) {
  ConfigKey key;
  std::size_t start = 0;
  while (true) {
    // For "build.cpus" the first pass finds the point at 5, takes "build" and moves start to 6;
    // the second finds none and takes "cpus". Empty pieces are kept: "a..b" gives three
    // components, and an empty text gives one.
    auto point = text.find('.', start);
    key.components.emplace_back(
        text.substr(start, point == std::string_view::npos ? text.npos : point - start));
    if (point == std::string_view::npos) break;
    start = point + 1;
  }
  return key;
}

std::string ConfigKey::description() const {
  std::string text;
  for (const auto& component : components) {
    if (!text.empty()) text += '.';
    text += component;
  }
  return text;
}

namespace {

// The value a layer stores at the key; tables are not values.
const toml::node* valueAt(const toml::table& table, const std::vector<std::string>& path) {
  // An empty path stays at the root, which is a table, and so yields null.
  const toml::node* node = &table;
  for (const auto& component : path) {
    const auto* current = node->as_table();
    // A scalar midway ends the walk: with build = 3, this layer has nothing at build.cpus.
    if (!current) return nullptr;
    node = current->get(component);
    if (!node) return nullptr;
  }
  return node->is_table() ? nullptr : node;
}

// value_exact converts nothing between kinds, so integers need their own attempt: 2 is read as
// 2.0. Integers beyond 2^53 may be rounded.
std::optional<double> asDouble(const toml::node& node) {
  if (auto value = node.value_exact<double>()) return value;
  if (auto value = node.value_exact<std::int64_t>()) return static_cast<double>(*value);
  return std::nullopt;
}

// All or nothing: one element that cannot be read discards the whole list, so [1, "a"] gives
// nothing as integers. An empty array gives an empty list, which callers can tell from an absent
// one.
template <class T, class Read>
std::optional<std::vector<T>> arrayOf(const toml::node* node, Read read) {
  if (!node || !node->is_array()) return std::nullopt;
  std::vector<T> values;
  for (const auto& element : *node->as_array()) {
    auto value = read(element);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

}  // namespace

// An empty list rather than a null pointer, because the lookups dereference layers_ without a
// check.
ConfigSnapshot::ConfigSnapshot() : layers_(std::make_shared<ConfigLayers>()) {}

ConfigSnapshot::ConfigSnapshot(std::shared_ptr<const ConfigLayers> layers, std::vector<std::string> prefix)
    : layers_(std::move(layers)), prefix_(std::move(prefix)) {}

// Prefixes add up: scoping to "a" and then to "b" looks up the key "c" at a.b.c. The layers are
// shared with the original snapshot.
ConfigSnapshot ConfigSnapshot::scoped(const ConfigKey& prefix) const {
  auto path = prefix_;
  path.insert(path.end(), prefix.components.begin(), prefix.components.end());
  return ConfigSnapshot(layers_, std::move(path));
}

namespace {

// A table at the path does not stop the search, but a value of any kind does: with cpus = "4" in
// the first layer and cpus = 4 in the second, intValue returns nothing. The pointer refers into
// the layer's table and is valid only while the layers are held.
const toml::node* lookup(const ConfigLayers& layers, const std::vector<std::string>& prefix,
                         const ConfigKey& key) {
  auto path = prefix;
  path.insert(path.end(), key.components.begin(), key.components.end());
  for (const auto& table : layers.tables)
    if (const auto* node = valueAt(*table, path)) return node;
  return nullptr;
}

}  // namespace

// Walks the tables itself because lookup passes over a table at the key, which must count here.
bool ConfigSnapshot::contains(const ConfigKey& key) const {
  auto path = prefix_;
  path.insert(path.end(), key.components.begin(), key.components.end());
  for (const auto& table : layers_->tables) {
    const toml::node* node = table.get();
    for (const auto& component : path) {
      // Once a component is missing, node stays null for the rest of the path.
      const auto* current = node ? node->as_table() : nullptr;
      node = current ? current->get(component) : nullptr;
    }
    if (node) return true;
  }
  return false;
}

bool ConfigSnapshot::containsValue(const ConfigKey& key) const {
  return lookup(*layers_, prefix_, key) != nullptr;
}

std::optional<std::string> ConfigSnapshot::stringValue(const ConfigKey& key) const {
  const auto* node = lookup(*layers_, prefix_, key);
  return node ? node->value_exact<std::string>() : std::nullopt;
}

std::optional<std::int64_t> ConfigSnapshot::intValue(const ConfigKey& key) const {
  const auto* node = lookup(*layers_, prefix_, key);
  return node ? node->value_exact<std::int64_t>() : std::nullopt;
}

std::optional<double> ConfigSnapshot::doubleValue(const ConfigKey& key) const {
  const auto* node = lookup(*layers_, prefix_, key);
  return node ? asDouble(*node) : std::nullopt;
}

std::optional<bool> ConfigSnapshot::boolValue(const ConfigKey& key) const {
  const auto* node = lookup(*layers_, prefix_, key);
  return node ? node->value_exact<bool>() : std::nullopt;
}

std::optional<std::vector<std::string>> ConfigSnapshot::stringArray(const ConfigKey& key) const {
  return arrayOf<std::string>(lookup(*layers_, prefix_, key),
                              [](const toml::node& n) { return n.value_exact<std::string>(); });
}

std::optional<std::vector<std::int64_t>> ConfigSnapshot::intArray(const ConfigKey& key) const {
  return arrayOf<std::int64_t>(lookup(*layers_, prefix_, key),
                               [](const toml::node& n) { return n.value_exact<std::int64_t>(); });
}

std::optional<std::vector<double>> ConfigSnapshot::doubleArray(const ConfigKey& key) const {
  return arrayOf<double>(lookup(*layers_, prefix_, key), [](const toml::node& n) { return asDouble(n); });
}

std::optional<std::vector<bool>> ConfigSnapshot::boolArray(const ConfigKey& key) const {
  return arrayOf<bool>(lookup(*layers_, prefix_, key),
                       [](const toml::node& n) { return n.value_exact<bool>(); });
}

ConfigReader::ConfigReader() : layers_(std::make_shared<ConfigLayers>()) {}

void ConfigReader::addTOMLLayer(std::string_view text, std::string sourceName) {
  // Parsing comes before any change to layers_, so a text that does not parse leaves the reader as
  // it was.
  std::shared_ptr<const toml::table> table;
  try {
    table = std::make_shared<const toml::table>(toml::parse(text, std::move(sourceName)));
  } catch (const toml::parse_error& error) {
    std::ostringstream message;
    message << error.description() << " (line " << error.source().begin.line << ", column "
            << error.source().begin.column << ")";
    throw ConfigSourceError(message.str());
  }
  // Snapshots already taken keep the layers they were taken with.
  auto layers = std::make_shared<ConfigLayers>(*layers_);
  layers->tables.push_back(std::move(table));
  layers_ = std::move(layers);
}

// Copies and swaps like a parsed layer. Every non-empty key misses in it, so lookups go on to the
// next layer.
void ConfigReader::addEmptyLayer() {
  auto layers = std::make_shared<ConfigLayers>(*layers_);
  layers->tables.push_back(std::make_shared<const toml::table>());
  layers_ = std::move(layers);
}

}  // namespace ContainerPersistence
