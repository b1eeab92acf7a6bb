/*
 * Normalises paths by their text alone and resolves optional ones against a base directory. Both
 * resolve overloads end in lexicallyNormalized; the one with a default tries the other first and
 * uses the default when that gives nothing. Since links are not followed, "link/.." cancels out
 * even where link points to another directory.
 */
#include "ContainerPlugin/FilePath.h"

#include <vector>

namespace ContainerPlugin {

std::filesystem::path FilePath::lexicallyNormalized(const std::filesystem::path& path) {
  // std::filesystem's lexically_normal keeps a trailing separator and treats
  // "a/.." as ".", so the components are worked out here.
  const bool absolute = path.is_absolute();
  std::vector<std::string> components;
  for (const auto& element : path.relative_path()) {
    const std::string component = element.string();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // Only a real name can be cancelled: "a/../../b" drops a, keeps the second ".." and ends as
      // "../b", whereas "/../b" becomes "/b".
      if (!components.empty() && components.back() != "..")
        components.pop_back();
      else if (!absolute)
        components.push_back(component);
      continue;
    }
    components.push_back(component);
  }
  // Starting from the root keeps an absolute path absolute. A relative path that cancels out, such
  // as "a/..", ends as the empty path.
  std::filesystem::path result = path.root_path();
  for (const auto& component : components) result /= component;
  return result;
}

std::filesystem::path FilePath::resolve(const std::filesystem::path& base,
                                        const std::optional<std::string>& value,
                                        const std::filesystem::path& defaultPath) {
  if (auto resolved = resolve(base, value)) return *resolved;
  return lexicallyNormalized(defaultPath);
}

std::optional<std::filesystem::path> FilePath::resolve(const std::filesystem::path& base,
                                                       const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  const std::filesystem::path given(*value);
  if (given.is_absolute()) return lexicallyNormalized(given);
  return lexicallyNormalized(base / given.relative_path());
}

}  // namespace ContainerPlugin
