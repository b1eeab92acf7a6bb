// One output of a build, parsed from comma-separated key=value pairs: its
// type ("oci", "tar" or "local"), its prepared destination on the local disk
// and the other pairs, which travel to the builder in the string form.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace ContainerBuild {

struct BuildExport {
  std::string type;
  std::optional<std::filesystem::path> destination;
  std::map<std::string, std::string> additionalFields;
  std::string rawValue;

  // BuilderError::invalidExport for a missing or unknown type, or a "tar" or
  // "local" output without "dest". May create the parent directory of a
  // destination that does not exist yet.
  static BuildExport parse(const std::string& specification);

  // A directory gives "out.tar" in it (then "out.tar.1", ... when taken); a
  // path where nothing exists is used as it is, after its parent directory
  // has been made if possible; anything else is "dest path already exists".
  static std::filesystem::path resolveDestination(const std::string& dest);

  // "type=<type>" and the additional pairs, joined by ","; the destination
  // stays local. unsupported output type for another type.
  std::string stringValue() const;
};

}  // namespace ContainerBuild
