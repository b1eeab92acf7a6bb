/*
 * Loads a plugin's configuration from a TOML or JSON file, choosing the format by the file's
 * extension. The whole file is read into memory first; TOML is then parsed and rebuilt as JSON, so
 * both formats end in the same record decoding. A file that is missing, cannot be read or has
 * another extension gives nothing, whereas exceptions from parsing or decoding are not caught
 * here.
 */
#include "ContainerPlugin/PluginConfig.h"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "VantrelExtras/UTF8.h"

namespace ContainerPlugin {

std::string_view typeName(PluginConfig::DaemonPluginType type) {
  return JSONCoding::Coding<PluginConfig::DaemonPluginType>::name(type);
}

namespace {

// The TOML document as JSON, so that one decoder maps both forms onto the
// record with the same errors. Dates and times become their text.
JSONCoding::Json toJson(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    JSONCoding::Json object = JSONCoding::Json::object();
    for (const auto& [key, value] : *table) object[std::string(key.str())] = toJson(value);
    return object;
  }
  if (const auto* array = node.as_array()) {
    JSONCoding::Json elements = JSONCoding::Json::array();
    for (const auto& element : *array) elements.push_back(toJson(element));
    return elements;
  }
  // Each as_ call gives null for a node of another kind, so the first match decides. What falls
  // past the boolean test is a date, a time or a date-time.
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* integer = node.as_integer()) return integer->get();
  if (const auto* number = node.as_floating_point()) return number->get();
  if (const auto* flag = node.as_boolean()) return flag->get();
  std::ostringstream text;
  node.visit([&](const auto& value) { text << value; });
  return text.str();
}

}  // namespace

std::optional<PluginConfig> PluginConfig::fromConfigURL(const std::filesystem::path& configURL) {
  // With an error code, exists returns false on a failed check instead of throwing, so an
  // inaccessible path is treated like a missing one.
  std::error_code error;
  if (!std::filesystem::exists(configURL, error)) return std::nullopt;
  std::ifstream file(configURL, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  const std::string bytes = content.str();

  const std::string extension = configURL.extension().string();
  // The comparison is case-sensitive: "config.TOML" matches neither extension and gives nothing.
  if (extension == ".toml") {
    if (!VantrelExtras::isValidUTF8(bytes)) return std::nullopt;
    // The path is passed along so that a parse error can name its source.
    const toml::table table = toml::parse(bytes, configURL.string());
    return JSONCoding::fromJson<PluginConfig>(toJson(table));
  }
  if (extension == ".json") return JSONCoding::decode<PluginConfig>(bytes);
  return std::nullopt;
}

}  // namespace ContainerPlugin

// The JSON coding of the records, compiled once here for every file that uses it.
template struct JSONCoding::RecordCoding<ContainerPlugin::PluginConfig::Service>;
template struct JSONCoding::RecordCoding<ContainerPlugin::PluginConfig::ServicesConfig>;
template struct JSONCoding::RecordCoding<ContainerPlugin::PluginConfig>;
