/*
 * Starts a reply from its query, so that a handler only has to add records and flags.
 */
#include "DNSServer/Handlers/DNSHandler.h"

namespace DNSServer {

// The id and questions are copied because the asker matches a reply to its query by them.
Message replyFrame(const Message& query, ReturnCode returnCode) {
  Message reply;
  reply.id = query.id;
  reply.type = MessageType::response;
  reply.operationCode = OperationCode::query;
  reply.returnCode = returnCode;
  reply.questions = query.questions;
  return reply;
}

}  // namespace DNSServer
