// Parses arbitrary bytes as an in-inode attribute area and as an attribute
// block: every input must end in a list of attributes or the parser's error,
// never a read outside the buffer or a loop without end.
#include <cstddef>
#include <cstdint>
#include <span>

#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/Xattrs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using VantrelEXT4::EXT4::FileXattrsState;
  const std::span<const std::uint8_t> bytes(data, size);
  for (const auto& [start, offset] : {std::pair<std::size_t, std::size_t>{4, 4}, {32, 0}}) {
    try {
      FileXattrsState::read(bytes, start, offset);
    } catch (const FileXattrsState::Error&) {
    } catch (const VantrelEXT4::EXT4::Error&) {
    }
  }
  return 0;
}
