/*
 * Wraps one connected stream socket in a gRPC channel and keeps count of the calls that run over
 * it. The constructor checks the socket, duplicates it for a later hang-up test and gives the
 * original to the channel. beginCall and the Call destructor raise and lower the count under one
 * mutex, and waitForShutdown waits for zero before it releases everything.
 */
#include "Vantrel/SandboxContext/GRPCClient.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "Vantrel/SandboxContext/RPCError.h"

namespace Vantrel::SandboxContext {

namespace {

[[noreturn]] void throwErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The tests go from the most basic property upwards, so a wrong descriptor gets a fitting error: a
// datagram socket ends in EPROTOTYPE, an unconnected stream socket in the ENOTCONN of getpeername.
void requireConnectedStreamSocket(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throwErrno(errno, "agent connection");
  if (!S_ISSOCK(status.st_mode)) throwErrno(ENOTSOCK, "agent connection is not a socket");
  int type = 0;
  socklen_t length = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) throwErrno(errno, "agent connection");
  if (type != SOCK_STREAM) throwErrno(EPROTOTYPE, "agent connection is not a stream socket");
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    throwErrno(errno, "agent connection is not connected");
}

}  // namespace

GRPCClient::GRPCClient(VantrelOS::UniqueDescriptor connection) {
  requireConnectedStreamSocket(connection.get());
  // A second descriptor of the socket, only to see whether the agent hung up
  // first; the channel keeps the one that carries the calls.
  watch_.reset(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
  if (!watch_.valid()) throwErrno(errno, "agent connection");
  grpc::ChannelArguments arguments;
  // A connection without calls stays open: an agent connection may sit idle
  // for as long as a process runs.
  arguments.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  arguments.SetServiceConfigJSON("{}");
  // release() gives up ownership, so the duplicate in watch_ must be made before this line.
  channel_ = grpc::CreateCustomInsecureChannelFromFd("revovid", connection.release(), arguments);
  stub_ = com::veduv::vantrel::sandbox::v3::SandboxContext::NewStub(channel_);
}

GRPCClient::Call::~Call() {
  // A moved-from Call holds null and so does not lower the count a second time.
  if (client_) client_->endCall();
}

GRPCClient::Call GRPCClient::beginCall() {
  std::lock_guard lock(mutex_);
  if (shuttingDown_) throw RPCError(StatusCode::unavailable, "the agent connection is shut down");
  ++callsInFlight_;
  return Call(this);
}

void GRPCClient::endCall() {
  std::lock_guard lock(mutex_);
  if (--callsInFlight_ == 0) idle_.notify_all();
}

void GRPCClient::beginGracefulShutdown() {
  std::lock_guard lock(mutex_);
  shuttingDown_ = true;
}

void GRPCClient::waitForShutdown() {
  std::unique_lock lock(mutex_);
  shuttingDown_ = true;
  idle_.wait(lock, [&] { return callsInFlight_ == 0; });
  if (!closed_) {
    closed_ = true;
    // The zero time-out only samples the state; POLLHUP and POLLERR are reported even though they
    // are not requested. The test comes before the channel is released, so that it sees the peer's
    // hang-up and not the local closing.
    pollfd hangUp{watch_.get(), POLLRDHUP, 0};
    if (::poll(&hangUp, 1, 0) == 1 && (hangUp.revents & (POLLRDHUP | POLLHUP | POLLERR)))
      failure_ = std::make_exception_ptr(
          RPCError(StatusCode::unavailable, "the connection to the guest agent was lost"));
    // Releasing the channel and the watch closes the connection.
    stub_.reset();
    channel_.reset();
    watch_.reset();
  }
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace Vantrel::SandboxContext
