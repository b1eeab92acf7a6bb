/*
 * Turns the text of an XML property list into a checked JobDefinition, or throws PropertyListError
 * at the first thing that does not fit. The document is parsed into one value tree, from which
 * fromPropertyList picks the keys it knows by name; other keys pass without notice. An absent
 * optional key leaves its field empty or false, while a key that is present with the wrong type is
 * an error.
 */
#include "launchd/JobDefinition.h"

namespace launchd {

using VantrelOS::PropertyListError;
using VantrelOS::PropertyListValue;
using VantrelOS::readXMLPropertyList;

namespace {

[[noreturn]] void invalid(const std::string& what) {
  throw PropertyListError("property list: " + what);
}

// Built by appending: g++ 12 warns wrongly about `"..." + std::string(view)`.
[[noreturn]] void wrongType(std::string_view key, std::string_view kind) {
  std::string what = "\"";
  what.append(key).append("\" is not ").append(kind);
  invalid(what);
}

std::optional<std::string> optionalString(const PropertyListValue& root, std::string_view key) {
  const auto* value = root.find(key);
  if (!value) return std::nullopt;
  if (!value->string()) wrongType(key, "a string");
  return *value->string();
}

// An absent key counts as false. A "KeepAlive" given as a dictionary of conditions throws, instead
// of being taken for true.
bool optionalBool(const PropertyListValue& root, std::string_view key) {
  const auto* value = root.find(key);
  if (!value) return false;
  if (!value->boolean()) wrongType(key, "a Boolean");
  return *value->boolean();
}

}  // namespace

// JobStore uses the label as a directory name below "jobs", so "/", "." and ".." would lead to
// some other directory.
bool JobDefinition::isValidLabel(std::string_view label) {
  if (label.empty() || label == "." || label == "..") return false;
  // Unsigned, because with a signed char the bytes from 0x80 up, as in UTF-8 names, would be
  // negative and fail the test against the space.
  for (unsigned char c : label)
    if (c == '/' || c <= ' ' || c == 0x7f) return false;
  return true;
}

JobDefinition JobDefinition::fromPropertyList(std::string_view document) {
  const PropertyListValue root = readXMLPropertyList(document);
  if (!root.dictionary()) invalid("the top level is not a dictionary");

  JobDefinition job;
  auto label = optionalString(root, "Label");
  if (!label) invalid("\"Label\" is missing");
  if (!isValidLabel(*label)) invalid("invalid label \"" + *label + "\"");
  job.label = *label;

  if (const auto* arguments = root.find("ProgramArguments")) {
    if (!arguments->array()) invalid("\"ProgramArguments\" is not an array");
    for (const auto& argument : *arguments->array()) {
      if (!argument.string()) invalid("\"ProgramArguments\" holds a value that is not a string");
      job.programArguments.push_back(*argument.string());
    }
  }
  job.program = optionalString(root, "Program");
  if (job.programArguments.empty() && !job.program)
    invalid("neither \"Program\" nor \"ProgramArguments\" is given");
  // "Program" alone also serves as the first argument: "/bin/a" gives the list {"/bin/a"}. The
  // list is thus never empty in a returned job, which the supervisor needs, as it copies the
  // arguments from the second one on.
  if (job.programArguments.empty()) job.programArguments.push_back(*job.program);

  if (const auto* environment = root.find("EnvironmentVariables")) {
    if (!environment->dictionary()) invalid("\"EnvironmentVariables\" is not a dictionary");
    for (const auto& [name, value] : *environment->dictionary()) {
      if (!value.string()) invalid("environment variable \"" + name + "\" is not a string");
      job.environment[name] = *value.string();
    }
  }
  job.workingDirectory = optionalString(root, "WorkingDirectory");
  job.standardInPath = optionalString(root, "StandardInPath");
  job.standardOutPath = optionalString(root, "StandardOutPath");
  job.standardErrorPath = optionalString(root, "StandardErrorPath");
  job.runAtLoad = optionalBool(root, "RunAtLoad");
  job.keepAlive = optionalBool(root, "KeepAlive");
  job.disabled = optionalBool(root, "Disabled");
  if (const auto* services = root.find("MachServices")) {
    if (!services->dictionary()) invalid("\"MachServices\" is not a dictionary");
    // Just the service names are taken; their values are not looked at, whatever their type.
    for (const auto& entry : *services->dictionary()) job.machServices.push_back(entry.first);
  }
  return job;
}

}  // namespace launchd
