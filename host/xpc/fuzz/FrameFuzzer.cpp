// libFuzzer entry: bytes from the fuzzer are read as frames from a peer.
#include <cstring>

#include "xpc/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  xpc::FrameReader reader;
  auto space = reader.prepare(size);
  std::memcpy(space.data(), data, size);
  reader.commit(size);
  try {
    while (reader.next()) {
    }
  } catch (const xpc::FrameError&) {
  }
  return 0;
}
