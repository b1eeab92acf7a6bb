// One build call: the builder's side of the conversation. The build runs on
// a thread of its own and talks to the client through this call: it asks for
// context files, images and blobs and waits for the answers (matched to the
// questions by their transfer id), sends the build's output, and hears the
// client's signals. The call ends when the build does; it then deletes
// itself once gRPC is done with it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ContainerBuild/BuildProtocol.grpc.pb.h"

namespace buildershim {

namespace proto = com::veduv::container::build::v1;

// The client ended the call, or broke the conversation.
class ExchangeEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BuildCall;

// What the build thread sees of the call.
class ClientExchange {
 public:
  virtual ~ClientExchange() = default;

  virtual std::string nextTransferID() = 0;
  // Sends a question and returns the client's one answer to it.
  virtual proto::BuildTransfer ask(proto::BuildTransfer question) = 0;
  virtual proto::ImageTransfer ask(proto::ImageTransfer question) = 0;
  // Sends a question whose answer comes in several packets and hands each
  // packet to `answer` until it returns false.
  virtual void askForSeveral(proto::BuildTransfer question,
                             const std::function<bool(proto::BuildTransfer&)>& answer) = 0;
  virtual void sendOutput(proto::Stdio type, const char* data, std::size_t size) = 0;
  virtual void sendError(proto::BuildErrorType type, const std::string& message) = 0;
  // Called with each signal number the client sends; on a gRPC thread.
  virtual void onSignal(std::function<void(int)> handler) = 0;
};

using Metadata = std::multimap<std::string, std::string>;
using BuildWork = std::function<grpc::Status(ClientExchange&, const Metadata&)>;

class BuildCall final : public grpc::ServerBidiReactor<proto::ClientStream, proto::ServerStream>,
                        public ClientExchange {
 public:
  // Starts reading and runs `work` on a thread of its own; its status ends
  // the call.
  BuildCall(grpc::CallbackServerContext* context, BuildWork work);

  std::string nextTransferID() override;
  proto::BuildTransfer ask(proto::BuildTransfer question) override;
  proto::ImageTransfer ask(proto::ImageTransfer question) override;
  void askForSeveral(proto::BuildTransfer question,
                     const std::function<bool(proto::BuildTransfer&)>& answer) override;
  void sendOutput(proto::Stdio type, const char* data, std::size_t size) override;
  void sendError(proto::BuildErrorType type, const std::string& message) override;
  void onSignal(std::function<void(int)> handler) override;

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  void run(BuildWork work, Metadata metadata);
  void send(proto::ServerStream packet);
  void expect(const std::string& id);
  void forget(const std::string& id);
  proto::ClientStream awaitAnswer(const std::string& id);
  // Sends the question whose transfer id is `id` and hands each answer to
  // `answer` until it returns false.
  void converse(const std::string& id, proto::ServerStream question,
                const std::function<bool(proto::ClientStream&)>& answer);
  void finish(const grpc::Status& status);

  std::string buildID_;
  std::mutex mutex_;
  std::condition_variable changed_;
  proto::ClientStream incoming_;
  std::map<std::string, std::deque<proto::ClientStream>> answers_;
  std::size_t queuedBytes_ = 0;
  bool readPaused_ = false;
  bool readEnded_ = false;
  bool cancelled_ = false;
  std::deque<proto::ServerStream> outgoing_;
  bool writing_ = false;
  bool writeFailed_ = false;
  std::function<void(int)> signalHandler_;
  unsigned long nextID_ = 0;
};

}  // namespace buildershim
