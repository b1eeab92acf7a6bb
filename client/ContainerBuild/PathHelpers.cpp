#include "ContainerBuild/PathHelpers.h"

#include <filesystem>
#include <optional>

#include "ContainerBuild/BuildFSSyncError.h"

namespace ContainerBuild {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes all or nothing: one bad escape gives none for the whole text, and fsCleaned then keeps
// even the valid escapes as written.
std::optional<std::string> percentDecoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2 reaches the
    // size 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string absoluteText(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  // Counts as absolute already; std::filesystem::absolute would take it for a relative name.
  if (path.rfind("file://", 0) == 0) return path;
  return std::filesystem::absolute(path).string();
}

}  // namespace

std::string fsCleaned(const std::string& path) {
  std::string text = path;
  if (text.rfind("file://", 0) == 0) text.erase(0, 7);
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return percentDecoded(text).value_or(text);
}

std::vector<std::string> fsComponents(const std::string& path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." with nothing before it is dropped, so "/../a" gives just "a".
      if (!components.empty()) components.pop_back();
    } else {
      components.push_back(part);
    }
    start = slash + 1;
  }
  return components;
}

bool parentOf(const std::string& ancestor, const std::string& path) {
  const std::string self = fsCleaned(absoluteText(ancestor));
  const std::string other = fsCleaned(absoluteText(path));
  if (self.empty() || self[0] != '/') return true;
  const auto selfParts = fsComponents(self);
  const auto otherParts = fsComponents(other);
  if (otherParts.size() < selfParts.size()) return false;
  for (std::size_t i = 0; i < selfParts.size(); ++i)
    if (selfParts[i] != otherParts[i]) return false;
  return true;
}

std::string relativeChildPath(const std::string& path, const std::string& base) {
  const std::string cleanedPath = fsCleaned(absoluteText(path));
  const std::string cleanedBase = fsCleaned(absoluteText(base));
  if (!parentOf(base, path)) throw BuildFSSyncError::pathIsNotChild(cleanedPath, cleanedBase);
  const auto baseParts = fsComponents(cleanedBase);
  const auto parts = fsComponents(cleanedPath);
  std::string relative;
  // With base "/ctx" and path "/ctx/src/../a.txt" the parts are "ctx" and "a.txt", so the loop
  // starts at 1 and yields "a.txt".
  for (std::size_t i = baseParts.size(); i < parts.size(); ++i) {
    if (!relative.empty()) relative.push_back('/');
    relative += parts[i];
  }
  return relative;
}

}  // namespace ContainerBuild
