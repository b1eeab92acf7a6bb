// Turns every query away: no such domain for an A question, not implemented
// for any other type.
#pragma once

#include <cstdint>

#include "DNSServer/Handlers/DNSHandler.h"

namespace DNSServer {

class NxDomainResolver final : public DNSHandler {
 public:
  // The time to live is kept but no answer uses it.
  explicit NxDomainResolver(std::uint32_t ttl) : ttl_(ttl) {}

  std::uint32_t ttl() const { return ttl_; }
  // A query without questions is answered as no such domain.
  std::optional<Message> answer(const Message& query) const override;

 private:
  std::uint32_t ttl_;
};

}  // namespace DNSServer
