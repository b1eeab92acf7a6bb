// The bytes a descriptor delivers, as a stream of chunks: the input side of
// a process's standard streams, whatever the descriptor is (a pipe, a
// socket, a terminal).
#pragma once

#include <cstdint>
#include <vector>

#include "VantrelExtras/AsyncStream.h"
#include "VantrelOS/FileHandle.h"

namespace Vantrel {

// One chunk per readable moment; ends at end of input or on a read failure
// (a terminal whose other side has gone reports EIO). Reading stops when the
// consumer lets go of the stream.
VantrelExtras::AsyncStream<std::vector<std::uint8_t>> readableChunks(VantrelOS::FileHandle handle);

}  // namespace Vantrel
