// A stand-in for the guest agent in client tests: it serves every method of
// the guest-agent service over connected socket pairs, records each request
// and answers from a script (an empty response unless told otherwise).
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace testsupport {

class ScriptedAgent {
 public:
  struct Call {
    std::string method;  // "Mount"
    std::shared_ptr<const google::protobuf::Message> request;
    std::multimap<std::string, std::string> metadata;  // what the client added, gRPC's own headers left out

    template <class Message>
    const Message& as() const {
      return dynamic_cast<const Message&>(*request);
    }
  };

  ScriptedAgent();
  ~ScriptedAgent();
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  // A new connection to the agent: the client end of a socket pair.
  VantrelOS::UniqueDescriptor connect();

  // Every later call of the method answers with these messages, in order
  // (a unary method with exactly one), then the status.
  void answer(const std::string& method,
              std::vector<std::shared_ptr<const google::protobuf::Message>> responses,
              grpc::Status status = grpc::Status::OK);
  template <class Message>
  void reply(const std::string& method, const Message& response) {
    answer(method, {std::make_shared<Message>(response)});
  }
  void fail(const std::string& method, grpc::StatusCode code, const std::string& message);
  // Calls of the method wait, unanswered, until release() or until their
  // client gives up.
  void hold(const std::string& method);
  void release();

  std::vector<Call> calls() const;
  std::vector<std::string> methods() const;
  // False when fewer calls than `count` have arrived within the limit.
  bool waitForCalls(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
