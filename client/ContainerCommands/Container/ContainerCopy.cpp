// `copy` (cp): one file or directory between the local filesystem and a
// container ("id:/path"). Every check on the host runs before the one copy
// request; the platform does the copying.
#include <filesystem>
#include <string_view>
#include <variant>

#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerCommands/OptionValues.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

namespace fs = std::filesystem;
using Code = VantrelError::Code;
using PathRef = Application::ContainerCopy::PathRef;

namespace {

// A trailing slash says that the user means a directory. Test the text as typed, because
// localPath() removes the slash.
bool endsWithSlash(std::string_view text) {
  return !text.empty() && text.back() == '/';
}

// Absolute and lexically normal, without a trailing separator ("/" stays "/").
std::string localPath(const std::string& text) {
  // For example, "/tmp/a/../b/" becomes "/tmp/b/" and then "/tmp/b".
  std::string path = OptionValues::absolutePath(text).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The last component of a path, a trailing "/" aside; none for "/".
std::optional<std::string> lastComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  // "/var/log/" gives "log". Without a slash, rfind returns npos, and adding 1 wraps to 0, so the
  // whole text is returned.
  return std::string(path.substr(path.rfind('/') + 1));
}

// Handles three destinations: an existing directory receives the source under its own name, a path
// typed with a trailing slash must turn out to be a directory, and any other path is used as the
// target itself. Copying /etc/hosts to an existing /tmp writes /tmp/hosts.
void copyOut(const ContainerAPIClient::ContainerClient& client, const PathRef::Container& source,
             const std::string& destinationText) {
  const std::string destination = localPath(destinationText);
  std::error_code error;
  // This follows symbolic links, so a link to a directory counts as a directory. The error_code
  // overload keeps a missing path from throwing.
  const auto status = fs::status(destination, error);
  if (fs::is_directory(status)) {
    const auto component = lastComponent(source.path);
    if (!component)
      throw VantrelError(Code::invalidArgument, "source path has no last component: " + source.path);
    const std::string finalPath = (fs::path(destination) / *component).string();
    client.copyOut(source.id, source.path, finalPath, true);
    printLine(finalPath);
    return;
  }
  if (endsWithSlash(destinationText)) {
    const std::string notADirectory = "destination is not a directory: " + destinationText;
    // Existing directories were handled above, so whatever exists here is something else, and it
    // is refused before anything is copied.
    if (fs::exists(status)) throw VantrelError(Code::invalidArgument, notADirectory);
    client.copyOut(source.id, source.path, destination, true);
    // Whether the source is a directory shows only after the copy. symlink_status looks at the
    // copied entry itself, so a link is rejected even if it points to a directory.
    const auto copied = fs::symlink_status(destination, error);
    if (fs::exists(copied) && !fs::is_directory(copied)) {
      // What this command just made, never what was there before.
      fs::remove(destination, error);
      throw VantrelError(Code::invalidArgument, notADirectory);
    }
    printLine(destination);
    return;
  }
  client.copyOut(source.id, source.path, destination, true);
  printLine(destination);
}

void copyIn(const ContainerAPIClient::ContainerClient& client, const std::string& sourceText,
            const PathRef::Container& destination) {
  const std::string source = localPath(sourceText);
  const auto component = lastComponent(source);
  // Only "/" lacks a last component, so the host's root cannot be copied in.
  if (!component)
    throw VantrelError(Code::invalidArgument, "source path has no last component: " + sourceText);
  std::error_code error;
  const auto status = fs::status(source, error);
  // A dangling symbolic link counts as missing too, as status looks at its target.
  if (!fs::exists(status)) throw VantrelError(Code::notFound, "source path does not exist: " + sourceText);
  if (endsWithSlash(sourceText) && !fs::is_directory(status))
    throw VantrelError(Code::invalidArgument, "source path is not a directory: " + sourceText);
  // One mode for every copy in, whatever the source's own permissions.
  constexpr std::uint32_t mode = 0644;
  client.copyIn(destination.id, source, destination.path, mode, true);
  // Only the printed text gains the name; the request carries the path as typed. Copying
  // /tmp/a.txt to "c1:/srv/" prints "c1:/srv/a.txt".
  printLine(destination.id + ":" + destination.path + (endsWithSlash(destination.path) ? *component : ""));
}

}  // namespace

// A second colon is refused, so "c1:/a:b" fails, as do ":/a", "c1:" and "c1:a". A local name with
// a colon is not taken as local: "./a:b" is split at the colon and fails.
PathRef Application::ContainerCopy::parsePathRef(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return {PathRef::Local{text}};
  const std::string id = text.substr(0, colon);
  const std::string path = text.substr(colon + 1);
  if (id.empty() || path.find(':') != std::string::npos || path.empty() || path.front() != '/')
    throw VantrelError(Code::invalidArgument, "invalid path given: " + text);
  return {PathRef::Container{id, path}};
}

void Application::ContainerCopy::run() {
  const ContainerAPIClient::ContainerClient client;
  const PathRef from = parsePathRef(source);
  const PathRef to = parsePathRef(destination);
  const auto* fromContainer = std::get_if<PathRef::Container>(&from.value);
  const auto* toContainer = std::get_if<PathRef::Container>(&to.value);
  if (fromContainer && toContainer)
    throw VantrelError(Code::invalidArgument, "copying between containers is not supported");
  if (!fromContainer && !toContainer)
    throw VantrelError(Code::invalidArgument,
                       "one of source or destination must be a container reference (container_id:path)");
  // Exactly one side is a container at this point, so std::get on the other side cannot throw.
  if (fromContainer)
    copyOut(client, *fromContainer, std::get<PathRef::Local>(to.value).path);
  else
    copyIn(client, std::get<PathRef::Local>(from.value).path, *toContainer);
}

}  // namespace ContainerCommands
