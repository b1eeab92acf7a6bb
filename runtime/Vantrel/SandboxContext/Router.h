// The server side's router: one handler per method of the guest-agent
// service, found by the request path of each incoming call. It is a generic
// callback service of the gRPC framework, so it sees every call as a
// stream of request bytes and a stream of response bytes, and the handlers
// decide what a method accepts (a unary method still reads the client's
// whole stream and so can tell an empty or an overlong one).
//
// Each call runs on a thread of its own: service operations may block for
// as long as the work takes (a wait for a process's exit, a copy).
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vantrel/SandboxContext/ServerCalls.h"
#include "Vantrel/SandboxContext/ServiceDefinition.h"

namespace Vantrel::SandboxContext {

// One call as its handler sees it, in bytes. Used from the call's own thread.
class RawCall {
 public:
  virtual ~RawCall() = default;
  virtual ServerContext& context() = 0;
  virtual Metadata requestMetadata() = 0;
  // Blocks for the next request message; none once the client has ended its stream.
  virtual std::optional<std::string> read() = 0;
  // Sends the initial metadata, unless a message or the end already did.
  virtual void sendInitialMetadata(const Metadata& metadata) = 0;
  // Blocks until the message is on its way; false once the call has ended.
  virtual bool write(const std::string& bytes) = 0;
  virtual void setTrailingMetadata(const Metadata& metadata) = 0;
};

class Router final : public grpc::CallbackGenericService {
 public:
  template <class Message>
  using Deserializer = std::function<Message(std::string_view)>;
  template <class Message>
  using Serializer = std::function<std::string(const Message&)>;
  template <class Request, class Response>
  using Handler =
      std::function<ServerStreamingResponse<Response>(ServerStreamingRequest<Request>&, ServerContext&)>;

  // Replaces an earlier handler of the same method. Handlers are added
  // before the server starts: serving reads the routes without a lock.
  template <class Request, class Response>
  void add(const MethodDescriptor& method, Deserializer<Request> deserialize, Serializer<Response> serialize,
           Handler<Request, Response> handler);

  std::size_t handlerCount() const { return routes_.size(); }
  std::vector<MethodDescriptor> methods() const;
  bool handles(std::string_view path) const { return routes_.contains(path); }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  // Serves the whole call; its RPCError becomes the call's status.
  using RawHandler = std::function<void(RawCall&)>;
  struct Route {
    MethodDescriptor method;
    RawHandler handler;
  };

  std::map<std::string, Route, std::less<>> routes_;
};

namespace routing {

template <class Message>
class DecodingSequence final : public RequestSequence<Message> {
 public:
  DecodingSequence(RawCall& call, const Router::Deserializer<Message>& decode)
      : call_(call), decode_(decode) {}

  std::optional<Message> next() override {
    const auto bytes = call_.read();
    if (!bytes) return std::nullopt;
    return decode_(*bytes);
  }

 private:
  RawCall& call_;
  const Router::Deserializer<Message>& decode_;
};

template <class Message>
class EncodingWriter final : public ResponseWriter<Message> {
 public:
  EncodingWriter(RawCall& call, const Router::Serializer<Message>& encode) : call_(call), encode_(encode) {}

  void write(const Message& message) override {
    if (!call_.write(encode_(message))) throw RPCError(StatusCode::cancelled, "the call has ended");
  }

 private:
  RawCall& call_;
  const Router::Serializer<Message>& encode_;
};

}  // namespace routing

template <class Request, class Response>
void Router::add(const MethodDescriptor& method, Deserializer<Request> deserialize,
                 Serializer<Response> serialize, Handler<Request, Response> handler) {
  auto serve = [deserialize = std::move(deserialize), serialize = std::move(serialize),
                handler = std::move(handler)](RawCall& call) {
    routing::DecodingSequence<Request> messages(call, deserialize);
    ServerStreamingRequest<Request> request{call.requestMetadata(), messages};
    auto response = handler(request, call.context());
    if (const auto* failure = std::get_if<RPCError>(&response)) throw *failure;
    auto& accepted = std::get<AcceptedStream<Response>>(response);
    call.sendInitialMetadata(accepted.initialMetadata);
    routing::EncodingWriter<Response> writer(call, serialize);
    call.setTrailingMetadata(accepted.producer(writer));
  };
  routes_.insert_or_assign(method.path(), Route{method, std::move(serve)});
}

}  // namespace Vantrel::SandboxContext
