// Reads arbitrary bytes as a DNS message. Whatever decodes must encode to a
// message that decodes to the same header and questions, and the standard
// handler chain must answer it with a reply that encodes or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "DNSServer/Handlers/CompositeResolver.h"
#include "DNSServer/Handlers/HostTableResolver.h"
#include "DNSServer/Handlers/NxDomainResolver.h"
#include "DNSServer/Handlers/StandardQueryValidator.h"
#include "DNSServer/Records/Message.h"

using namespace DNSServer;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool sameHeaderAndQuestions(const Message& a, const Message& b) {
  return a.id == b.id && a.type == b.type && a.operationCode == b.operationCode &&
         a.authoritativeAnswer == b.authoritativeAnswer && a.truncation == b.truncation &&
         a.recursionDesired == b.recursionDesired && a.recursionAvailable == b.recursionAvailable &&
         a.returnCode == b.returnCode && a.questions == b.questions;
}

const DNSHandler& chain() {
  static const auto handler =
      std::make_shared<StandardQueryValidator>(std::make_shared<CompositeResolver>(std::vector<AnyDNSHandler>{
          std::make_shared<HostTableResolver>(
              std::map<std::string, VantrelExtras::IPv4Address>{
                  {"a", VantrelExtras::IPv4Address(1u)}, {"www.example.com", VantrelExtras::IPv4Address(2u)}},
              300),
          std::make_shared<NxDomainResolver>(300)}));
  return *handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Message message;
  try {
    message = Message::deserialize(std::span<const std::uint8_t>(data, size));
  } catch (const DNSBindError&) {
    return 0;
  }
  require(message.answers.empty() && message.authorities.empty() && message.additional.empty());

  try {
    const auto wire = message.serialize();
    require(sameHeaderAndQuestions(Message::deserialize(wire), message));
  } catch (const DNSBindError&) {
    // A decoded label may hold a dot, which the name text cannot carry back.
  }

  try {
    if (auto reply = chain().answer(message)) reply->serialize();
  } catch (const DNSBindError&) {
  }
  return 0;
}
