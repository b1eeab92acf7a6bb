/*
 * Finds the application bundle around an executable and reads string values from its property
 * list. Absence and failure to read both come back as an empty optional, so callers can fall back
 * to another source.
 */
#include "ContainerVersion/Bundle.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "VantrelOS/PropertyList.h"

namespace ContainerVersion {

std::optional<Bundle> Bundle::at(const std::filesystem::path& directory) {
  std::error_code error;
  // The error_code overload reports a failed lookup as false instead of throwing.
  if (!std::filesystem::is_directory(directory, error)) return std::nullopt;
  return Bundle(directory);
}

std::optional<Bundle> Bundle::appBundle(const std::filesystem::path& executablePath) {
  std::filesystem::path resolved = executablePath;
  if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(executablePath.c_str(), nullptr),
                                                       &std::free);
      real)
    resolved = real.get();

  std::vector<std::filesystem::path> components;
  for (const auto& component : resolved.relative_path())
    if (!component.empty()) components.push_back(component);
  // Three components are dropped and one must remain as the bundle. For
  // /Applications/Foo.app/Contents/MacOS/foo, five components become two, giving
  // /Applications/Foo.app. The names of the dropped ones are not checked.
  if (components.size() < 4) return std::nullopt;
  components.resize(components.size() - 3);
  if (components.back().extension() != ".app") return std::nullopt;

  std::filesystem::path directory = resolved.root_path();
  for (const auto& component : components) directory /= component;
  return at(directory);
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
  std::ifstream file(path_ / "Contents" / "Info.plist", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  try {
    const auto root = VantrelOS::readXMLPropertyList(content.str());
    // A value of another type counts as missing.
    if (const auto* value = root.find(key); value && value->string()) return *value->string();
  } catch (const VantrelOS::PropertyListError&) {
  }
  return std::nullopt;
}

}  // namespace ContainerVersion
