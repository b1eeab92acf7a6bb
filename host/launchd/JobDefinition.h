// A job as its property list describes it: the keys the supervisor acts on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelOS/PropertyList.h"

namespace launchd {

struct JobDefinition {
  std::string label;
  std::vector<std::string> programArguments;
  std::optional<std::string> program;
  std::map<std::string, std::string> environment;
  std::optional<std::string> workingDirectory;
  std::optional<std::string> standardInPath;
  std::optional<std::string> standardOutPath;
  std::optional<std::string> standardErrorPath;
  bool runAtLoad = false;
  bool keepAlive = false;
  bool disabled = false;
  std::vector<std::string> machServices;

  // Reads the job from a property list document; VantrelOS::PropertyListError for a
  // document that is malformed, lacks "Label" or a program, or holds a key
  // of the wrong type.
  static JobDefinition fromPropertyList(std::string_view document);

  // True when the label can name a job: not empty, no "/", no white space or
  // control characters (the `list` columns are separated by white space),
  // not "." or "..".
  static bool isValidLabel(std::string_view label);
};

}  // namespace launchd
