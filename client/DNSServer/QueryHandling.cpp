// The path of one received query: decode, ask the handler (or the
// forwarder), encode, send. Every failure short of an oversized query is
// answered with an error reply, so a malformed query costs its sender an
// answer and nothing more.
#include <spdlog/logger.h>

#include <string>

#include "DNSServer/DNSBindError.h"
#include "DNSServer/DNSServer.h"

namespace DNSServer {

namespace {

// Writes a line only when the logger lets its level through; the text is
// built only then.
class LineWriter {
 public:
  // Keeps a plain pointer, so the shared logger must outlive this object; here the server's log_
  // does.
  explicit LineWriter(const std::shared_ptr<spdlog::logger>& log) : log_(log.get()) {}

  // A string literal also fits the template below, but the non-template overload wins the tie, so
  // makeLine is only ever something to call.
  void debug(const char* line) const {
    if (enabled(spdlog::level::debug)) log_->debug(line);
  }
  template <class MakeLine>
  void debug(MakeLine&& makeLine) const {
    // A lone argument is logged as it stands, so braces in a queried name are not taken for format
    // fields.
    if (enabled(spdlog::level::debug)) log_->debug(makeLine());
  }
  template <class MakeLine>
  void error(MakeLine&& makeLine) const {
    if (enabled(spdlog::level::err)) log_->error(makeLine());
  }

 private:
  // The null test comes first; without a logger each call ends here and no text is built.
  bool enabled(spdlog::level::level_enum level) const { return log_ && log_->should_log(level); }
  spdlog::logger* log_;
};

// Separates questions with a comma and a space; a query without questions gives "[]".
std::string questionList(const Message& query) {
  std::string text = "[";
  for (std::size_t i = 0; i < query.questions.size(); ++i) {
    if (i > 0) text += ", ";
    text += query.questions[i].description();
  }
  return text + "]";
}

// A question whose type or class has no case in the model: a forwarder
// may still pass it on.
bool unknownToTheModel(const DNSBindError& error) {
  // "Question" is the type name Question::bindBuffer puts in its errors and must stay the same in
  // both places. An unsupported opcode or return code is reported under "Message", so such a query
  // is not forwarded.
  const auto* unsupported = std::get_if<DNSBindError::UnsupportedValue>(&error.value());
  return unsupported && unsupported->type == "Question";
}

// Decodes, answers and encodes; throws what any step throws.
std::vector<std::uint8_t> answerPayload(const DNSHandler& handler, const WireForwarder* forwarder,
                                        std::span<const std::uint8_t> payload, Transport transport,
                                        const LineWriter& lines) {
  Message query;
  // Only decoding is inside the try: a DNSBindError thrown later by the handler goes to the caller
  // and never leads to forwarding.
  try {
    query = Message::deserialize(payload);
  } catch (const DNSBindError& error) {
    if (!forwarder || !unknownToTheModel(error)) throw;
    lines.debug("forwarding query");
    return forwarder->forward(payload, transport);
  }
  lines.debug([&] { return "processing query: " + questionList(query); });
  lines.debug("awaiting processing");
  auto answer = handler.answer(query);
  // Any message from the handler, even a refusal, keeps the query from the forwarder. The
  // forwarder gets the bytes as received, and its reply skips the adjustment below.
  if (!answer && forwarder) {
    lines.debug("forwarding query");
    return forwarder->forward(payload, transport);
  }
  Message reply = answer ? std::move(*answer) : replyFrame(query, ReturnCode::nonExistentDomain);
  // An error code survives only beside answers: a notImplemented reply without any goes out as
  // nonExistentDomain. An empty noError reply is kept, as it says that the name exists without
  // such a record.
  if (reply.answers.empty() && reply.returnCode != ReturnCode::noError)
    reply.returnCode = ReturnCode::nonExistentDomain;
  lines.debug("serializing response");
  return reply.serialize();
}

// Reads the id straight from the bytes, since the query may not have decoded: 0x12 0x34 gives
// 0x1234, and a payload under two bytes gives 0. The questions are left out for the same reason,
// so the reply is a bare 12-byte header.
std::vector<std::uint8_t> errorPayload(std::span<const std::uint8_t> payload, ReturnCode returnCode) {
  Message reply;
  reply.id = payload.size() >= 2 ? std::uint16_t((payload[0] << 8) | payload[1]) : 0;
  reply.type = MessageType::response;
  reply.operationCode = OperationCode::query;
  reply.returnCode = returnCode;
  return reply.serialize();
}

}  // namespace

void DNSServer::handle(DatagramWriter& outbound, AddressedDatagram& packet) const {
  const LineWriter lines(log_);
  const std::size_t size = packet.readableBytes();
  // Tested before the payload is read: 512 bytes are still answered, 513 are dropped without a
  // reply.
  if (size > maxQuerySize) {
    lines.error([&] { return "dropping oversized DNS packet: " + std::to_string(size) + " bytes"; });
    return;
  }
  lines.debug("reading data");
  const auto payload = packet.readAll();

  AddressedDatagram outgoing;
  outgoing.remoteAddress = packet.remoteAddress;
  outgoing.data = reply(payload, Transport::datagram);

  lines.debug("sending response");
  // A failed send costs only this reply; letting the exception out would carry it to the code that
  // serves the other datagrams.
  try {
    outbound.write(outgoing);
  } catch (const std::exception& error) {
    lines.error([&] { return std::string("failed to send DNS response: ") + error.what(); });
  }
  lines.debug("processing done");
}

std::vector<std::uint8_t> DNSServer::reply(std::span<const std::uint8_t> payload, Transport transport) const {
  const LineWriter lines(log_);
  lines.debug("deserializing message");
  std::vector<std::uint8_t> encoded;
  try {
    encoded = answerPayload(*handler, forwarder.get(), payload, transport, lines);
  } catch (const DNSBindError& error) {
    // The kind of error picks the code: a value the model lacks gives notImplemented, other
    // decoding errors formatError. A 3-byte payload ends before its flags, so it gets formatError
    // under the id in its first two bytes.
    const bool unsupported = std::holds_alternative<DNSBindError::UnsupportedValue>(error.value());
    lines.error([&] {
      return (unsupported ? "not implemented processing DNS message: "
                          : "format error processing DNS message: ") +
             error.description();
    });
    encoded = errorPayload(payload, unsupported ? ReturnCode::notImplemented : ReturnCode::formatError);
  } catch (const std::exception& error) {
    lines.error([&] { return std::string("error processing DNS message: ") + error.what(); });
    encoded = errorPayload(payload, ReturnCode::serverFailure);
  } catch (...) {
    // Handlers and forwarders are open interfaces, so something not derived from std::exception
    // may arrive and still has to yield a reply.
    lines.error([] { return std::string("error processing DNS message: unknown error"); });
    encoded = errorPayload(payload, ReturnCode::serverFailure);
  }
  return encoded;
}

}  // namespace DNSServer
