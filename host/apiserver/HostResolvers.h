// What containers ask about names the platform does not hold goes to the
// host's own resolvers: the name servers of a resolv.conf file (the host's,
// or the one CONTAINER_DNS_RESOLV_CONF names), read again whenever it changes.
// Queries and replies pass through as bytes, so records of every type and
// class, and the upstream's flags and return code, reach the container as
// the host's resolver sent them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DNSServer/Handlers/WireForwarder.h"
#include "VantrelExtras/IPAddress.h"
#include "apiserver/WireDNS.h"

namespace spdlog {
class logger;
}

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

// Passes a query to the host's resolvers, one after another, and relays the
// first well-formed reply to its question with the asker's id. Each upstream
// is asked over UDP, with an id of the gateway's own, and a truncated reply
// is asked again over TCP. A reply longer than a UDP asker can receive goes
// out cut to its question with the truncation flag set, so that the asker
// asks again over TCP. Throws (a server failure for the asker) when none
// answers in time. `skip` is never asked, so that a gateway named in the
// file does not ask itself.
class ForwardingResolver final : public DNSServer::WireForwarder {
 public:
  ForwardingResolver(std::shared_ptr<HostResolvers> resolvers, std::vector<VantrelExtras::IPAddress> skip,
                     std::chrono::milliseconds timeout = std::chrono::seconds(2), int port = 53,
                     std::shared_ptr<spdlog::logger> log = nullptr);

  std::vector<std::uint8_t> forward(std::span<const std::uint8_t> query,
                                    DNSServer::Transport transport) const override;
  // The same for a query already read.
  std::vector<std::uint8_t> forward(std::span<const std::uint8_t> query, const WireQuery& parsed,
                                    DNSServer::Transport transport) const;

 private:
  // One exchange with one upstream, `asked` carrying a fresh id; the reply
  // when it is well formed.
  template <class Exchange>
  std::optional<std::vector<std::uint8_t>> ask(const VantrelExtras::IPAddress& server,
                                               std::vector<std::uint8_t>& asked, const WireQuery& parsed,
                                               Exchange exchange) const;

  std::shared_ptr<HostResolvers> resolvers_;
  std::vector<VantrelExtras::IPAddress> skip_;
  std::chrono::milliseconds timeout_;
  int port_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace apiserver
