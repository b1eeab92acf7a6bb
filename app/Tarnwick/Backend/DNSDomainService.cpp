/*
 * Lists the host's DNS domains from the resolver configuration directly, and changes them by
 * running the platform's command-line tool with raised rights. Creating and deleting both look the
 * tool up afresh through cliPath() and throw a CLIError when there is none, so nothing privileged
 * starts without a resolved executable. Listing does not need the tool.
 */
#include "Tarnwick/Backend/DNSDomainService.h"

#include <unistd.h>

#include <filesystem>

#include "Services/ContainerAPIService/Client/DNSDomains/HostDNSResolver.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Backend/ShellCommandInstaller.h"

namespace {

bool isDomainName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

const char* const noTool = "container CLI not found in the resolved platform install";

}  // namespace

std::vector<std::string> DNSDomainService::list() {
  using ContainerAPIClient::HostDNSResolver;
  std::vector<std::string> names;
  for (const auto& name : HostDNSResolver(HostDNSResolver::defaultConfigPath()).listDomains()) {
    std::string text;
    // The dot goes in only once there is text before it, so the labels "db" and "test" become
    // "db.test".
    for (const auto& label : name.labels()) text += (text.empty() ? "" : ".") + label;
    names.push_back(std::move(text));
  }
  return names;
}

std::optional<std::string> DNSDomainService::cliPath() {
  const auto resolution = ContainerBinary::choose(ContainerBinary::installs());
  const auto* resolved = std::get_if<ContainerBinary::Resolved>(&resolution);
  // Every outcome of the choice other than Resolved counts as no tool; the callers turn that into
  // their own error.
  if (!resolved) return std::nullopt;
  const auto path = resolved->binary.installRoot + "/bin/container";
  std::error_code error;
  // The error_code overload makes a missing path a plain false instead of an exception.
  if (!std::filesystem::is_regular_file(path, error) || ::access(path.c_str(), X_OK) != 0)
    return std::nullopt;
  return path;
}

void DNSDomainService::create(const std::string& name) {
  if (!isDomainName(name)) throw CLIError("dns create", "invalid domain name: " + name);
  const auto tool = cliPath();
  if (!tool) throw CLIError("dns create", noTool);
  ShellCommandInstaller::runPrivileged({*tool, "system", "dns", "create", name});
}

void DNSDomainService::delete_(const std::string& name) {
  const auto tool = cliPath();
  if (!tool) throw CLIError("dns delete", noTool);
  // "--" keeps a name that starts with a dash a name.
  ShellCommandInstaller::runPrivileged({*tool, "system", "dns", "delete", "--", name});
}
