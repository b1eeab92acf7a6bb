/*
 * Runs an in-process gRPC server that has no listening port and is reached only through the socket
 * pairs connect() makes. The test thread writes scripts and holds into a shared State, while
 * gRPC's handler threads record calls there and read their answers from it, under one mutex. A
 * request passes from its service method to receive(), which records it, waits out a hold and
 * finds the script; handle() then fills a unary response, and Copy streams several. Scripts are
 * looked up by plain method name and stay until replaced, so a test sets them before it makes the
 * call.
 */
#include "ScriptedAgent.h"

#include <fcntl.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "Vantrel/SandboxContext/SandboxContext.grpc.pb.h"

namespace testsupport {

namespace proto = com::veduv::vantrel::sandbox::v3;

// Guarded by the mutex: calls, scripts and held. The service keeps a reference to this object, so
// it must stay at one address while the server runs.
struct ScriptedAgent::State {
  struct Script {
    std::vector<std::shared_ptr<const google::protobuf::Message>> responses;
    grpc::Status status;
  };

  mutable std::mutex mutex;
  // Signalled both when a call is recorded, for waitForCalls(), and when holds are lifted, for
  // receive(); as the waiters differ, it takes notify_all.
  mutable std::condition_variable changed;
  std::vector<Call> calls;
  // Entries are replaced but not erased, which keeps the pointers receive() hands out valid after
  // the lock is gone.
  std::map<std::string, Script> scripts;
  std::set<std::string> held;
  std::unique_ptr<grpc::Server> server;

  // Records the call, waits while its method is held (or until the client
  // gives up) and picks its script.
  const Script* receive(grpc::ServerContext* context, const std::string& method,
                        const google::protobuf::Message& request) {
    // The request belongs to gRPC and ends with the call, so a deep copy is recorded. New() makes
    // an empty message of the same concrete type, which is what lets Call::as() cast it back
    // later.
    Call call{method, std::shared_ptr<google::protobuf::Message>(request.New()), {}};
    const_cast<google::protobuf::Message&>(*call.request).CopyFrom(request);
    for (const auto& [key, value] : context->client_metadata()) {
      const std::string k(key.data(), key.size());
      // Drops what the gRPC library adds itself: "grpc-timeout" begins with "grpc-" at position 0
      // and is skipped, while a key such as "x-grpc-id" is kept.
      if (k == "user-agent" || k.rfind("grpc-", 0) == 0) continue;
      call.metadata.emplace(k, std::string(value.data(), value.size()));
    }
    std::unique_lock lock(mutex);
    // Recorded before the hold, so a test can use waitForCalls() to learn that a held call has
    // arrived.
    calls.push_back(std::move(call));
    changed.notify_all();
    // A cancelled client does not signal the condition variable, hence the wait in steps of 20 ms.
    // The lock is free during each step, so other calls, answer() and release() can go on.
    while (held.count(method) && !context->IsCancelled())
      changed.wait_for(lock, std::chrono::milliseconds(20));
    // Looked up after the hold: an answer set while the call was waiting is the one it gets. Null
    // means that the method has no script.
    const auto script = scripts.find(method);
    return script == scripts.end() ? nullptr : &script->second;
  }

  // The common path of the unary methods. Only the first scripted message is used, and it must be
  // of the method's response type; with no messages the response stays empty and the status alone
  // decides.
  grpc::Status handle(grpc::ServerContext* context, const std::string& method,
                      const google::protobuf::Message& request, google::protobuf::Message* response) {
    const Script* script = receive(context, method, request);
    if (context->IsCancelled()) return grpc::Status::CANCELLED;
    if (!script) return grpc::Status::OK;
    // receive() has let go of the lock, and answer() may be assigning to this very script, so its
    // contents are read under the lock again.
    std::lock_guard lock(mutex);
    if (!script->responses.empty()) response->CopyFrom(*script->responses.front());
    return script->status;
  }

  // Each unary override only passes its own name and messages on. That name is the key for
  // answer(), hold() and calls(), so it must match what tests write, letter for letter.
  class Service final : public proto::SandboxContext::Service {
   public:
    explicit Service(State& state) : state_(state) {}

    grpc::Status Mount(grpc::ServerContext* context, const proto::MountRequest* request,
                       proto::MountResponse* response) override {
      return state_.handle(context, "Mount", *request, response);
    }
    grpc::Status Umount(grpc::ServerContext* context, const proto::UmountRequest* request,
                        proto::UmountResponse* response) override {
      return state_.handle(context, "Umount", *request, response);
    }
    grpc::Status Setenv(grpc::ServerContext* context, const proto::SetenvRequest* request,
                        proto::SetenvResponse* response) override {
      return state_.handle(context, "Setenv", *request, response);
    }
    grpc::Status Getenv(grpc::ServerContext* context, const proto::GetenvRequest* request,
                        proto::GetenvResponse* response) override {
      return state_.handle(context, "Getenv", *request, response);
    }
    grpc::Status Mkdir(grpc::ServerContext* context, const proto::MkdirRequest* request,
                       proto::MkdirResponse* response) override {
      return state_.handle(context, "Mkdir", *request, response);
    }
    grpc::Status Sysctl(grpc::ServerContext* context, const proto::SysctlRequest* request,
                        proto::SysctlResponse* response) override {
      return state_.handle(context, "Sysctl", *request, response);
    }
    grpc::Status SetTime(grpc::ServerContext* context, const proto::SetTimeRequest* request,
                         proto::SetTimeResponse* response) override {
      return state_.handle(context, "SetTime", *request, response);
    }
    grpc::Status SetupEmulator(grpc::ServerContext* context, const proto::SetupEmulatorRequest* request,
                               proto::SetupEmulatorResponse* response) override {
      return state_.handle(context, "SetupEmulator", *request, response);
    }
    grpc::Status WriteFile(grpc::ServerContext* context, const proto::WriteFileRequest* request,
                           proto::WriteFileResponse* response) override {
      return state_.handle(context, "WriteFile", *request, response);
    }
    grpc::Status Stat(grpc::ServerContext* context, const proto::StatRequest* request,
                      proto::StatResponse* response) override {
      return state_.handle(context, "Stat", *request, response);
    }
    grpc::Status FilesystemOperation(grpc::ServerContext* context,
                                     const proto::FilesystemOperationRequest* request,
                                     proto::FilesystemOperationResponse* response) override {
      return state_.handle(context, "FilesystemOperation", *request, response);
    }
    grpc::Status CreateProcess(grpc::ServerContext* context, const proto::CreateProcessRequest* request,
                               proto::CreateProcessResponse* response) override {
      return state_.handle(context, "CreateProcess", *request, response);
    }
    grpc::Status DeleteProcess(grpc::ServerContext* context, const proto::DeleteProcessRequest* request,
                               proto::DeleteProcessResponse* response) override {
      return state_.handle(context, "DeleteProcess", *request, response);
    }
    grpc::Status StartProcess(grpc::ServerContext* context, const proto::StartProcessRequest* request,
                              proto::StartProcessResponse* response) override {
      return state_.handle(context, "StartProcess", *request, response);
    }
    grpc::Status KillProcess(grpc::ServerContext* context, const proto::KillProcessRequest* request,
                             proto::KillProcessResponse* response) override {
      return state_.handle(context, "KillProcess", *request, response);
    }
    // Without a script this returns at once with an empty response; a test that needs the wait to
    // last holds "WaitProcess" first.
    grpc::Status WaitProcess(grpc::ServerContext* context, const proto::WaitProcessRequest* request,
                             proto::WaitProcessResponse* response) override {
      return state_.handle(context, "WaitProcess", *request, response);
    }
    grpc::Status ResizeProcess(grpc::ServerContext* context, const proto::ResizeProcessRequest* request,
                               proto::ResizeProcessResponse* response) override {
      return state_.handle(context, "ResizeProcess", *request, response);
    }
    grpc::Status CloseProcessStdin(grpc::ServerContext* context,
                                   const proto::CloseProcessStdinRequest* request,
                                   proto::CloseProcessStdinResponse* response) override {
      return state_.handle(context, "CloseProcessStdin", *request, response);
    }
    grpc::Status ContainerStatistics(grpc::ServerContext* context,
                                     const proto::ContainerStatisticsRequest* request,
                                     proto::ContainerStatisticsResponse* response) override {
      return state_.handle(context, "ContainerStatistics", *request, response);
    }
    grpc::Status ProxyVsock(grpc::ServerContext* context, const proto::ProxyVsockRequest* request,
                            proto::ProxyVsockResponse* response) override {
      return state_.handle(context, "ProxyVsock", *request, response);
    }
    grpc::Status StopVsockProxy(grpc::ServerContext* context, const proto::StopVsockProxyRequest* request,
                                proto::StopVsockProxyResponse* response) override {
      return state_.handle(context, "StopVsockProxy", *request, response);
    }
    grpc::Status IpLinkSet(grpc::ServerContext* context, const proto::IpLinkSetRequest* request,
                           proto::IpLinkSetResponse* response) override {
      return state_.handle(context, "IpLinkSet", *request, response);
    }
    grpc::Status IpAddrAdd(grpc::ServerContext* context, const proto::IpAddrAddRequest* request,
                           proto::IpAddrAddResponse* response) override {
      return state_.handle(context, "IpAddrAdd", *request, response);
    }
    grpc::Status IpRouteAddLink(grpc::ServerContext* context, const proto::IpRouteAddLinkRequest* request,
                                proto::IpRouteAddLinkResponse* response) override {
      return state_.handle(context, "IpRouteAddLink", *request, response);
    }
    grpc::Status IpRouteAddDefault(grpc::ServerContext* context,
                                   const proto::IpRouteAddDefaultRequest* request,
                                   proto::IpRouteAddDefaultResponse* response) override {
      return state_.handle(context, "IpRouteAddDefault", *request, response);
    }
    grpc::Status ConfigureDns(grpc::ServerContext* context, const proto::ConfigureDnsRequest* request,
                              proto::ConfigureDnsResponse* response) override {
      return state_.handle(context, "ConfigureDns", *request, response);
    }
    grpc::Status ConfigureHosts(grpc::ServerContext* context, const proto::ConfigureHostsRequest* request,
                                proto::ConfigureHostsResponse* response) override {
      return state_.handle(context, "ConfigureHosts", *request, response);
    }
    grpc::Status Sync(grpc::ServerContext* context, const proto::SyncRequest* request,
                      proto::SyncResponse* response) override {
      return state_.handle(context, "Sync", *request, response);
    }
    grpc::Status Kill(grpc::ServerContext* context, const proto::KillRequest* request,
                      proto::KillResponse* response) override {
      return state_.handle(context, "Kill", *request, response);
    }

    // The one streaming method: it cannot use handle(), which fills a single response, and sends
    // the scripted messages in order instead.
    grpc::Status Copy(grpc::ServerContext* context, const proto::CopyRequest* request,
                      grpc::ServerWriter<proto::CopyResponse>* writer) override {
      const Script* script = state_.receive(context, "Copy", *request);
      if (!script) return grpc::Status::OK;
      // Copied out under the lock, because Write can block on a slow client and would keep other
      // calls from the mutex. The shared pointers keep the messages alive if answer() replaces the
      // script in mid-stream.
      std::vector<std::shared_ptr<const google::protobuf::Message>> responses;
      grpc::Status status;
      {
        std::lock_guard lock(state_.mutex);
        responses = script->responses;
        status = script->status;
      }
      // Write returns false once the stream is broken, and the rest is then dropped. A scripted
      // message of another type makes the cast throw std::bad_cast.
      for (const auto& response : responses)
        if (!writer->Write(dynamic_cast<const proto::CopyResponse&>(*response)))
          return grpc::Status::CANCELLED;
      // Sent after the messages, so a script of two responses and an error gives the client both
      // before the failure.
      return status;
    }

   private:
    State& state_;
  };

  Service service{*this};
};

ScriptedAgent::ScriptedAgent() : state_(std::make_shared<State>()) {
  grpc::ServerBuilder builder;
  builder.RegisterService(&state_->service);
  state_->server = builder.BuildAndStart();
  if (!state_->server) throw std::runtime_error("the scripted agent did not start");
}

// Holds are lifted first, or a held handler would keep Shutdown waiting until its deadline of five
// seconds, when the remaining calls are cancelled.
ScriptedAgent::~ScriptedAgent() {
  release();
  state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

VantrelOS::UniqueDescriptor ScriptedAgent::connect() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  // gRPC's server reads its end without waiting.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  // The server takes over its end here; the caller owns the other, which is left in blocking mode.
  grpc::AddInsecureChannelFromFd(state_->server.get(), fds[0]);
  return VantrelOS::UniqueDescriptor(fds[1]);
}

// Replaces the method's earlier script as a whole, messages and status together.
void ScriptedAgent::answer(const std::string& method,
                           std::vector<std::shared_ptr<const google::protobuf::Message>> responses,
                           grpc::Status status) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[method] = State::Script{std::move(responses), std::move(status)};
}

void ScriptedAgent::fail(const std::string& method, grpc::StatusCode code, const std::string& message) {
  answer(method, {}, grpc::Status(code, message));
}

void ScriptedAgent::hold(const std::string& method) {
  std::lock_guard lock(state_->mutex);
  state_->held.insert(method);
}

// Lifts the holds on all methods at once, and later calls are not held either until hold() is used
// again.
void ScriptedAgent::release() {
  std::lock_guard lock(state_->mutex);
  state_->held.clear();
  state_->changed.notify_all();
}

// Returns a copy, so the caller can go through it while new calls arrive; the request messages
// themselves are shared.
std::vector<ScriptedAgent::Call> ScriptedAgent::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// Takes no lock itself: calls() does, and the mutex is not recursive.
std::vector<std::string> ScriptedAgent::methods() const {
  std::vector<std::string> names;
  for (const auto& call : calls()) names.push_back(call.method);
  return names;
}

// Counts calls of any method since the agent was made, answered or not: after one Mount and one
// held Stat, a count of 2 is reached. For a further call, pass the earlier total plus one.
bool ScriptedAgent::waitForCalls(std::size_t count, std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->calls.size() >= count; });
}

}  // namespace testsupport
