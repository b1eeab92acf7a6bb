#include "Vantrel/IO/ReadableChunks.h"

#include <memory>
#include <mutex>

#include "VantrelOS/ReadabilityWatch.h"

namespace Vantrel {

namespace {

constexpr std::size_t readSize = 64 * 1024;

}  // namespace

VantrelExtras::AsyncStream<std::vector<std::uint8_t>> readableChunks(VantrelOS::FileHandle handle) {
  using Stream = VantrelExtras::AsyncStream<std::vector<std::uint8_t>>;
  // The watch is made after the stream, whose end must stop it; the stream's
  // termination action reaches it through this slot.
  struct WatchSlot {
    std::mutex mutex;
    std::unique_ptr<VantrelOS::ReadabilityWatch> watch;
    bool ended = false;
  };
  auto slot = std::make_shared<WatchSlot>();
  auto [chunks, continuation] = Stream::makeStream([slot] {
    std::unique_ptr<VantrelOS::ReadabilityWatch> watch;
    {
      std::lock_guard guard(slot->mutex);
      slot->ended = true;
      watch = std::move(slot->watch);
    }
    // Destroying the watch stops it; this may run on the watch's own thread.
  });

  auto watch = std::make_unique<VantrelOS::ReadabilityWatch>(handle.fileDescriptor(),
                                                             [handle, continuation = continuation] {
                                                               std::vector<std::uint8_t> bytes;
                                                               try {
                                                                 bytes = handle.read(readSize);
                                                               } catch (const std::exception&) {
                                                                 // A descriptor that fails to read has no
                                                                 // more input to give.
                                                               }
                                                               if (bytes.empty()) {
                                                                 continuation.finish();
                                                                 return false;
                                                               }
                                                               return continuation.yield(std::move(bytes));
                                                             });
  {
    std::lock_guard guard(slot->mutex);
    if (!slot->ended) slot->watch = std::move(watch);
  }
  return std::move(chunks);
}

}  // namespace Vantrel
