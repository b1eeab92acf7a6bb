/*
 * Drives a service through a real gRPC server, as a client that sends and reads raw bytes, and
 * checks how the layers between the wire and the service's methods treat each call. A call goes
 * from callRaw over a socket pair to the server, which hands it to the router, which picks the
 * method to run. The RecordingService notes the names of the methods that ran, so a test can tell
 * a request refused on the way from one whose operation failed. The fixture registers the service
 * before it builds the server and makes fresh ones for each test.
 */
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Vantrel/SandboxContext/Router.h"
#include "Vantrel/SandboxContext/ServiceProtocols.h"

namespace {

using namespace Vantrel::SandboxContext;

const std::string servicePath = "/com.veduv.vantrel.sandbox.v3.SandboxContext/";

// Answers every method at the simple layer and records which ran; Umount
// answers a layer earlier, with a refusal.
class RecordingService final : public SimpleServiceProtocol {
 public:
  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

  proto::MountResponse mount(const proto::MountRequest&, ServerContext&) override {
    record("Mount");
    return {};
  }
  proto::GetenvResponse getenv(const proto::GetenvRequest& request, ServerContext&) override {
    record("Getenv");
    proto::GetenvResponse response;
    // The key becomes part of the value, so a reply of "value of PATH" shows that the request's
    // own field got through decoding.
    response.set_value("value of " + request.key());
    return response;
  }
  proto::MkdirResponse mkdir(const proto::MkdirRequest&, ServerContext&) override {
    record("Mkdir");
    throw RPCError(StatusCode::permissionDenied, "read-only file system");
  }
  // Writes `mode` responses numbered by their total_size, then fails if asked to.
  void copy(const proto::CopyRequest& request, ResponseWriter<proto::CopyResponse>& writer,
            ServerContext&) override {
    record("Copy");
    // A mode of 2 writes total_size 0 and then 1; a mode of 0 writes nothing, which is still a
    // complete stream.
    for (std::uint32_t i = 0; i < request.mode(); ++i) {
      proto::CopyResponse response;
      response.set_total_size(i);
      writer.write(response);
    }
    // Comes after the loop, so the responses already written have to reach the client ahead of the
    // error status.
    if (request.path() == "fail") throw RPCError(StatusCode::dataLoss, "the archive broke off");
  }
  // Overrides the layer that takes the whole ServerRequest, where the simple layer takes the bare
  // message. The error is returned as the response here and thrown in mkdir, so the two cover both
  // ways of failing.
  ServerResponse<proto::UmountResponse> umount(const ServerRequest<proto::UmountRequest>&,
                                               ServerContext&) override {
    record("Umount");
    return RPCError(StatusCode::notFound, "no such mount");
  }
  proto::UmountResponse umount(const proto::UmountRequest&, ServerContext&) override {
    // Recorded under a name of its own, so that a call which got past the refusal above would show
    // in calls().
    record("simple Umount");
    return {};
  }
  proto::SetenvResponse setenv(const proto::SetenvRequest&, ServerContext&) override {
    record("Setenv");
    return {};
  }
  proto::SysctlResponse sysctl(const proto::SysctlRequest&, ServerContext&) override {
    record("Sysctl");
    return {};
  }
  proto::SetTimeResponse setTime(const proto::SetTimeRequest&, ServerContext&) override {
    record("SetTime");
    return {};
  }
  proto::SetupEmulatorResponse setupEmulator(const proto::SetupEmulatorRequest&, ServerContext&) override {
    record("SetupEmulator");
    return {};
  }
  proto::WriteFileResponse writeFile(const proto::WriteFileRequest&, ServerContext&) override {
    record("WriteFile");
    return {};
  }
  proto::StatResponse stat(const proto::StatRequest&, ServerContext&) override {
    record("Stat");
    return {};
  }
  proto::FilesystemOperationResponse filesystemOperation(const proto::FilesystemOperationRequest&,
                                                         ServerContext&) override {
    record("FilesystemOperation");
    return {};
  }
  proto::CreateProcessResponse createProcess(const proto::CreateProcessRequest&, ServerContext&) override {
    record("CreateProcess");
    return {};
  }
  proto::DeleteProcessResponse deleteProcess(const proto::DeleteProcessRequest&, ServerContext&) override {
    record("DeleteProcess");
    return {};
  }
  proto::StartProcessResponse startProcess(const proto::StartProcessRequest&, ServerContext&) override {
    record("StartProcess");
    return {};
  }
  proto::KillProcessResponse killProcess(const proto::KillProcessRequest&, ServerContext&) override {
    record("KillProcess");
    return {};
  }
  // Waits until a Sync call has run, as a wait for a process's exit outlasts other calls.
  proto::WaitProcessResponse waitProcess(const proto::WaitProcessRequest&, ServerContext&) override {
    // Recorded before the lock below is taken, because record() locks the same mutex and one
    // thread can't lock a std::mutex twice.
    record("WaitProcess");
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep, so a Sync that ran earlier lets this return
    // at once. Sleeping releases the mutex, which lets sync() set the flag. After 30 seconds
    // without a Sync the call fails instead of blocking for good.
    if (!syncArrived_.wait_for(lock, std::chrono::seconds(30), [this] { return synced_; }))
      throw RPCError(StatusCode::deadlineExceeded, "no Sync arrived");
    return {};
  }
  proto::ResizeProcessResponse resizeProcess(const proto::ResizeProcessRequest&, ServerContext&) override {
    record("ResizeProcess");
    return {};
  }
  proto::CloseProcessStdinResponse closeProcessStdin(const proto::CloseProcessStdinRequest&,
                                                     ServerContext&) override {
    record("CloseProcessStdin");
    return {};
  }
  proto::ContainerStatisticsResponse containerStatistics(const proto::ContainerStatisticsRequest&,
                                                         ServerContext&) override {
    record("ContainerStatistics");
    return {};
  }
  proto::ProxyVsockResponse proxyVsock(const proto::ProxyVsockRequest&, ServerContext&) override {
    record("ProxyVsock");
    return {};
  }
  proto::StopVsockProxyResponse stopVsockProxy(const proto::StopVsockProxyRequest&, ServerContext&) override {
    record("StopVsockProxy");
    return {};
  }
  proto::IpLinkSetResponse ipLinkSet(const proto::IpLinkSetRequest&, ServerContext&) override {
    record("IpLinkSet");
    return {};
  }
  proto::IpAddrAddResponse ipAddrAdd(const proto::IpAddrAddRequest&, ServerContext&) override {
    record("IpAddrAdd");
    return {};
  }
  proto::IpRouteAddLinkResponse ipRouteAddLink(const proto::IpRouteAddLinkRequest&, ServerContext&) override {
    record("IpRouteAddLink");
    return {};
  }
  proto::IpRouteAddDefaultResponse ipRouteAddDefault(const proto::IpRouteAddDefaultRequest&,
                                                     ServerContext&) override {
    record("IpRouteAddDefault");
    return {};
  }
  proto::ConfigureDnsResponse configureDns(const proto::ConfigureDnsRequest&, ServerContext&) override {
    record("ConfigureDns");
    return {};
  }
  proto::ConfigureHostsResponse configureHosts(const proto::ConfigureHostsRequest&, ServerContext&) override {
    record("ConfigureHosts");
    return {};
  }
  proto::SyncResponse sync(const proto::SyncRequest&, ServerContext&) override {
    record("Sync");
    // The flag changes under the mutex, so a waiter can't find it false and then miss the
    // notification before it falls asleep.
    const std::lock_guard lock(mutex_);
    synced_ = true;
    syncArrived_.notify_all();
    return {};
  }
  proto::KillResponse kill(const proto::KillRequest&, ServerContext&) override {
    record("Kill");
    return {};
  }

 private:
  void record(const std::string& method) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(method);
  }

  // Guards calls_ and synced_, since the server may run methods on several threads at once;
  // mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::condition_variable syncArrived_;
  bool synced_ = false;
};

// What the client saw of one call.
struct RawReply {
  grpc::Status status;
  std::vector<std::string> messages;
  // Multimaps, because gRPC lets a metadata key occur more than once.
  std::multimap<std::string, std::string> initialMetadata;
  std::multimap<std::string, std::string> trailingMetadata;
};

// The string_refs point into memory that the ClientContext owns, so the entries are copied into
// strings that outlive callRaw's context.
std::multimap<std::string, std::string> copied(
    const std::multimap<grpc::string_ref, grpc::string_ref>& entries) {
  std::multimap<std::string, std::string> copy;
  for (const auto& [key, value] : entries)
    copy.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  return copy;
}

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// A client that speaks bytes: it sends exactly the request messages given,
// ends its stream and reads every response until the call's status.
RawReply callRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                 const std::vector<std::string>& requests, const Metadata& metadata = {}) {
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  // Bounds the whole call: if the server never answers, the pending operation still completes and
  // the queue's Next returns.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  // Blocks until the one outstanding operation is done and returns its ok flag. Next returns false
  // only for a queue that is shut down and drained, which can't be the case until the end of
  // callRaw.
  const auto await = [&queue] {
    void* tag = nullptr;
    bool ok = false;
    EXPECT_TRUE(queue.Next(&tag, &ok));
    return ok;
  };
  // One tag serves for every operation, since each is awaited before the next starts and the tag
  // that comes back is not looked at.
  void* const tag = &queue;
  RawReply reply;
  const auto call = stub.PrepareCall(&context, path, &queue);
  call->StartCall(tag);
  await();
  for (const auto& request : requests) {
    grpc::Slice slice(request);
    const grpc::ByteBuffer buffer(&slice, 1);
    // The write's ok flag is ignored: the server may end the call before it has taken every
    // message, and the reason then comes from Finish.
    call->Write(buffer, tag);
    await();
  }
  // Half-closes the stream. When no requests are given this is all the client sends after starting
  // the call, which makes the empty stream that the tests need.
  call->WritesDone(tag);
  await();
  for (;;) {
    grpc::ByteBuffer buffer;
    call->Read(&buffer, tag);
    // A read that isn't ok means that no more responses will come, whether the call succeeded or
    // failed; the status from Finish tells which.
    if (!await()) break;
    reply.messages.push_back(flatten(buffer));
  }
  call->Finish(&reply.status, tag);
  await();
  // Read after Finish, as the trailing metadata isn't available until the call has ended.
  reply.initialMetadata = copied(context.GetServerInitialMetadata());
  reply.trailingMetadata = copied(context.GetServerTrailingMetadata());
  queue.Shutdown();
  void* ignored = nullptr;
  bool ok = false;
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  while (queue.Next(&ignored, &ok)) {
  }
  return reply;
}

template <class Message>
std::string encoded(const Message& message) {
  return message.SerializeAsString();
}

template <class Message>
Message decoded(const std::string& bytes) {
  Message message;
  EXPECT_TRUE(message.ParseFromString(bytes));
  return message;
}

// The service's router behind a real server, reached over a socket pair.
class ServedService : public ::testing::Test {
 protected:
  void SetUp() override {
    service->registerMethods(router);
    grpc::ServerBuilder builder;
    // The server keeps a pointer to the router. No listening port is added, so the socket pair
    // below is the only way in.
    builder.RegisterCallbackGenericService(&router);
    server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    int fds[2];
    // gRPC needs descriptors that don't block. The server gets fds[0] and the client fds[1], and
    // each side then owns its descriptor.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    grpc::AddInsecureChannelFromFd(server.get(), fds[0]);
    channel = grpc::CreateInsecureChannelFromFd("agent", fds[1]);
  }

  void TearDown() override {
    // TearDown runs even after a failed SetUp, hence the check for null. Calls still open after
    // five seconds are cancelled.
    if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
  // Declared before the server that points to it: members are destroyed in reverse order, so the
  // server goes first.
  Router router;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

TEST_F(ServedService, RegistrationPutsEachMethodOnTheRouterOnce) {
  EXPECT_EQ(router.handlerCount(), 30u);
  // Both lists are sorted by path because the router's order isn't under test. Comparing them
  // whole catches a missing, extra or changed descriptor.
  auto registered = router.methods();
  auto expected = Method::descriptors;
  const auto byPath = [](const MethodDescriptor& a, const MethodDescriptor& b) {
    return a.path() < b.path();
  };
  std::sort(registered.begin(), registered.end(), byPath);
  std::sort(expected.begin(), expected.end(), byPath);
  EXPECT_EQ(registered, expected);
  EXPECT_TRUE(router.handles(servicePath + "Mount"));

  // A second registration replaces, it does not add.
  service->registerMethods(router);
  EXPECT_EQ(router.handlerCount(), 30u);

  const auto reply = callRaw(channel, servicePath + "Mount", {encoded(proto::MountRequest())});
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages.size(), 1u);
  EXPECT_EQ(service->calls(), std::vector<std::string>{"Mount"});
}

TEST_F(ServedService, RequestStreamOfOtherThanOneMessageIsRefusedBeforeTheOperation) {
  struct Case {
    std::string method;
    std::size_t messages;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Mount", 0, "Empty stream."},
      {"Mount", 2, "Too many messages."},
      {"Copy", 0, "Empty stream."},
      {"Copy", 2, "Too many messages."},
  };
  proto::CopyRequest copy;
  copy.set_mode(1);  // one response, were the operation to run
  for (const auto& test : cases) {
    SCOPED_TRACE(test.method + " with " + std::to_string(test.messages) + " messages");
    const auto request = test.method == "Copy" ? encoded(copy) : encoded(proto::MountRequest());
    // A count of 0 gives an empty vector, so callRaw sends no message at all; a count of 2 sends
    // the same valid message twice, so only the count can be the reason for the refusal.
    const auto reply =
        callRaw(channel, servicePath + test.method, std::vector<std::string>(test.messages, request));
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(reply.status.error_message(), test.error);
    EXPECT_TRUE(reply.messages.empty());
  }
  // Checked after the loop, so it covers all four cases: a second message has to be noticed before
  // the operation starts, not while it runs.
  EXPECT_TRUE(service->calls().empty());
}

TEST_F(ServedService, UndecodableRequestIsAnInvalidArgument) {
  // Each byte has its high bit set, so the varint of the first field tag never ends and parsing
  // must fail.
  const auto reply = callRaw(channel, servicePath + "Mount", {std::string("\xff\xff\xff", 3)});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reply.status.error_message(),
            "Can't deserialize to message of type com.veduv.vantrel.sandbox.v3.MountRequest.");
  EXPECT_TRUE(service->calls().empty());
}

TEST_F(ServedService, SimpleReplyCarriesNoMetadataWhateverTheRequestCarried) {
  proto::GetenvRequest request;
  request.set_key("PATH");
  const auto reply = callRaw(channel, servicePath + "Getenv", {encoded(request)}, {{"x-trace", "1"}});
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_EQ(reply.messages.size(), 1u);
  EXPECT_EQ(decoded<proto::GetenvResponse>(reply.messages[0]).value(), "value of PATH");
  EXPECT_TRUE(reply.initialMetadata.empty());
  EXPECT_TRUE(reply.trailingMetadata.empty());
}

TEST_F(ServedService, CopyStreamsExactlyWhatTheOperationWrites) {
  struct Case {
    std::uint32_t responses;
    std::string path;
    grpc::StatusCode status;
  };
  // In the last case the two responses still arrive and only then does the call end, with
  // DATA_LOSS; an error doesn't take back what was written.
  const std::vector<Case> cases = {
      {3, "", grpc::StatusCode::OK},
      {0, "", grpc::StatusCode::OK},
      {2, "fail", grpc::StatusCode::DATA_LOSS},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::to_string(test.responses) + " responses, path " + test.path);
    proto::CopyRequest request;
    request.set_mode(test.responses);
    request.set_path(test.path);
    const auto reply = callRaw(channel, servicePath + "Copy", {encoded(request)});
    EXPECT_EQ(reply.status.error_code(), test.status) << reply.status.error_message();
    ASSERT_EQ(reply.messages.size(), test.responses);
    for (std::uint32_t i = 0; i < test.responses; ++i)
      EXPECT_EQ(decoded<proto::CopyResponse>(reply.messages[i]).total_size(), i);
    EXPECT_TRUE(reply.trailingMetadata.empty());
  }
}

TEST_F(ServedService, FailedOperationEndsTheCallWithItsErrorAndNoMessage) {
  struct Case {
    std::string method;
    std::string request;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      // A refused single response.
      {"Umount", encoded(proto::UmountRequest()), grpc::StatusCode::NOT_FOUND, "no such mount"},
      // An error thrown by a simple operation.
      {"Mkdir", encoded(proto::MkdirRequest()), grpc::StatusCode::PERMISSION_DENIED, "read-only file system"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.method);
    const auto reply = callRaw(channel, servicePath + test.method, {test.request});
    EXPECT_EQ(reply.status.error_code(), test.code);
    EXPECT_EQ(reply.status.error_message(), test.message);
    EXPECT_TRUE(reply.messages.empty());
  }
  // The entry is "Umount" and not "simple Umount", so the refusal ended the call before the simple
  // layer was reached.
  EXPECT_EQ(service->calls(), (std::vector<std::string>{"Umount", "Mkdir"}));
}

TEST_F(ServedService, BlockedOperationDoesNotHoldUpOtherCalls) {
  // std::launch::async starts the wait on a thread of its own; a deferred task would run only at
  // get(), after Sync had ended, and the two calls would never overlap.
  auto waiting = std::async(std::launch::async, [this] {
    return callRaw(channel, servicePath + "WaitProcess", {encoded(proto::WaitProcessRequest())});
  });
  // The test passes whichever call arrives first. If calls ran one at a time and WaitProcess came
  // first, Sync would be held back until the wait gave up, and the wait would end in an error.
  const auto synced = callRaw(channel, servicePath + "Sync", {encoded(proto::SyncRequest())});
  EXPECT_TRUE(synced.status.ok()) << synced.status.error_message();
  const auto waited = waiting.get();
  EXPECT_TRUE(waited.status.ok()) << waited.status.error_message();
}

TEST_F(ServedService, PathOfNoMethodIsUnimplemented) {
  const auto reply = callRaw(channel, servicePath + "Reboot", {encoded(proto::SyncRequest())});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(service->calls().empty());
}

}  // namespace
