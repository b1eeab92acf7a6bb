// A query handler: answers a decoded query with a complete reply, or with no
// message to say it has no answer, or fails. Handlers hold no mutable state,
// so one handler may answer any number of queries at once.
#pragma once

#include <memory>
#include <optional>

#include "DNSServer/Records/Message.h"

namespace DNSServer {

class DNSHandler {
 public:
  virtual ~DNSHandler() = default;
  virtual std::optional<Message> answer(const Message& query) const = 0;
};

using AnyDNSHandler = std::shared_ptr<const DNSHandler>;

// The reply a handler builds itself: the query's id and questions, a response
// to a standard query with every flag clear, the given code and no records.
Message replyFrame(const Message& query, ReturnCode returnCode);

}  // namespace DNSServer
