#include "ContainerPlugin/PluginConfig.h"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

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
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* integer = node.as_integer()) return integer->get();
  if (const auto* number = node.as_floating_point()) return number->get();
  if (const auto* flag = node.as_boolean()) return flag->get();
  std::ostringstream text;
  node.visit([&](const auto& value) { text << value; });
  return text.str();
}

bool isUTF8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int length = lead < 0x80                    ? 1
                       : lead >= 0xC2 && lead < 0xE0  ? 2
                       : lead >= 0xE0 && lead < 0xF0  ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > bytes.size()) return false;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && code < 0x10000) || code > 0x10FFFF)
      return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

}  // namespace

std::optional<PluginConfig> PluginConfig::fromConfigURL(const std::filesystem::path& configURL) {
  std::error_code error;
  if (!std::filesystem::exists(configURL, error)) return std::nullopt;
  std::ifstream file(configURL, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  const std::string bytes = content.str();

  const std::string extension = configURL.extension().string();
  if (extension == ".toml") {
    if (!isUTF8(bytes)) return std::nullopt;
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
