#include "Vantrel/Revovid.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "Vantrel/SandboxContext/SandboxContext.grpc.pb.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace Vantrel {

namespace agent = ::com::veduv::vantrel::sandbox::v3;

GRPCCallError::GRPCCallError(int code, std::string message)
    : code_(code),
      message_(std::move(message)),
      text_("gRPC status " + std::to_string(code) + ": " + message_) {}

struct Revovid::State {
  std::mutex mutex;
  std::condition_variable idle;
  int callsInFlight = 0;
  bool closed = false;
  std::exception_ptr closeResult;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<agent::SandboxContext::Stub> stub;
  // A second descriptor of the connection, only to see whether the agent's
  // side has ended it: the channel tells nothing of its connection.
  VantrelOS::UniqueDescriptor watch;

  // Runs one unary call of the stub unless the client is closed.
  template <class Request, class Response>
  void call(grpc::Status (agent::SandboxContext::Stub::*method)(grpc::ClientContext*, const Request&,
                                                                Response*),
            const Request& request, std::stop_token stop = {}) {
    agent::SandboxContext::Stub* current = nullptr;
    {
      std::lock_guard lock(mutex);
      if (closed) throw GRPCCallError(int(grpc::StatusCode::UNAVAILABLE), "the agent connection is closed");
      ++callsInFlight;
      current = stub.get();
    }
    grpc::ClientContext context;
    std::stop_callback cancel(stop, [&context] { context.TryCancel(); });
    Response response;
    const auto status = (current->*method)(&context, request, &response);
    {
      std::lock_guard lock(mutex);
      --callsInFlight;
    }
    idle.notify_all();
    if (!status.ok()) throw GRPCCallError(int(status.error_code()), status.error_message());
  }
};

Revovid::Revovid(const VantrelOS::FileHandle& connection) : state_(std::make_shared<State>()) {
  // gRPC tears its library down when its last object goes and builds it
  // again for the next, which costs far more than a connection: it stays up
  // for the process once an agent has been reached.
  static const bool libraryKept = (grpc_init(), true);
  (void)libraryKept;
  const int fd = connection.fileDescriptor();
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
    throw std::system_error(errno, std::generic_category(), "the agent connection");
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (type != SOCK_STREAM || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    throw std::system_error(ENOTCONN, std::generic_category(), "the agent connection");
  state_->watch.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!state_->watch.valid()) throw std::system_error(errno, std::generic_category(), "the agent connection");
  // gRPC drives the descriptor from its own event loop, which needs it non-blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "the agent connection");
  grpc::ChannelArguments arguments;
  // A connection without calls is never closed for being idle.
  arguments.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  state_->channel = grpc::CreateCustomInsecureChannelFromFd("revovid", fd, arguments);
  state_->stub = agent::SandboxContext::NewStub(state_->channel);
}

namespace {

// Why the agent's side has ended the connection; empty while it has not.
std::string connectionEnd(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) return std::strerror(error);
  pollfd entry{fd, POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)))
    return "the agent closed the connection";
  return {};
}

}  // namespace

void Revovid::close() {
  std::unique_lock lock(state_->mutex);
  if (!state_->closed) {
    state_->closed = true;
    state_->idle.wait(lock, [&] { return state_->callsInFlight == 0; });
    const auto ended = connectionEnd(state_->watch.get());
    state_->watch.reset();
    state_->stub.reset();
    state_->channel.reset();
    if (!ended.empty())
      state_->closeResult = std::make_exception_ptr(
          GRPCCallError(int(grpc::StatusCode::UNAVAILABLE), "the connection to the agent ended: " + ended));
  }
  if (state_->closeResult) std::rethrow_exception(state_->closeResult);
}

void Revovid::setTime(std::int64_t sec, std::int32_t usec, std::stop_token stop) {
  agent::SetTimeRequest request;
  request.set_sec(sec);
  request.set_usec(usec);
  state_->call(&agent::SandboxContext::Stub::SetTime, request, stop);
}

void Revovid::mount(const VantrelOCI::Mount& mount) {
  agent::MountRequest request;
  request.set_type(mount.type);
  request.set_source(mount.source);
  request.set_destination(mount.destination);
  for (const auto& option : mount.options) request.add_options(option);
  state_->call(&agent::SandboxContext::Stub::Mount, request);
}

void Revovid::setupEmulator(const std::string& binaryPath, const VantrelOS::Binfmt::Entry& configuration) {
  agent::SetupEmulatorRequest request;
  request.set_binary_path(binaryPath);
  request.set_name(configuration.name);
  request.set_type(configuration.type);
  request.set_offset(configuration.offset);
  request.set_magic(configuration.magic);
  request.set_mask(configuration.mask);
  request.set_flags(configuration.flags);
  state_->call(&agent::SandboxContext::Stub::SetupEmulator, request);
}

void Revovid::enableRosetta() {
  VantrelOCI::Mount share;
  share.type = "virtiofs";
  share.source = "rosetta";
  share.destination = "/run/rosetta";
  mount(share);
  setupEmulator("/run/rosetta/rosetta", VantrelOS::Binfmt::Entry::amd64());
}

}  // namespace Vantrel
