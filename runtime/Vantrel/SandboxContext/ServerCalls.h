// What one served call of the guest-agent service hands to the service and
// takes back from it, at the three levels the service can be written at: a
// stream of requests and of responses, a single request and response, or
// the bare messages.
#pragma once

#include <functional>
#include <optional>
#include <variant>

#include "Vantrel/SandboxContext/Metadata.h"
#include "Vantrel/SandboxContext/RPCError.h"

namespace grpc {
class CallbackServerContext;
}

namespace Vantrel::SandboxContext {

// The framework's context of the call being served; every level passes it on unchanged.
using ServerContext = grpc::CallbackServerContext;

// The request messages of a call as the client sends them.
template <class Message>
class RequestSequence {
 public:
  virtual ~RequestSequence() = default;
  // Blocks for the next message; none once the client has ended its stream.
  // Throws RPCError when the bytes are not a Message.
  virtual std::optional<Message> next() = 0;
};

template <class Message>
struct ServerStreamingRequest {
  Metadata metadata;
  RequestSequence<Message>& messages;
};

template <class Message>
struct ServerRequest {
  Metadata metadata;
  Message message;
};

template <class Message>
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Blocks until the message is on its way. Throws RPCError when it cannot
  // be encoded or the call has already ended.
  virtual void write(const Message& message) = 0;
};

// Writes the responses and returns the trailing metadata.
template <class Message>
using ResponseProducer = std::function<Metadata(ResponseWriter<Message>&)>;

template <class Message>
struct AcceptedStream {
  Metadata initialMetadata;
  ResponseProducer<Message> producer;
};

template <class Message>
using ServerStreamingResponse = std::variant<AcceptedStream<Message>, RPCError>;

template <class Message>
struct AcceptedResponse {
  Metadata initialMetadata;
  Message message;
  Metadata trailingMetadata;
};

template <class Message>
using ServerResponse = std::variant<AcceptedResponse<Message>, RPCError>;

}  // namespace Vantrel::SandboxContext
