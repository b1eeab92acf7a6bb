// The one error of the compose engine. Every reader and operation of the
// engine throws only its cases; what can be worked around becomes a warning
// instead.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace Compose {

class Error : public std::exception {
 public:
  enum class Case {
    invalidServiceName,
    missingImage,
    dependencyCycle,
    unknownDependency,
    missingHealthcheck,
    noSuchService,
    serviceNotRunning,
    inactiveProfile,
    envFileNotFound,
    requiredVariable,
    unhealthy,
    dependencyExited,
    didNotComplete,
    foreignContainer,
    notAMapping,
    noServices,
  };

  static Error invalidServiceName(std::string name);
  static Error missingImage(std::string service);
  static Error dependencyCycle(std::vector<std::string> services);
  static Error unknownDependency(std::string service, std::string dependsOn);
  static Error missingHealthcheck(std::string service, std::string dependency);
  static Error noSuchService(std::string service);
  static Error serviceNotRunning(std::string service);
  static Error inactiveProfile(std::string service, std::string profile);
  static Error envFileNotFound(std::string path);
  static Error requiredVariable(std::string name, std::string message);
  static Error unhealthy(std::string service, std::int64_t failures);
  static Error dependencyExited(std::string service);
  static Error didNotComplete(std::string service, std::optional<std::int32_t> exitCode);
  static Error foreignContainer(std::string name);
  static Error notAMapping();
  static Error noServices();

  Case kind() const { return case_; }

  // The payload. `name()` is the name of invalidServiceName, requiredVariable
  // and foreignContainer, the service key of the service cases and the path
  // of envFileNotFound; `other()` is the second text of the two-text cases
  // (dependsOn, dependency, profile, the variable's message).
  const std::string& name() const { return first_; }
  const std::string& other() const { return second_; }
  const std::vector<std::string>& services() const { return cycle_; }
  std::int64_t failures() const { return failures_; }
  const std::optional<std::int32_t>& exitCode() const { return exitCode_; }

  // The message shown to the user.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.case_ == b.case_ && a.first_ == b.first_ && a.second_ == b.second_ && a.cycle_ == b.cycle_ &&
           a.failures_ == b.failures_ && a.exitCode_ == b.exitCode_;
  }

 private:
  explicit Error(Case kind) : case_(kind) {}
  Error& describe();

  Case case_;
  std::string first_;
  std::string second_;
  std::vector<std::string> cycle_;
  std::int64_t failures_ = 0;
  std::optional<std::int32_t> exitCode_;
  std::string description_;
};

// A text as a string literal of the language the engine was first written
// in: between double quotes, with quotes, backslashes and control characters
// escaped. The invalid-name message shows names this way so that blanks and
// line breaks are visible.
std::string debugQuoted(const std::string& text);

}  // namespace Compose
