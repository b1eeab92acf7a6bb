// Round trips and a large reply over the XPC stand-in, beside a plain Unix
// socket echo of the same sizes (the floor any framing has to stand on). The
// answering side runs in a child process (this program started again with
// --echo or --serve), as a service does.
//   build-*/bench/xpc/xpcBenchmark
// On a shared machine the load drifts between benchmarks; to compare the
// echo with the stand-in, interleave their repetitions and read the medians:
//   xpcBenchmark --benchmark_filter=Small --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ContainerXPC/XPCClient.h"
#include "ContainerXPC/XPCServer.h"
#include "xpc/xpc.h"

using namespace xpc;

extern char** environ;

namespace {

constexpr std::size_t kSmall = 64;
constexpr std::size_t kLarge = 10 * 1024 * 1024;
// Untimed round trips first: a new process's first large buffers cost a page
// fault per page (about 0.1 s for 10 MB on a loaded virtual machine), which
// would otherwise dominate the few iterations a large case runs.
constexpr int kWarmUpRoundTrips = 3;

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) throw std::runtime_error("write");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool readAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The echo: a child answers each small request with `replySize` bytes.
void echoServe(int fd, std::size_t replySize) {
  std::vector<std::uint8_t> request(kSmall), reply(replySize, 7);
  while (readAll(fd, request.data(), request.size())) writeAll(fd, reply.data(), reply.size());
}

// Starts this program again with `arguments`; returns its pid.
pid_t spawnSelf(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0)
    throw std::runtime_error("posix_spawn");
  return pid;
}

void reap(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
}

void echo(benchmark::State& state, std::size_t replySize) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  ::fcntl(pair[1], F_SETFD, 0);  // the child inherits its end
  pid_t child = spawnSelf({"--echo", std::to_string(pair[1]), std::to_string(replySize)});
  ::close(pair[1]);
  std::vector<std::uint8_t> request(kSmall, 1), reply(replySize);
  auto roundTrip = [&] {
    writeAll(pair[0], request.data(), request.size());
    if (!readAll(pair[0], reply.data(), reply.size())) throw std::runtime_error("read");
    benchmark::DoNotOptimize(reply.data());
  };
  for (int i = 0; i < kWarmUpRoundTrips; ++i) roundTrip();
  for (auto _ : state) roundTrip();
  ::close(pair[0]);
  reap(child);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * replySize));
}

// A private runtime directory for the benchmark's services.
struct RuntimeDirectory {
  RuntimeDirectory() {
    char pattern[] = "/tmp/narvo-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path = pattern;
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// The stand-in: a listener whose handler answers with `replySize` bytes of data.
void xpcServe(const std::string& service, std::size_t replySize) {
  auto payload = std::make_shared<std::vector<std::uint8_t>>(replySize, 7);
  auto listener = xpc_connection_create_mach_service(service, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
  auto peers = std::make_shared<std::vector<xpc_connection_t>>();
  xpc_connection_set_event_handler(listener, [payload, peers](xpc_object_t event) {
    if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
    xpc_connection_t peer = event;
    peers->push_back(peer);
    xpc_connection_set_event_handler(peer, [peer, payload](xpc_object_t request) {
      auto reply = xpc_dictionary_create_reply(request);
      if (!reply) return;
      xpc_dictionary_set_data(reply, "data", payload->data(), payload->size());
      xpc_connection_send_message(peer, reply);
    });
    xpc_connection_activate(peer);
  });
  xpc_connection_activate(listener);
  for (;;) ::pause();
}

void waitForSocket(const std::filesystem::path& path) {
  while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void xpcRoundTrip(benchmark::State& state, std::size_t replySize) {
  RuntimeDirectory runtime;
  const std::string service = "dev.orvend.narvo.bench";
  pid_t child = spawnSelf({"--serve", service, std::to_string(replySize)});
  waitForSocket(runtime.path / service);

  auto client = xpc_connection_create_mach_service(service, nullptr, 0);
  xpc_connection_set_event_handler(client, [](xpc_object_t) {});
  xpc_connection_activate(client);
  std::vector<std::uint8_t> requestBytes(kSmall, 1);
  auto roundTrip = [&] {
    auto request = xpc_dictionary_create_empty();
    xpc_dictionary_set_data(request, "data", requestBytes.data(), requestBytes.size());
    std::promise<xpc_object_t> replied;
    xpc_connection_send_message_with_reply(client, request, nullptr,
                                           [&replied](xpc_object_t reply) { replied.set_value(reply); });
    auto reply = replied.get_future().get();
    std::size_t length = 0;
    benchmark::DoNotOptimize(xpc_dictionary_get_data(reply, "data", &length));
    if (length != replySize) throw std::runtime_error("wrong reply");
  };
  for (int i = 0; i < kWarmUpRoundTrips; ++i) roundTrip();
  for (auto _ : state) roundTrip();
  xpc_connection_cancel(client);
  reap(child);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * replySize));
}

// The whole client library path: XPCClient against XPCServer.
// The reply shares the handler's bytes, as the echo sends the same buffer
// each time: what is measured is the message path, not a copy the handler makes.
void containerXPCServe(const std::string& service, std::size_t replySize) {
  const xpc::dispatch_data_t payload = std::make_shared<const std::vector<std::uint8_t>>(replySize, 7);
  ContainerXPC::XPCServer server(
      service, {{"bench", ContainerXPC::XPCServer::route([payload](const ContainerXPC::XPCMessage& request) {
                   auto reply = request.reply();
                   reply.set("data", payload);
                   return reply;
                 })}},
      spdlog::default_logger());
  server.listen();
}

void containerXPCRoundTrip(benchmark::State& state, std::size_t replySize) {
  RuntimeDirectory runtime;
  const std::string service = "dev.orvend.narvo.bench-server";
  pid_t child = spawnSelf({"--serve-container", service, std::to_string(replySize)});
  waitForSocket(runtime.path / service);
  {
    auto client = std::make_shared<ContainerXPC::XPCClient>(service);
    std::vector<std::uint8_t> requestBytes(kSmall, 1);
    auto roundTrip = [&] {
      ContainerXPC::XPCMessage request("bench");
      request.set("data", requestBytes);
      auto reply = client->send(request);
      auto data = reply.dataNoCopy("data");
      if (!data || data->size() != replySize) throw std::runtime_error("wrong reply");
    };
    for (int i = 0; i < kWarmUpRoundTrips; ++i) roundTrip();
    for (auto _ : state) roundTrip();
  }
  reap(child);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * replySize));
}

void BM_EchoSmall(benchmark::State& state) {
  echo(state, kSmall);
}
void BM_XPCSmall(benchmark::State& state) {
  xpcRoundTrip(state, kSmall);
}
void BM_ContainerXPCSmall(benchmark::State& state) {
  containerXPCRoundTrip(state, kSmall);
}
void BM_Echo10MB(benchmark::State& state) {
  echo(state, kLarge);
}
void BM_XPC10MB(benchmark::State& state) {
  xpcRoundTrip(state, kLarge);
}
void BM_ContainerXPC10MB(benchmark::State& state) {
  containerXPCRoundTrip(state, kLarge);
}

}  // namespace

BENCHMARK(BM_EchoSmall)->UseRealTime();
BENCHMARK(BM_XPCSmall)->UseRealTime();
BENCHMARK(BM_ContainerXPCSmall)->UseRealTime();
BENCHMARK(BM_Echo10MB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XPC10MB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerXPC10MB)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--echo") {
    echoServe(std::stoi(argv[2]), std::stoul(argv[3]));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--serve") xpcServe(argv[2], std::stoul(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--serve-container") {
    containerXPCServe(argv[2], std::stoul(argv[3]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
