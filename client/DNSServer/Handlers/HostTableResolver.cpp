/*
 * Normalizes host names into DNSName keys once, at construction, and normalizes the name in each
 * question the same way, so a lookup is one hash search.
 */
#include "DNSServer/Handlers/HostTableResolver.h"

#include <memory>

#include "DNSServer/Handlers/DNSResolverError.h"
#include "DNSServer/Records/HostRecord.h"
#include "DNSServer/Records/WireName.h"

namespace DNSServer {

HostTableResolver::HostTableResolver(const std::map<std::string, VantrelExtras::IPv4Address>& hosts4,
                                     std::uint32_t ttl)
    : ttl_(ttl) {
  for (const auto& [text, address] : hosts4) {
    // Names are compared as DNSName, so "Web" and "web." collide here although they are different
    // keys in the map passed in.
    if (!hosts4_.emplace(DNSName(std::string_view(text)), address).second)
      throw DNSResolverError::handlerConfigError("host name listed twice: " + text);
  }
}

std::optional<Message> HostTableResolver::answer(const Message& query) const {
  if (query.questions.empty()) return std::nullopt;
  const auto& question = query.questions.front();
  // Runs before the type is looked at, so an invalid name throws whatever the question's type.
  const auto name = wireName(question.name);
  switch (question.type) {
    case ResourceRecordType::host: {
      const auto found = hosts4_.find(name);
      if (found == hosts4_.end()) return std::nullopt;
      auto reply = replyFrame(query, ReturnCode::noError);
      reply.answers.push_back(std::make_shared<HostRecord<VantrelExtras::IPv4Address>>(
          question.name, ttl_, found->second, ResourceRecordClass::internet));
      return reply;
    }
    case ResourceRecordType::host6:
      // The name exists but has no IPv6 address.
      if (!hosts4_.contains(name)) return std::nullopt;
      // No message here would let a later handler or the server deny the name, though it has an A
      // record.
      return replyFrame(query, ReturnCode::noError);
    default:
      // Given without looking the name up, so it also ends a composite's search for names outside
      // the table.
      return replyFrame(query, ReturnCode::notImplemented);
  }
}

}  // namespace DNSServer
