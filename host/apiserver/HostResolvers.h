// What containers ask about names the platform does not hold goes to the
// host's own resolvers: the name servers of a resolv.conf file (the host's,
// or the one CONTAINER_DNS_RESOLV_CONF names), read again whenever it changes.
// The gateway's DNS server only carries address records, so an upstream
// answer becomes address records of the name asked for: a CNAME chain is
// followed by the upstream and flattened here, other record types are not
// answered.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "DNSServer/Handlers/DNSHandler.h"
#include "VantrelExtras/IPAddress.h"

namespace apiserver {

// The first three "nameserver" addresses of resolv.conf text; lines that do
// not hold an address are skipped, as the C library skips them.
std::vector<VantrelExtras::IPAddress> nameserversOf(const std::string& resolvConf);

class HostResolvers {
 public:
  // The environment setting naming the file; unset or empty means the host's.
  static constexpr const char* fileVariable = "CONTAINER_DNS_RESOLV_CONF";
  static constexpr const char* defaultFile = "/etc/resolv.conf";

  // The file of the setting, else the host's.
  static std::filesystem::path configuredFile();

  explicit HostResolvers(std::filesystem::path file) : file_(std::move(file)) {}

  // The file's name servers as of its last change; none when it cannot be read.
  std::vector<VantrelExtras::IPAddress> nameservers();

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  std::filesystem::file_time_type readAt_{};
  bool read_ = false;
  std::vector<VantrelExtras::IPAddress> nameservers_;
};

// Asks the host's resolvers, one after another, about A and AAAA questions;
// answers notImplemented for other questions. The first answer of an
// upstream wins; throws (a server failure for the asker) when none answers
// in time. `skip` is never asked, so that a gateway named in the file does
// not ask itself.
class ForwardingResolver final : public DNSServer::DNSHandler {
 public:
  ForwardingResolver(std::shared_ptr<HostResolvers> resolvers, std::vector<VantrelExtras::IPAddress> skip,
                     std::chrono::milliseconds timeout = std::chrono::seconds(2), int port = 53);

  std::optional<DNSServer::Message> answer(const DNSServer::Message& query) const override;

 private:
  std::shared_ptr<HostResolvers> resolvers_;
  std::vector<VantrelExtras::IPAddress> skip_;
  std::chrono::milliseconds timeout_;
  int port_;
};

// The address records an upstream reply holds for a question of `type` (A
// or AAAA), with the question's name as owner, and the reply's return code.
// Throws std::runtime_error for a reply that is cut short or malformed.
struct UpstreamAnswer {
  DNSServer::ReturnCode returnCode;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> addresses;  // ttl, bytes
};
UpstreamAnswer readUpstreamReply(std::span<const std::uint8_t> reply, std::uint16_t id,
                                 DNSServer::ResourceRecordType type);

}  // namespace apiserver
