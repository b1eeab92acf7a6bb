/*
 * Checks the header before the questions and stops at the first mismatch, so the wrapped handler
 * can rely on exactly one question being present.
 */
#include "DNSServer/Handlers/StandardQueryValidator.h"

namespace DNSServer {

std::optional<Message> StandardQueryValidator::answer(const Message& query) const {
  if (query.type == MessageType::response) return replyFrame(query, ReturnCode::formatError);
  if (query.operationCode != OperationCode::query) return replyFrame(query, ReturnCode::notImplemented);
  if (query.questions.size() != 1) return replyFrame(query, ReturnCode::formatError);
  return handler_->answer(query);
}

}  // namespace DNSServer
