// Redirects traffic for the localhost addresses of container DNS domains to
// 127.0.0.1. The rules are kept in the packet-filter files of an anchor of
// our own, "com.veduv.container": one "rdr" line per domain in the anchor
// file, and hook lines in the main configuration file that pull the anchor
// in. reinitialize() renders the hooked anchor's rules as the nftables table
// "inet narvo", checks it with `nft -c -f` and loads it with `nft -f`; an
// unhooked anchor leaves the table empty of rules.
//
// Settings (environment):
//   NARVO_PF_CONF     the main configuration file (default: the platform's
//                     data root followed by "pf/pf.conf")
//   NARVO_PF_ANCHORS  the anchor directory (default: "pf/pf.anchors" there)
//   NARVO_NFT         the nft program (default: nft from PATH)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "DNSServer/Records/DNSName.h"
#include "VantrelExtras/IPAddress.h"

namespace ContainerAPIClient {

class PacketFilter {
 public:
  static constexpr std::string_view anchor = "com.veduv.container";
  // The nftables table the rules are loaded into.
  static constexpr std::string_view tableFamily = "inet";
  static constexpr std::string_view tableName = "narvo";

  static std::filesystem::path defaultConfigPath();
  static std::filesystem::path defaultAnchorsPath();
  static std::string nftProgram();

  PacketFilter(std::filesystem::path configPath, std::filesystem::path anchorsPath)
      : configPath_(std::move(configPath)), anchorsPath_(std::move(anchorsPath)) {}

  const std::filesystem::path& configPath() const { return configPath_; }
  const std::filesystem::path& anchorsPath() const { return anchorsPath_; }
  std::filesystem::path anchorFile() const { return anchorsPath_ / std::string(anchor); }
  // Where reinitialize() writes the ruleset it loads.
  std::filesystem::path renderedRulesetFile() const;

  // "rdr inet from any to <from> -> <to> # <domain>" ("inet6" for an IPv6 `from`).
  static std::string redirectRule(const VantrelExtras::IPAddress& from, const VantrelExtras::IPAddress& to,
                                  const DNSServer::DNSName& domain);

  // Adds the rule line unless that very line is there; the first rule hooks
  // the anchor into the main configuration. Nothing is loaded.
  void createRedirectRule(const VantrelExtras::IPAddress& from, const VantrelExtras::IPAddress& to,
                          const DNSServer::DNSName& domain);
  // Removes that rule line; when none is left the anchor file goes and the
  // hook lines this code adds are taken out again. Nothing is loaded.
  void removeRedirectRule(const VantrelExtras::IPAddress& from, const VantrelExtras::IPAddress& to,
                          const DNSServer::DNSName& domain);

  // Renders, checks, then loads the ruleset. VantrelError internalError
  // "invalid pf config \"<configPath>\"" when a rule cannot be rendered or
  // the check refuses it (nothing is loaded then), "nft rule check exec
  // failed: ..." or "nft reload exec failed: ..." when nft cannot be run,
  // and invalidState "nft -f \"<ruleset>\" failed with status <n>".
  void reinitialize() const;

  // The nftables ruleset of the rules the configuration hooks in.
  std::string renderRuleset() const;

 private:
  void addAnchorToConfig() const;
  void removeAnchorFromConfig() const;
  std::string loadLine() const;

  std::filesystem::path configPath_;
  std::filesystem::path anchorsPath_;
};

}  // namespace ContainerAPIClient
