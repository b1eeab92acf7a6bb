// Asks its handlers one after another; the first message wins, and a failure
// ends the search.
#pragma once

#include <vector>

#include "DNSServer/Handlers/DNSHandler.h"

namespace DNSServer {

class CompositeResolver final : public DNSHandler {
 public:
  explicit CompositeResolver(std::vector<AnyDNSHandler> handlers) : handlers_(std::move(handlers)) {}

  const std::vector<AnyDNSHandler>& handlers() const { return handlers_; }
  std::optional<Message> answer(const Message& query) const override;

 private:
  std::vector<AnyDNSHandler> handlers_;
};

}  // namespace DNSServer
