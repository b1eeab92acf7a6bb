// A builder on the other end of a socket pair: a real gRPC server of the
// builder service whose PerformBuild sends the packets a test scripts and
// records what the client sends back, for the builder client's tests.
#pragma once

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ContainerBuild/Protocol.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace buildtest {

class ScriptedBuilder : public ContainerBuild::proto::Builder::Service {
 public:
  // Sent in order; after each packet that expects an answer, that many
  // client packets are read before the next is sent. The call ends after
  // the last step.
  struct Step {
    ContainerBuild::proto::ServerStream packet;
    int answers = 0;
  };

  explicit ScriptedBuilder(std::vector<Step> script) : script_(std::move(script)) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    client_.reset(pair[0]);
    ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    grpc::ServerBuilder builder;
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    grpc::AddInsecureChannelFromFd(server_.get(), pair[1]);
  }
  ~ScriptedBuilder() override { server_->Shutdown(std::chrono::system_clock::now()); }

  // The client's end of the connection.
  VantrelOS::UniqueDescriptor takeClientSocket() { return std::move(client_); }

  grpc::Status Info(grpc::ServerContext*, const ContainerBuild::proto::InfoRequest*,
                    ContainerBuild::proto::InfoResponse*) override {
    return grpc::Status::OK;
  }

  grpc::Status PerformBuild(grpc::ServerContext* context,
                            grpc::ServerReaderWriter<ContainerBuild::proto::ServerStream,
                                                     ContainerBuild::proto::ClientStream>* stream) override {
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, value] : context->client_metadata())
        metadata_.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    for (const auto& step : script_) {
      if (!stream->Write(step.packet)) return grpc::Status::CANCELLED;
      for (int i = 0; i < step.answers; ++i) {
        ContainerBuild::proto::ClientStream answer;
        if (!stream->Read(&answer)) return grpc::Status::CANCELLED;
        std::lock_guard lock(mutex_);
        received_.push_back(answer);
      }
    }
    // The build is over: the builder ends the call.
    return grpc::Status::OK;
  }

  std::vector<ContainerBuild::proto::ClientStream> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::pair<std::string, std::string>> metadata() {
    std::lock_guard lock(mutex_);
    return metadata_;
  }

 private:
  std::vector<Step> script_;
  VantrelOS::UniqueDescriptor client_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::vector<ContainerBuild::proto::ClientStream> received_;
  std::vector<std::pair<std::string, std::string>> metadata_;
};

}  // namespace buildtest
