/*
 * Builds a launchd job description and writes it as an XML property list. The constructor moves
 * the options into the object and works out two members itself, the Mach service dictionary and
 * the debugger flag; encode then only reads the members. An option left unset is omitted from the
 * document, so launchd applies its own default.
 */
#include "ContainerPlugin/LaunchPlist.h"

#include <cstdlib>

#include "VantrelOS/PropertyList.h"

namespace ContainerPlugin {

using VantrelOS::PropertyListArray;
using VantrelOS::PropertyListDictionary;
using VantrelOS::PropertyListValue;

std::string_view LaunchPlist::domainName(Domain domain) {
  switch (domain) {
    case Domain::Aqua:
      return "Aqua";
    case Domain::Background:
      return "Background";
    case Domain::System:
      return "System";
  }
  return {};
}

std::optional<LaunchPlist::Domain> LaunchPlist::domainFromName(std::string_view name) {
  // Searching through domainName keeps both directions in step, but a new enumerator has to be
  // added to this list as well.
  for (Domain domain : {Domain::Aqua, Domain::Background, Domain::System})
    if (domainName(domain) == name) return domain;
  return std::nullopt;
}

bool LaunchPlist::matchesDebugLabel(std::string_view label, std::optional<std::string_view> variable) {
  if (!variable) return false;
  if (label == *variable) return true;
  // The full stop stops a prefix from ending inside a name: "com.a" matches "com.a.b" but not
  // "com.ab". The size test comes first so that the index stays within the label.
  return label.size() > variable->size() && label.starts_with(*variable) && label[variable->size()] == '.';
}

LaunchPlist::LaunchPlist(std::string label, std::vector<std::string> arguments, Options options)
    : label_(std::move(label)),
      arguments_(std::move(arguments)),
      environment_(std::move(options.environment)),
      cwd_(std::move(options.cwd)),
      username_(std::move(options.username)),
      groupname_(std::move(options.groupname)),
      limitLoadToSessionType_(std::move(options.limitLoadToSessionType)),
      runAtLoad_(options.runAtLoad),
      stdin_(std::move(options.stdin)),
      stdout_(std::move(options.stdout)),
      stderr_(std::move(options.stderr)),
      disabled_(options.disabled),
      program_(std::move(options.program)),
      keepAlive_(options.keepAlive) {
  if (options.machServices) {
    machServices_.emplace();
    // A repeated name collapses into one entry. An empty list still leaves a dictionary that is
    // present but empty, and encode writes it.
    for (const auto& name : *options.machServices) (*machServices_)[name] = true;
  }
  // This asks whether the option was given, not whether it is true, so an explicit false stands
  // and the environment is not consulted.
  if (options.waitForDebugger) {
    waitForDebugger_ = options.waitForDebugger;
  } else {
    // The variable is read once, at construction, so later changes to it do not affect this job.
    // Without a match the flag stays unset and its key is left out.
    const char* variable = std::getenv("CONTAINER_DEBUG_LAUNCHD_LABEL");
    if (matchesDebugLabel(label_, variable ? std::optional<std::string_view>(variable) : std::nullopt))
      waitForDebugger_ = true;
  }
}

namespace {

// Lets encode pass optional members without testing each one. Absence adds nothing, while a
// present value is written even if it is empty or, in the overload below, false.
void put(PropertyListDictionary& out, const char* key, const std::optional<std::string>& value) {
  if (value) out.emplace_back(key, PropertyListValue(*value));
}

void put(PropertyListDictionary& out, const char* key, const std::optional<bool>& value) {
  if (value) out.emplace_back(key, PropertyListValue(*value));
}

PropertyListArray strings(const std::vector<std::string>& values) {
  PropertyListArray out;
  for (const auto& value : values) out.emplace_back(value);
  return out;
}

}  // namespace

std::string LaunchPlist::encode() const {
  PropertyListDictionary out;
  out.emplace_back("Label", PropertyListValue(label_));
  out.emplace_back("ProgramArguments", PropertyListValue(strings(arguments_)));
  if (environment_) {
    PropertyListDictionary variables;
    // The source is a std::map, so the variables are appended in name order and equal jobs list
    // them alike.
    for (const auto& [name, value] : *environment_) variables.emplace_back(name, PropertyListValue(value));
    out.emplace_back("EnvironmentVariables", PropertyListValue(std::move(variables)));
  }
  put(out, "WorkingDirectory", cwd_);
  put(out, "UserName", username_);
  put(out, "GroupName", groupname_);
  if (limitLoadToSessionType_) {
    PropertyListArray types;
    for (Domain domain : *limitLoadToSessionType_) types.emplace_back(std::string(domainName(domain)));
    out.emplace_back("LimitLoadToSessionType", PropertyListValue(std::move(types)));
  }
  put(out, "RunAtLoad", runAtLoad_);
  put(out, "StandardInPath", stdin_);
  put(out, "StandardOutPath", stdout_);
  put(out, "StandardErrorPath", stderr_);
  put(out, "Disabled", disabled_);
  put(out, "Program", program_);
  put(out, "KeepAlive", keepAlive_);
  if (machServices_) {
    PropertyListDictionary services;
    for (const auto& [name, enabled] : *machServices_)
      services.emplace_back(name, PropertyListValue(enabled));
    out.emplace_back("MachServices", PropertyListValue(std::move(services)));
  }
  put(out, "WaitForDebugger", waitForDebugger_);
  return VantrelOS::writeXMLPropertyList(PropertyListValue(std::move(out)));
}

}  // namespace ContainerPlugin
