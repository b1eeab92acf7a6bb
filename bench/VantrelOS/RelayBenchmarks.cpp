// Throughput of the bidirectional relay against socat relaying the same bytes
// between the same kinds of descriptors: the relay (or socat) joins one end
// of two connections; a writer sends a block of bytes into the first and a
// reader takes them from the second. Argument: 0 for Unix socket pairs, 1 for
// TCP connections over loopback. Timing starts once a first byte has made
// the whole trip, so socat's start is not counted.
// On a shared machine, interleave the two and compare medians:
//   VantrelOSRelayBenchmarks --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VantrelOS/BidirectionalRelay.h"
#include "VantrelOS/UniqueDescriptor.h"

extern char** environ;

namespace {

using VantrelOS::UniqueDescriptor;

constexpr std::size_t total = 256 << 20;

// Two connected stream sockets.
std::pair<UniqueDescriptor, UniqueDescriptor> connection(bool tcp) {
  int ends[2];
  if (!tcp) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    return {UniqueDescriptor(ends[0]), UniqueDescriptor(ends[1])};
  }
  UniqueDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("listen");
  UniqueDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect");
  UniqueDescriptor server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server.valid()) throw std::runtime_error("accept");
  return {std::move(client), std::move(server)};
}

void readExactly(int fd, std::size_t count, std::vector<char>& sink) {
  while (count > 0) {
    const ssize_t n = ::read(fd, sink.data(), std::min(count, sink.size()));
    if (n <= 0) throw std::runtime_error("the relay ended early");
    count -= static_cast<std::size_t>(n);
  }
}

// Sends `total` bytes into `in` and takes them from `out`; returns the time
// from the first byte sent to the last byte received, after one byte that
// made the trip alone.
double transfer(int in, int out) {
  std::vector<char> sink(64 * 1024);
  const char first = 'x';
  if (::write(in, &first, 1) != 1) throw std::runtime_error("write");
  readExactly(out, 1, sink);
  const auto start = std::chrono::steady_clock::now();
  std::jthread writer([in] {
    const std::vector<char> block(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < total;) {
      const ssize_t n = ::write(in, block.data(), std::min(block.size(), total - sent));
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  readExactly(out, total, sink);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

void relay(benchmark::State& state) {
  const bool tcp = state.range(0) == 1;
  for (auto _ : state) {
    auto [side1, relay1] = connection(tcp);
    auto [relay2, side2] = connection(tcp);
    VantrelOS::BidirectionalRelay relay(relay1.release(), relay2.release());
    relay.start();
    state.SetIterationTime(transfer(side1.get(), side2.get()));
    side1.reset();
    side2.reset();
    relay.waitForCompletion();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// socat with its defaults, joining the two descriptors it inherits as 3 and 4.
void socat(benchmark::State& state) {
  const bool tcp = state.range(0) == 1;
  for (auto _ : state) {
    auto [side1, relay1] = connection(tcp);
    auto [relay2, side2] = connection(tcp);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, relay1.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, relay2.get(), 4);
    std::string program = "socat", a = "FD:3", b = "FD:4";
    char* argv[] = {program.data(), a.data(), b.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "socat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      state.SkipWithError("cannot start socat");
      return;
    }
    relay1.reset();
    relay2.reset();
    state.SetIterationTime(transfer(side1.get(), side2.get()));
    ::kill(child, SIGTERM);
    int status;
    ::waitpid(child, &status, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

}  // namespace

BENCHMARK(relay)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(socat)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
