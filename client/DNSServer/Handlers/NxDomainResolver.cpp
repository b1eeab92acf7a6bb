/*
 * Never returns an empty optional, so in a composite no handler listed after this one is asked.
 */
#include "DNSServer/Handlers/NxDomainResolver.h"

namespace DNSServer {

std::optional<Message> NxDomainResolver::answer(const Message& query) const {
  const bool notAddress =
      !query.questions.empty() && query.questions.front().type != ResourceRecordType::host;
  return replyFrame(query, notAddress ? ReturnCode::notImplemented : ReturnCode::nonExistentDomain);
}

}  // namespace DNSServer
