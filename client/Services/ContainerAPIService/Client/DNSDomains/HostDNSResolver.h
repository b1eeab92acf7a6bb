// Makes container DNS domains resolvable on the host: one resolver file per
// domain, named "vantrel." + the domain, that sends the host's queries for
// the domain to a DNS server on the loopback address (port 2053, or 1053 for
// a domain with a localhost address). The files are drop-ins for a local
// resolver; a command that is a setting reloads it after a change.
//
// Settings (environment):
//   NARVO_RESOLVER_DIR             the resolver directory (default: the
//                                  platform's data root followed by "resolver")
//   NARVO_RESOLVER_RELOAD_COMMAND  program and arguments, separated by
//                                  blanks, that make the local resolver
//                                  read the files again (default: none)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DNSServer/Records/DNSName.h"
#include "VantrelExtras/IPAddress.h"

namespace ContainerAPIClient {

class HostDNSResolver {
 public:
  static constexpr std::string_view vantrelPrefix = "vantrel.";
  // The options line that carries a domain's localhost address: the
  // template of the line written, its group standing for the address.
  static constexpr std::string_view localhostOptionsRegex =
      R"(options localhost:(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))";

  // The resolver directory every caller passes.
  static std::filesystem::path defaultConfigPath();

  explicit HostDNSResolver(std::filesystem::path configPath) : configPath_(std::move(configPath)) {}

  const std::filesystem::path& configPath() const { return configPath_; }

  // Writes the domain's file, creating the directory when it is missing.
  // VantrelError exists when the file is there already (it is left alone),
  // invalidState for a file name that is no single path component or a
  // directory path that is a file; file-system errors pass through.
  void createDomain(const DNSServer::DNSName& name, const std::optional<VantrelExtras::IPAddress>& localhost);
  // Removes the domain's file and returns the localhost address it named,
  // of either family. VantrelError notFound when there is no file,
  // invalidState "cannot delete domain (try sudo?)" when it cannot be removed.
  std::optional<VantrelExtras::IPAddress> deleteDomain(const DNSServer::DNSName& name);
  // The domains the files declare, sorted by their text; never fails.
  std::vector<DNSServer::DNSName> listDomains() const;

  // Runs the reload command when one is set. Its launch error passes
  // through; a non-zero exit is VantrelError internalError "resolver reload
  // failed with status <n>".
  static void reinitialize();
  // The reload command's words; empty when none is set.
  static std::vector<std::string> reloadCommand();

 private:
  std::filesystem::path fileFor(const DNSServer::DNSName& name, std::string& domain) const;
  static std::optional<DNSServer::DNSName> getDomainFromResolver(const std::filesystem::path& path);

  std::filesystem::path configPath_;
};

}  // namespace ContainerAPIClient
