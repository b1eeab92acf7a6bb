// Throughput of the bidirectional relay between two socket pairs: one side
// writes a block of bytes, the other reads them back through the relay.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "VantrelOS/BidirectionalRelay.h"

namespace {

void relayOneDirection(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  const std::vector<char> block(64 * 1024, 'x');
  std::vector<char> sink(64 * 1024);
  for (auto _ : state) {
    int a[2], b[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a);
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b);
    VantrelOS::BidirectionalRelay relay(a[1], b[0]);
    relay.start();
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < total;)
        sent += static_cast<std::size_t>(::write(a[0], block.data(), block.size()));
      ::shutdown(a[0], SHUT_WR);
    });
    std::size_t received = 0;
    for (ssize_t n; (n = ::read(b[1], sink.data(), sink.size())) > 0;)
      received += static_cast<std::size_t>(n);
    writer.join();
    ::close(a[0]);
    ::close(b[1]);
    relay.waitForCompletion();
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

}  // namespace

BENCHMARK(relayOneDirection)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
