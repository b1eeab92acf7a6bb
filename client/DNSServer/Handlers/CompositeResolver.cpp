/*
 * Walks the handlers in list order and hands back the first reply, even one carrying an error
 * code.
 */
#include "DNSServer/Handlers/CompositeResolver.h"

namespace DNSServer {

std::optional<Message> CompositeResolver::answer(const Message& query) const {
  for (const auto& handler : handlers_) {
    if (auto reply = handler->answer(query)) return reply;
  }
  return std::nullopt;
}

}  // namespace DNSServer
