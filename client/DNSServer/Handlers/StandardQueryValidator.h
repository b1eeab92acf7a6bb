// Refuses responses, operations other than a standard query and queries
// without exactly one question; passes the rest to the handler it wraps.
#pragma once

#include "DNSServer/Handlers/DNSHandler.h"

namespace DNSServer {

class StandardQueryValidator final : public DNSHandler {
 public:
  explicit StandardQueryValidator(AnyDNSHandler handler) : handler_(std::move(handler)) {}

  const AnyDNSHandler& handler() const { return handler_; }
  std::optional<Message> answer(const Message& query) const override;

 private:
  AnyDNSHandler handler_;
};

}  // namespace DNSServer
