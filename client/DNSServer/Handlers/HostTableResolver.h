// Answers address queries from a fixed table of host names: an A record for a
// name in the table, an empty success for its AAAA question, not implemented
// for any other type, and no message for names it does not hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "DNSServer/Handlers/DNSHandler.h"
#include "DNSServer/Records/DNSName.h"
#include "VantrelExtras/IPv4Address.h"

namespace DNSServer {

class HostTableResolver final : public DNSHandler {
 public:
  // Keys are host names with an optional final dot, in any letter case.
  // Throws the DNSBindError of the first key that is not a valid DNS name,
  // and DNSResolverError handlerConfigError when two keys name the same host.
  HostTableResolver(const std::map<std::string, VantrelExtras::IPv4Address>& hosts4, std::uint32_t ttl);

  const std::unordered_map<DNSName, VantrelExtras::IPv4Address>& hosts4() const { return hosts4_; }
  std::uint32_t ttl() const { return ttl_; }

  // Looks at the first question only; throws DNSBindError invalidName when its
  // name cannot be a DNS name.
  std::optional<Message> answer(const Message& query) const override;

 private:
  std::unordered_map<DNSName, VantrelExtras::IPv4Address> hosts4_;
  std::uint32_t ttl_;
};

}  // namespace DNSServer
