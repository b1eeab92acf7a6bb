// The gRPC client of the guest agent over one stream socket that is already
// connected: HTTP/2 in the clear, no idle time-out, no service configuration.
// It counts the calls in flight so that a graceful shutdown can refuse new
// calls, let the running ones finish and only then close the connection.
#pragma once

#include <grpcpp/channel.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include "Vantrel/SandboxContext/SandboxContext.grpc.pb.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace Vantrel::SandboxContext {

class GRPCClient {
 public:
  // Takes the connected socket: from here on the channel owns it and closes
  // it when the connection ends. Throws std::system_error (ENOTSOCK,
  // EPROTOTYPE, ENOTCONN) for a descriptor that is not a connected stream
  // socket; the descriptor is closed then.
  explicit GRPCClient(VantrelOS::UniqueDescriptor connection);
  GRPCClient(const GRPCClient&) = delete;
  GRPCClient& operator=(const GRPCClient&) = delete;

  // One call in flight, from its start until its framework call has ended.
  class Call {
   public:
    Call(Call&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
    Call& operator=(Call&&) = delete;
    ~Call();
    com::veduv::vantrel::sandbox::v3::SandboxContext::Stub& stub() const { return *client_->stub_; }

   private:
    friend class GRPCClient;
    explicit Call(GRPCClient* client) : client_(client) {}
    GRPCClient* client_;
  };

  // Throws RPCError(unavailable) once shutdown has begun.
  Call beginCall();

  // No new calls from now on; the calls in flight go on.
  void beginGracefulShutdown();
  // Begins the shutdown if needed, waits for the calls in flight and closes
  // the connection. Throws RPCError(unavailable) when the connection had
  // broken before the shutdown; every later call ends the same way.
  void waitForShutdown();

 private:
  void endCall();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t callsInFlight_ = 0;
  bool shuttingDown_ = false;
  bool closed_ = false;
  std::exception_ptr failure_;
  VantrelOS::UniqueDescriptor watch_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<com::veduv::vantrel::sandbox::v3::SandboxContext::Stub> stub_;
};

}  // namespace Vantrel::SandboxContext
