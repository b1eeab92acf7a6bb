// libFuzzer entry: bytes from the fuzzer are read as frames from a peer.
// The first byte picks the form: odd, the bytes as they are; even, the rest
// as a frame body under a header of the right length (so the fuzzer reaches
// the value decoder without having to guess the length).
#include <cstring>
#include <vector>

#include "xpc/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes;
  if (data[0] & 1) {
    bytes.assign(data + 1, data + size);
  } else {
    const std::size_t length = xpc::kFrameHeaderSize - xpc::kFrameLengthFieldSize + size - 1;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    bytes.push_back(static_cast<std::uint8_t>(1 + data[0] / 2 % 3));  // kind
    bytes.insert(bytes.end(), 12, 0);                                 // id, no descriptors
    bytes.insert(bytes.end(), data + 1, data + size);
  }
  if (bytes.empty()) return 0;
  xpc::FrameReader reader;
  auto space = reader.prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  reader.commit(bytes.size());
  try {
    while (reader.next()) {
    }
  } catch (const xpc::FrameError&) {
  }
  return 0;
}
