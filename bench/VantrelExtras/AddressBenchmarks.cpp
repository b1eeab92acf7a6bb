// Parsing and printing of the address values every network path goes through.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VantrelExtras/AddressAllocator.h"
#include "VantrelExtras/CIDR.h"
#include "VantrelExtras/MACAddress.h"

using namespace VantrelExtras;

namespace {

// The five texts differ in form: a zone suffix, a zero run compressed in the middle, an embedded
// dotted IPv4 tail, eight full groups, and the bare "::".
const std::vector<std::string> ipv6Texts = {"fe80::1%en0", "2001:db8:0:0:1:0:0:1", "::ffff:10.0.0.1",
                                            "fd00:1234:5678:9abc:def0:1234:5678:9abc", "::"};

void BM_ParseIPv4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IPv4Address::parse("192.168.64.200"));
}
BENCHMARK(BM_ParseIPv4);

void BM_ParseIPv6(benchmark::State& state) {
  // The index wraps modulo five, so the sixth iteration takes the first text again and the
  // reported time is a mean over all the forms.
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(IPv6Address::parse(ipv6Texts[i++ % ipv6Texts.size()]));
}
BENCHMARK(BM_ParseIPv6);

void BM_PrintIPv6(benchmark::State& state) {
  // Built once outside the loop, so that only the printing is timed.
  IPv6Address address("2001:db8:0:0:1:0:0:1");
  for (auto _ : state) benchmark::DoNotOptimize(address.description());
}
BENCHMARK(BM_PrintIPv6);

void BM_ParseCIDR(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CIDR("fd00::1/64"));
}
BENCHMARK(BM_ParseCIDR);

void BM_ContainsIPv4(benchmark::State& state) {
  CIDRv4 block("192.168.64.0/24");
  std::uint32_t value = 0xC0A84000;
  for (auto _ : state) benchmark::DoNotOptimize(block.contains(IPv4Address(value++)));
}
BENCHMARK(BM_ContainsIPv4);

void BM_ParseMAC(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MACAddress::parse("52:54:00:12:34:56"));
}
BENCHMARK(BM_ParseMAC);

// Allocate and release round trips on a rotating allocator of a /16.
void BM_RotatingAllocateRelease(benchmark::State& state) {
  auto allocator = UInt32::rotatingAllocator(0xC0A80000, 65536);
  for (auto _ : state) {
    auto address = allocator->allocate();
    allocator->release(address);
  }
}
BENCHMARK(BM_RotatingAllocateRelease);

}  // namespace
