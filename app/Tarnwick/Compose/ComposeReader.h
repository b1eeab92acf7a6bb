// The compose reader's own steps, shared by its files and reached by the
// tests; the application calls the operations of ComposeFiles.h and
// ComposeParser.h instead.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnwick/Compose/ComposeFiles.h"
#include "Tarnwick/Compose/ComposePlan.h"
#include "Tarnwick/Compose/YAMLValue.h"

namespace Compose {

using Warnings = std::vector<std::string>;

struct DotEnvResult {
  Environment values;
  Warnings warnings;
};

// The variables of an environment file's text. Values are substituted from
// `fallback`, the file's earlier lines and `processEnvironment`, the later
// winning. Throws Error requiredVariable.
DotEnvResult parseDotEnv(std::string_view text, const Environment& processEnvironment,
                         const Environment& fallback);

// Replaces the variable references of one text. `warned` remembers the
// unset variables already reported. Throws Error requiredVariable.
std::string substitute(std::string_view text, const Environment& environment, std::set<std::string>& warned,
                       Warnings& warnings);

// Substitutes every string of a loaded document; mapping keys stay as
// written.
YAML::Value interpolate(const YAML::Value& value, const Environment& environment,
                        std::set<std::string>& warned, Warnings& warnings);

// The text of a scalar: "true"/"false", the string, decimal digits, the
// shortest decimal of a float with at least one digit after the point.
// A null is the empty text; a list or mapping its flow form.
std::string scalarString(const YAML::Value& value);

// A command text split into words at blanks and tabs, with quotes but no
// escapes.
std::vector<std::string> shellSplit(std::string_view text);

std::optional<BuildSpec> parseBuild(const YAML::Value* value, const std::string& service,
                                    const std::optional<std::string>& image,
                                    const std::optional<std::string>& baseDir, Warnings& warnings);

std::optional<Healthcheck> parseHealthcheck(const std::string& key, const YAML::Value& hc,
                                            Warnings& warnings);

// The value of a "--mount": a bind mount for sources that are paths
// ("/", "~", "./", "../"), else a named volume.
std::string mountSpec(const std::string& source, const std::string& target, bool readonly,
                      const std::optional<std::string>& baseDir);

// The "ports", "volumes" and "networks" of a service as run arguments.
void appendPorts(const std::string& service, const YAML::Value* ports,
                 std::vector<std::string>& managementArgs, Warnings& warnings);
void appendVolumes(const std::string& service, const YAML::Value* volumes,
                   const std::optional<std::string>& baseDir, std::vector<std::string>& managementArgs,
                   Warnings& warnings);
void appendNetworks(const std::string& service, const YAML::Value* networks,
                    const std::set<std::string>& declaredNetworks, std::vector<std::string>& managementArgs,
                    Warnings& warnings);

// The services in dependency order, level by level, each level sorted.
// Throws Error unknownDependency and dependencyCycle.
std::vector<std::string> topoSort(const std::vector<std::string>& services,
                                  const std::map<std::string, std::vector<std::string>>& dependsOn);

}  // namespace Compose
