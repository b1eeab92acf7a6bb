// Throughput of a published TCP port: a client on 127.0.0.1 sends a block of
// bytes through the port to a server behind a veth pair in a network
// namespace of its own (where a container's address would be), which
// answers one byte once it has read them all. The platform's forwarder and
// socat forward the same path. Needs root: everything runs in network
// namespaces the benchmark makes, and no packet leaves them.
// On a shared machine, interleave the two and compare medians:
//   PortForwardBenchmark --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"
#include "apiserver/PortForwarder.h"

extern char** environ;

namespace {

using VantrelOS::UniqueDescriptor;

constexpr std::size_t total = 256 << 20;
constexpr const char* serverAddress = "10.203.0.2";
constexpr int serverPort = 5001;
constexpr int forwarderPort = 15001;
constexpr int socatPort = 15002;

pid_t spawn(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + arguments[0]);
  return child;
}

void run(std::vector<std::string> arguments) {
  const auto command = arguments[0];
  int status = 0;
  ::waitpid(spawn(std::move(arguments)), &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(command + " failed");
}

sockaddr_in addressOf(const char* address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

UniqueDescriptor connectTo(const char* address, int port) {
  UniqueDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto target = addressOf(address, port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return {};
  return socket;
}

void waitForListener(const char* address, int port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (connectTo(address, port).valid()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("nothing listens on " + std::string(address) + ":" + std::to_string(port));
}

// The server behind the veth: reads each connection to its end, then answers "k".
[[noreturn]] void serve() {
  UniqueDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const auto address = addressOf(serverAddress, serverPort);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0)
    _exit(1);
  std::vector<char> buffer(256 * 1024);
  while (true) {
    UniqueDescriptor connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    while (::read(connection.get(), buffer.data(), buffer.size()) > 0) {
    }
    (void)::write(connection.get(), "k", 1);
  }
}

// Sends `total` bytes through the port and waits for the server's answer.
double transfer(int port) {
  const std::vector<char> block(256 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  auto socket = connectTo("127.0.0.1", port);
  if (!socket.valid()) throw std::runtime_error("connect");
  for (std::size_t sent = 0; sent < total;) {
    const ssize_t n = ::write(socket.get(), block.data(), std::min(block.size(), total - sent));
    if (n <= 0) throw std::runtime_error("the forwarding ended early");
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(socket.get(), SHUT_WR);
  char answer = 0;
  if (::read(socket.get(), &answer, 1) != 1) throw std::runtime_error("no answer");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

void forwarder(benchmark::State& state) {
  apiserver::PortForwarder forwarding(
      {ContainerResource::PublishPort(VantrelExtras::IPAddress("127.0.0.1"), forwarderPort, serverPort,
                                      ContainerResource::PublishProtocol::tcp, 1)},
      VantrelExtras::IPv4Address(serverAddress));
  for (auto _ : state) state.SetIterationTime(transfer(forwarderPort));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// socat with its defaults, a process per connection as it forwards a port.
void socat(benchmark::State& state) {
  pid_t child = 0;
  try {
    child = spawn({"socat", "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork",
                   "TCP:" + std::string(serverAddress) + ":" + std::to_string(serverPort)});
    waitForListener("127.0.0.1", socatPort);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  for (auto _ : state) state.SetIterationTime(transfer(socatPort));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  ::kill(child, SIGTERM);
  int status;
  ::waitpid(child, &status, 0);
}

}  // namespace

BENCHMARK(forwarder)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(socat)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Before any thread: this process's own network namespace.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fputs("PortForwardBenchmark needs root (network namespaces of its own)\n", stderr);
    return 0;
  }
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    if (::unshare(CLONE_NEWNET) != 0) _exit(1);
    (void)::write(ready[1], "r", 1);
    char signal = 0;
    if (::read(go[0], &signal, 1) != 1) _exit(1);
    try {
      run({"ip", "link", "set", "lo", "up"});
      run({"ip", "addr", "add", std::string(serverAddress) + "/24", "dev", "vb"});
      run({"ip", "link", "set", "vb", "up"});
    } catch (const std::exception&) {
      _exit(1);
    }
    serve();
  }
  int result = 1;
  try {
    char signal = 0;
    if (::read(ready[0], &signal, 1) != 1) throw std::runtime_error("the server did not start");
    run({"ip", "link", "set", "lo", "up"});
    run({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
    run({"ip", "link", "set", "vb", "netns", std::to_string(server)});
    run({"ip", "addr", "add", "10.203.0.1/24", "dev", "va"});
    run({"ip", "link", "set", "va", "up"});
    (void)::write(go[1], "g", 1);
    waitForListener(serverAddress, serverPort);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    result = 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "PortForwardBenchmark: %s\n", error.what());
  }
  ::kill(server, SIGKILL);
  int status;
  ::waitpid(server, &status, 0);
  return result;
}
