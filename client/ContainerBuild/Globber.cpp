/*
 * Finds the paths under an input directory that a pattern selects and gathers them in results_,
 * which match() adds to without clearing. match() rewrites the pattern, splits it at slashes and
 * hands each top-level entry to matchEntry(), which works through components and directory levels
 * by recursion. When the components run out, accept() records the entry, the directories above it
 * and what lies below it. descending_ holds the directories now being walked.
 */
#include "ContainerBuild/Globber.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <string_view>

#include "ContainerBuild/PathHelpers.h"
#include "VantrelError/VantrelError.h"

namespace fs = std::filesystem;

namespace ContainerBuild {

namespace {

bool isSymlink(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool isRealDirectory(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// "/" and the components, "." and ".." folded without looking at the disk.
std::string standardized(const fs::path& path) {
  std::string text;
  for (const auto& part : fsComponents(path.string())) text += "/" + part;
  return text.empty() ? "/" : text;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Every character with a meaning in an expression, preceded by a backslash;
// "-" and "!" stay as they are so that ranges in classes keep working.
std::string escapedForExpression(const std::string& text) {
  static constexpr std::string_view special = "\\^$.|?*+()[]{}";
  std::string out;
  for (const char c : text) {
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Globber::Globber(fs::path input) : input_(std::move(input)) {}
Globber::~Globber() = default;

std::string Globber::preparedPattern(const std::string& pattern) {
  std::string text = pattern;
  RE2::Replace(&text, R"(^\./(.))", R"(\1)");
  RE2::Replace(&text, R"(^\./?$)", "*");
  RE2::GlobalReplace(&text, R"(\*{2,}/)", "*/**/");
  RE2::GlobalReplace(&text, R"(/\*{2,}([^/]))", R"(/**/*\1)");
  RE2::Replace(&text, R"(^\*{2,}([^/]))", R"(**/*\1)");
  return text;
}

bool Globber::glob(const std::string& name, const std::string& pattern) {
  auto found = expressions_.find(pattern);
  if (found == expressions_.end()) {
    // For "*.c?" the escaping gives \*\.c\? and the replacements then give [^/]*\.c[^/], so the
    // dot stays literal.
    std::string expression = escapedForExpression(pattern);
    replaceAll(expression, R"(\*)", "[^/]*");
    replaceAll(expression, R"(\?)", "[^/]");
    replaceAll(expression, R"([\^)", "[^");
    replaceAll(expression, R"(\[)", "[");
    replaceAll(expression, R"(\])", "]");
    RE2::Options options;
    options.set_log_errors(false);
    options.set_dot_nl(true);
    auto compiled = std::make_unique<RE2>("^" + expression + "$", options);
    // An unclosed class such as "[a" fails here, before anything is stored in expressions_.
    if (!compiled->ok())
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "invalid pattern " + pattern + ": " + compiled->error());
    found = expressions_.emplace(pattern, std::move(compiled)).first;
  }
  return RE2::PartialMatch(name, *found->second);
}

void Globber::match(const std::string& pattern) {
  const std::string prepared = preparedPattern(pattern);
  std::vector<std::string> components;
  for (std::size_t start = 0; start <= prepared.size();) {
    auto slash = prepared.find('/', start);
    if (slash == std::string::npos) slash = prepared.size();
    // Empty pieces are skipped: "/a//b/" gives "a" and "b".
    if (slash > start) components.push_back(prepared.substr(start, slash - start));
    start = slash + 1;
  }
  const auto directory = resolvedDirectory(input_);
  if (!directory) return;
  if (isSymlink(input_)) add(input_);
  // A throw from glob() skips the erase in matchEntry(), so keys of an earlier call may be left
  // over.
  descending_.clear();
  descending_.insert(standardized(*directory));
  for (const auto& entry : listing(*directory)) matchEntry(entry, components);
}

void Globber::matchEntry(const fs::path& entry, std::span<const std::string> components) {
  if (components.empty()) {
    accept(entry);
    return;
  }
  std::span<const std::string> rest = components;
  const bool anyDepth = components.front() == "**";
  if (anyDepth) {
    while (!rest.empty() && rest.front() == "**") rest = rest.subspan(1);
  } else {
    if (!glob(entry.filename().string(), components.front())) return;
    rest = components.subspan(1);
  }
  matchEntry(entry, rest);
  const auto directory = resolvedDirectory(entry);
  if (!directory) return;
  if (isSymlink(entry)) add(entry);
  const std::string key = standardized(*directory);
  // A directory already on the way down was reached again through a link; without this the
  // recursion would circle. The key is erased afterwards so that another route may enter the
  // directory.
  if (!descending_.insert(key).second) return;
  for (const auto& child : listing(*directory)) {
    // Below "**" each child gets the full list, so the search goes on at every depth. Otherwise a
    // child must fit the next component; with none left, the empty pattern fits no name and the
    // descent stops.
    if (anyDepth) {
      matchEntry(child, components);
    } else if (glob(child.filename().string(), rest.empty() ? std::string() : rest.front())) {
      matchEntry(child, rest);
    }
  }
  descending_.erase(key);
}

void Globber::accept(const fs::path& entry) {
  const std::string root = standardized(input_);
  fs::path current = standardized(entry);
  // With root /ctx, the entry /ctx/a/b adds itself and /ctx/a/, then stops short of the root.
  // Should the root never be met, the climb ends at a one-component path.
  while (current.string() != root) {
    add(current);
    if (fsComponents(current.string()).size() < 2) break;
    current = current.parent_path();
  }
  for (const auto& location : childrenRecursive(entry)) add(location);
}

std::vector<fs::path> Globber::childrenRecursive(const fs::path& entry) {
  const auto directory = resolvedDirectory(entry);
  if (!directory) return {entry};
  if (isSymlink(entry)) add(entry);
  std::error_code error;
  // Links met below are listed but not entered. A plain file fails to open here and is returned by
  // itself.
  fs::recursive_directory_iterator walk(*directory, fs::directory_options::none, error);
  if (error) return {*directory};
  std::vector<fs::path> found{*directory};
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) break;
    found.push_back(walk->path());
  }
  return found;
}

std::optional<fs::path> Globber::resolvedDirectory(const fs::path& entry) const {
  // Anything but a link is returned unchecked, even a plain file, for which listing() comes back
  // empty. A link needs a directory as its target, and one that parentOf() accepts for input_.
  if (!isSymlink(entry)) return entry;
  std::error_code error;
  const fs::path resolved = fs::canonical(entry, error);
  if (error || !fs::is_directory(resolved, error)) return std::nullopt;
  if (!parentOf(input_.string(), resolved.string())) return std::nullopt;
  return resolved;
}

std::vector<fs::path> Globber::listing(const fs::path& directory) const {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator list(directory, error);
  if (error) return entries;
  for (; list != fs::directory_iterator(); list.increment(error)) {
    if (error) break;
    entries.push_back(list->path());
  }
  return entries;
}

void Globber::add(const fs::path& entry) {
  std::string text = standardized(entry);
  // A trailing slash marks a real directory; a link to one is stored without it.
  if (text != "/" && isRealDirectory(text)) text.push_back('/');
  results_.insert(std::move(text));
}

}  // namespace ContainerBuild
