/*
 * Turns text into canonical paths, takes them apart and puts them together, and opens files by
 * them. The constructor sets the form the other methods count on: without doubled slashes or a
 * trailing one, a search for the last "/" finds the last component. New paths are built through
 * the constructor, so they keep that form as well. clean() and rel() work on the list from items()
 * and join it again.
 */
#include "VantrelEXT4/FilePath.h"

#include <fcntl.h>

namespace VantrelEXT4 {

namespace {

std::string joinComponents(bool absolute, const std::vector<std::string>& components) {
  std::string text = absolute ? "/" : "";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) text += '/';
    text += components[i];
  }
  return text;
}

// O_CLOEXEC keeps the descriptor out of programs started by exec. No mode is passed, so the flags
// must not hold O_CREAT.
std::optional<VantrelOS::UniqueDescriptor> openPath(const FilePath& path, int flags) {
  VantrelOS::UniqueDescriptor descriptor(::open(path.string().c_str(), flags | O_CLOEXEC));
  if (!descriptor.valid()) return std::nullopt;
  return descriptor;
}

}  // namespace

FilePath::FilePath(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  text_.reserve(text.size());
  for (const char c : text) {
    if (c == '/' && !text_.empty() && text_.back() == '/') continue;
    text_ += c;
  }
  if (text_.size() > 1 && text_.back() == '/') text_.pop_back();
}

std::vector<std::string> FilePath::items() const {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start < text_.size()) {
    const std::size_t end = std::min(text_.find('/', start), text_.size());
    // The empty piece before a leading "/" is dropped: "/a/b" gives "a" and "b".
    if (end > start) components.emplace_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

FilePath FilePath::dir() const {
  if (isRoot()) return *this;
  const std::size_t slash = text_.rfind('/');
  if (slash == std::string::npos) return FilePath();
  if (slash == 0) return FilePath("/");
  return FilePath(std::string_view(text_).substr(0, slash));
}

std::string FilePath::base() const {
  if (isRoot()) return "/";
  const std::size_t slash = text_.rfind('/');
  return slash == std::string::npos ? text_ : text_.substr(slash + 1);
}

FilePath FilePath::join(const FilePath& other) const {
  if (other.isAbsolute()) return other;
  if (other.text_.empty()) return *this;
  if (text_.empty() || text_.back() == '/') return FilePath(text_ + other.text_);
  return FilePath(text_ + "/" + other.text_);
}

FilePath FilePath::clean() const {
  std::vector<std::string> kept;
  for (auto& component : items()) {
    if (component == ".") continue;
    if (component == "..") {
      // A ".." cancels only a real name, so "a/../../b" becomes "../b": the first takes "a", the
      // second finds nothing to take and is kept.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (isAbsolute()) continue;
    }
    kept.push_back(std::move(component));
  }
  return FilePath(joinComponents(isAbsolute(), kept));
}

FilePath FilePath::rel(std::string_view base, std::string_view target) {
  const FilePath from(base);
  const FilePath to(target);
  if (from == to) return FilePath(".");
  const auto fromItems = from.items();
  const auto toItems = to.items();
  std::size_t common = 0;
  while (common < fromItems.size() && common < toItems.size() && fromItems[common] == toItems[common])
    ++common;
  // One ".." for each component of the base past the shared start: from "/a/b" to "/a/c/d" one
  // component is shared, giving "../c/d".
  std::vector<std::string> components(fromItems.size() - common, "..");
  components.insert(components.end(), toItems.begin() + static_cast<std::ptrdiff_t>(common), toItems.end());
  return FilePath(joinComponents(false, components));
}

std::optional<VantrelOS::UniqueDescriptor> openForWriting(const FilePath& path) {
  return openPath(path, O_WRONLY);
}

std::optional<VantrelOS::UniqueDescriptor> openForReading(const FilePath& path) {
  return openPath(path, O_RDONLY);
}

}  // namespace VantrelEXT4
