/*
 * Holds the service definition to one shape, checked in three ways. At compile time, static
 * assertions compare the signatures of the generated client stub and service base class with the
 * expected ones. At run time, the first two tests compare a written list of methods with the
 * protobuf descriptors, and those with the descriptors in Method. The remaining tests make calls
 * over an in-process channel to a small agent, to show that paths, streaming and unanswered
 * methods work as declared.
 */
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Vantrel/SandboxContext/SandboxContext.grpc.pb.h"
#include "Vantrel/SandboxContext/ServiceDefinition.h"

namespace {

using namespace com::veduv::vantrel::sandbox::v3;

// The generated client and agent sides take and give the method's own
// request and response; Copy alone streams its responses.
#define STATIC_ASSERT_UNARY(Method)                                                                    \
  static_assert(std::is_same_v<decltype(&SandboxContext::Stub::Method),                                \
                               grpc::Status (SandboxContext::Stub::*)(                                 \
                                   grpc::ClientContext*, const Method##Request&, Method##Response*)>); \
  static_assert(std::is_same_v<decltype(&SandboxContext::Service::Method),                             \
                               grpc::Status (SandboxContext::Service::*)(                              \
                                   grpc::ServerContext*, const Method##Request*, Method##Response*)>)

// The macro pastes the name into the types, so Mount must take a MountRequest and give a
// MountResponse on both sides. A method that became streaming or changed its messages would stop
// the build here.
STATIC_ASSERT_UNARY(Mount);
STATIC_ASSERT_UNARY(Umount);
STATIC_ASSERT_UNARY(Setenv);
STATIC_ASSERT_UNARY(Getenv);
STATIC_ASSERT_UNARY(Mkdir);
STATIC_ASSERT_UNARY(Sysctl);
STATIC_ASSERT_UNARY(SetTime);
STATIC_ASSERT_UNARY(SetupEmulator);
STATIC_ASSERT_UNARY(WriteFile);
STATIC_ASSERT_UNARY(Stat);
STATIC_ASSERT_UNARY(FilesystemOperation);
STATIC_ASSERT_UNARY(CreateProcess);
STATIC_ASSERT_UNARY(DeleteProcess);
STATIC_ASSERT_UNARY(StartProcess);
STATIC_ASSERT_UNARY(KillProcess);
STATIC_ASSERT_UNARY(WaitProcess);
STATIC_ASSERT_UNARY(ResizeProcess);
STATIC_ASSERT_UNARY(CloseProcessStdin);
STATIC_ASSERT_UNARY(ContainerStatistics);
STATIC_ASSERT_UNARY(ProxyVsock);
STATIC_ASSERT_UNARY(StopVsockProxy);
STATIC_ASSERT_UNARY(IpLinkSet);
STATIC_ASSERT_UNARY(IpAddrAdd);
STATIC_ASSERT_UNARY(IpRouteAddLink);
STATIC_ASSERT_UNARY(IpRouteAddDefault);
STATIC_ASSERT_UNARY(ConfigureDns);
STATIC_ASSERT_UNARY(ConfigureHosts);
STATIC_ASSERT_UNARY(Sync);
STATIC_ASSERT_UNARY(Kill);
#undef STATIC_ASSERT_UNARY

// Copy can't use the macro: the client gets a reader to pull responses from instead of filling in
// one response.
static_assert(std::is_same_v<decltype(&SandboxContext::Stub::Copy),
                             std::unique_ptr<grpc::ClientReader<CopyResponse>> (SandboxContext::Stub::*)(
                                 grpc::ClientContext*, const CopyRequest&)>);
// On the agent's side the single response pointer gives way to a writer, which can be used any
// number of times before the status is returned.
static_assert(
    std::is_same_v<decltype(&SandboxContext::Service::Copy),
                   grpc::Status (SandboxContext::Service::*)(grpc::ServerContext*, const CopyRequest*,
                                                             grpc::ServerWriter<CopyResponse>*)>);

TEST(ServiceDefinition, DeclaresTheThirtyMethodsInOrder) {
  // In declaration order.
  const std::vector<std::string> methods = {
      "Mount", "Umount", "Setenv", "Getenv", "Mkdir", "Sysctl", "SetTime", "SetupEmulator", "WriteFile",
      "Copy", "Stat", "FilesystemOperation",
      //
      "CreateProcess", "DeleteProcess", "StartProcess", "KillProcess", "WaitProcess", "ResizeProcess",
      "CloseProcessStdin",
      //
      "ContainerStatistics", "ProxyVsock", "StopVsockProxy",
      //
      "IpLinkSet", "IpAddrAdd", "IpRouteAddLink", "IpRouteAddDefault", "ConfigureDns", "ConfigureHosts",
      //
      "Sync", "Kill"};
  // Any message of the schema leads to its file's descriptor, where the service is looked up by
  // its short name; the result is null if there is none.
  const auto* service = MountRequest::descriptor()->file()->FindServiceByName("SandboxContext");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "com.veduv.vantrel.sandbox.v3.SandboxContext");
  // Fatal on a mismatch, because the loop indexes methods by the service's own count.
  ASSERT_EQ(service->method_count(), static_cast<int>(methods.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(method->name(), methods[i]);
    EXPECT_EQ(method->input_type()->full_name(), "com.veduv.vantrel.sandbox.v3." + methods[i] + "Request");
    EXPECT_EQ(method->output_type()->full_name(), "com.veduv.vantrel.sandbox.v3." + methods[i] + "Response");
    EXPECT_FALSE(method->client_streaming());
    // True at index 9 alone, where the list holds "Copy"; the other 29 methods have to be unary.
    EXPECT_EQ(method->server_streaming(), methods[i] == "Copy");
  }
}

TEST(ServiceDefinition, DescriptorsNameEveryMethodInDeclarationOrder) {
  using namespace Vantrel::SandboxContext;
  EXPECT_EQ(descriptor.fullyQualifiedService, "com.veduv.vantrel.sandbox.v3.SandboxContext");
  EXPECT_EQ(com_veduv_vantrel_sandbox_v3_SandboxContext, descriptor);
  const auto* service = MountRequest::descriptor()->file()->FindServiceByName("SandboxContext");
  ASSERT_NE(service, nullptr);
  // Both sides are walked with one index below, so the sizes must match first. A method put in a
  // different place in one of them then fails by name.
  ASSERT_EQ(Method::descriptors.size(), static_cast<std::size_t>(service->method_count()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto& method = Method::descriptors[i];
    SCOPED_TRACE(service->method(i)->name());
    EXPECT_EQ(method.service, descriptor);
    EXPECT_EQ(method.method, service->method(i)->name());
    EXPECT_EQ(method.type, method.method == "Copy" ? MethodType::serverStreaming : MethodType::unary);
    // The expected path is put together from the protobuf names, so Method's paths can't drift
    // from the ones that generated clients call.
    EXPECT_EQ(method.path(), "/" + service->full_name() + "/" + service->method(i)->name());
  }
  EXPECT_EQ(Method::Mount::descriptor, Method::descriptors.front());
  EXPECT_EQ(Method::Kill::descriptor, Method::descriptors.back());
  EXPECT_EQ(Method::Copy::descriptor.path(), "/com.veduv.vantrel.sandbox.v3.SandboxContext/Copy");
}

// An agent that answers Mount and Copy; the generated defaults answer the rest.
class RecordingAgent final : public SandboxContext::Service {
 public:
  grpc::Status Mount(grpc::ServerContext*, const MountRequest* request, MountResponse*) override {
    mounted = request->destination();
    return grpc::Status::OK;
  }

  grpc::Status Copy(grpc::ServerContext*, const CopyRequest* request,
                    grpc::ServerWriter<CopyResponse>* writer) override {
    CopyResponse metadata;
    // The three responses each set a different field. The first echoes the request's mode, so a
    // mode of 42 comes back as a total_size of 42 and shows that the request was read.
    metadata.set_total_size(request->mode());
    writer->Write(metadata);
    CopyResponse failure;
    // An error inside a response is an ordinary message: the stream goes on after it and the call
    // still ends with OK.
    failure.set_error("x");
    writer->Write(failure);
    CopyResponse complete;
    complete.set_status(CopyResponse::COMPLETE);
    writer->Write(complete);
    return grpc::Status::OK;
  }

  // Written on a server thread without a lock; the test reads it only after the call's status has
  // arrived.
  std::string mounted;
};

class InProcessAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&agent);
    server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    // Connects straight to the server object, so no port or socket is needed.
    channel = server->InProcessChannel(grpc::ChannelArguments());
  }

  void TearDown() override {
    if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  // Without a deadline a call that is never answered would block its test forever. The context is
  // passed by reference because it can't be copied, and it serves one call only.
  static void giveDeadline(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

  RecordingAgent agent;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

TEST_F(InProcessAgent, UnaryCallReachesTheAgentByItsPath) {
  // Finds the method by the path string given below, not through the generated stub, so the test
  // shows that the agent really listens under that path.
  grpc::TemplatedGenericStub<MountRequest, MountResponse> stub(channel);
  grpc::ClientContext context;
  giveDeadline(context);
  MountRequest request;
  request.set_destination("/tmp");
  MountResponse response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/com.veduv.vantrel.sandbox.v3.SandboxContext/Mount", grpc::StubOptions(),
                 &request, &response, [&](grpc::Status status) { done.set_value(std::move(status)); });
  // UnaryCall returns at once and the callback runs on another thread. Waiting here gets the
  // status and also keeps the context, request, response and promise alive until the callback has
  // run.
  const auto status = done.get_future().get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(agent.mounted, "/tmp");
}

TEST_F(InProcessAgent, CopyStreamsEveryResponseInOrder) {
  auto stub = SandboxContext::NewStub(channel);
  grpc::ClientContext context;
  giveDeadline(context);
  CopyRequest request;
  request.set_mode(42);
  auto reader = stub->Copy(&context, request);
  std::vector<CopyResponse> responses;
  // Read returns false when the stream ends, and only then is Finish called for the status.
  for (CopyResponse response; reader->Read(&response);) responses.push_back(response);
  const auto status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].total_size(), 42u);
  EXPECT_EQ(responses[1].error(), "x");
  EXPECT_EQ(responses[2].status(), CopyResponse::COMPLETE);
}

TEST_F(InProcessAgent, MethodTheAgentLeavesOutIsUnimplemented) {
  auto stub = SandboxContext::NewStub(channel);
  grpc::ClientContext context;
  giveDeadline(context);
  SyncResponse response;
  // RecordingAgent doesn't override Sync, so the generated base method answers with this status.
  EXPECT_EQ(stub->Sync(&context, SyncRequest(), &response).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
