// Feeds arbitrary datagrams to the session's reply reader: every input must
// end in a result or an error, never a hang or a read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>

#include <fuzzer/FuzzedDataProvider.h>

#include "VantrelNetlink/NetlinkSession.h"

namespace {

// Stands in for the kernel: send() discards the request and claims full success, while recv()
// hands out the queued replies in order, whatever was asked.
class ReplaySocket : public VantrelNetlink::NetlinkSocket {
 public:
  std::deque<std::vector<std::uint8_t>> replies;

  std::uint32_t pid() const override { return 1; }
  std::ptrdiff_t send(const void*, std::size_t len, std::int32_t) override { return std::ptrdiff_t(len); }
  std::ptrdiff_t recv(void* buf, std::size_t len, std::int32_t) override {
    // Running out of replies throws, so a session that keeps waiting for more input ends in an
    // error instead of looping.
    if (replies.empty()) throw VantrelNetlink::NetlinkSocketError::recvFailure(-11);
    auto reply = std::move(replies.front());
    replies.pop_front();
    // A reply longer than the buffer is cut to len and its tail dropped, so the count returned
    // never exceeds what was copied.
    auto count = std::min(reply.size(), len);
    if (count > 0) std::memcpy(buf, reply.data(), count);
    return std::ptrdiff_t(count);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  auto socket = std::make_shared<ReplaySocket>();
  const auto operation = provider.ConsumeIntegralInRange<int>(0, 2);
  // Queues at most 8 replies. ConsumeBytes gives only what is left, so a drawn length of 4000 with
  // 10 bytes remaining makes a 10-byte reply.
  while (provider.remaining_bytes() > 0 && socket->replies.size() < 8) {
    auto length = provider.ConsumeIntegralInRange<std::size_t>(0, 4096);
    socket->replies.push_back(provider.ConsumeBytes<std::uint8_t>(length));
  }
  VantrelNetlink::NetlinkSession session(socket);
  // Exceptions derived from std::exception are accepted outcomes for malformed replies; a crash or
  // any other exception type still ends the run.
  try {
    switch (operation) {
      case 0: {
        for (const auto& link : session.linkGet()) {
          (void)link.address();
          (void)link.getStatistics();
        }
        break;
      }
      case 1:
        session.linkSet("eth0", true, 1500);
        break;
      default:
        session.addressAdd("eth0", VantrelExtras::CIDRv4("10.0.0.2/24"));
    }
  } catch (const std::exception&) {
  }
  return 0;
}
