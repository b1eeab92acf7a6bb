// A launchd job as the system writes it: sixteen members under their launchd
// keys, encoded as an XML property list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ContainerPlugin {

class LaunchPlist {
 public:
  // launchd session types.
  enum class Domain { Aqua, Background, System };
  static std::string_view domainName(Domain domain);
  // The session type of a string value; nothing for any other string.
  static std::optional<Domain> domainFromName(std::string_view name);

  // Everything but the label and the arguments, in the record's order.
  struct Options {
    std::optional<std::map<std::string, std::string>> environment;
    std::optional<std::string> cwd;
    std::optional<std::string> username;
    std::optional<std::string> groupname;
    std::optional<std::vector<Domain>> limitLoadToSessionType;
    std::optional<bool> runAtLoad;
    std::optional<std::string> stdin;
    std::optional<std::string> stdout;
    std::optional<std::string> stderr;
    std::optional<bool> disabled;
    std::optional<std::string> program;
    std::optional<bool> keepAlive;
    // Mach service names; stored as a dictionary mapping each to true.
    std::optional<std::vector<std::string>> machServices;
    // Nothing lets CONTAINER_DEBUG_LAUNCHD_LABEL decide.
    std::optional<bool> waitForDebugger;
  };

  LaunchPlist(std::string label, std::vector<std::string> arguments, Options options = {});

  const std::string& label() const { return label_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::optional<std::map<std::string, std::string>>& environment() const { return environment_; }
  const std::optional<std::string>& cwd() const { return cwd_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& groupname() const { return groupname_; }
  const std::optional<std::vector<Domain>>& limitLoadToSessionType() const { return limitLoadToSessionType_; }
  const std::optional<bool>& runAtLoad() const { return runAtLoad_; }
  const std::optional<std::string>& stdin() const { return stdin_; }
  const std::optional<std::string>& stdout() const { return stdout_; }
  const std::optional<std::string>& stderr() const { return stderr_; }
  const std::optional<bool>& disabled() const { return disabled_; }
  const std::optional<std::string>& program() const { return program_; }
  const std::optional<bool>& keepAlive() const { return keepAlive_; }
  const std::optional<std::map<std::string, bool>>& machServices() const { return machServices_; }
  const std::optional<bool>& waitForDebugger() const { return waitForDebugger_; }

  // The XML property-list document.
  std::string encode() const;

  // Whether a job of this label waits for a debugger when the caller leaves
  // it open: the variable's value equals the label or is a prefix of it
  // followed by a full stop.
  static bool matchesDebugLabel(std::string_view label, std::optional<std::string_view> variable);

 private:
  std::string label_;
  std::vector<std::string> arguments_;
  std::optional<std::map<std::string, std::string>> environment_;
  std::optional<std::string> cwd_;
  std::optional<std::string> username_;
  std::optional<std::string> groupname_;
  std::optional<std::vector<Domain>> limitLoadToSessionType_;
  std::optional<bool> runAtLoad_;
  std::optional<std::string> stdin_;
  std::optional<std::string> stdout_;
  std::optional<std::string> stderr_;
  std::optional<bool> disabled_;
  std::optional<std::string> program_;
  std::optional<bool> keepAlive_;
  std::optional<std::map<std::string, bool>> machServices_;
  std::optional<bool> waitForDebugger_;
};

}  // namespace ContainerPlugin
