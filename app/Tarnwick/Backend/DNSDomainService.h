// The host's local DNS domains of the container platform: listed from the
// platform's resolver files, created and deleted by the platform's own
// `container` tool run with administrator rights.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct DNSDomainService {
  DNSDomainService() = delete;

  // The domains, sorted; never fails.
  static std::vector<std::string> list();
  // A name of ASCII letters, digits, dots and hyphens only; else a CLIError
  // "dns create" "invalid domain name: <name>" before anything runs.
  static void create(const std::string& name);
  static void delete_(const std::string& name);

 private:
  // bin/container of the chosen install, when it is an executable file.
  static std::optional<std::string> cliPath();
};
