/*
 * Turns layer archives into an EXT4 file by streaming them, in the order given, into one
 * formatter. The unpack() forms share a course: refuse an occupied path, hold the formatter in a
 * FormatterRun, feed it, then call finish(); a mount is built only after that. The image form
 * reads stored content files and can announce totals first. The stream form takes bytes that may
 * still be arriving and reads one stream to its end before it asks for the next.
 */
#include "Vantrel/Image/Unpacker/EXT4Unpacker.h"

#include <utility>
#include <vector>

#include "VantrelEXT4/Formatter.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelOCI/MediaTypes.h"

namespace Vantrel {

namespace fs = std::filesystem;
using VantrelArchive::Filter;
using VantrelArchive::Format;
using VantrelEXT4::EXT4::Formatter;
using VantrelExtras::ProgressEvent;

namespace {

constexpr std::uint32_t blockSize = 4096;

// Called between layers; inside a layer the formatter is given the same stop token.
void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw VantrelExtras::CancellationError();
}

// The path as the file system names it; refused when anything is there.
fs::path prepareUnpackPath(const fs::path& path) {
  // symlink_status does not follow a final link, so a link whose target is missing also counts as
  // something there.
  std::error_code error;
  if (fs::exists(fs::symlink_status(path, error)))
    throw VantrelError(VantrelError::Code::exists, "block device already exists at " + path.string());
  return path;
}

// Closes the formatter exactly once, on every path. After a failure a
// failure to close is not reported, so it cannot hide the error that ended
// the run; at the end of a good run it is, since the file is then no
// filesystem.
class FormatterRun {
 public:
  FormatterRun(const fs::path& path, std::uint64_t capacity,
               const std::optional<VantrelEXT4::EXT4::JournalConfig>& journal)
      : formatter_(VantrelEXT4::FilePath(path), blockSize, capacity, journal) {}
  ~FormatterRun() {
    if (closed_) return;
    // An exception that left the destructor would end the process, so it stops here.
    try {
      formatter_.close();
    } catch (const std::exception&) {
    }
  }
  FormatterRun(const FormatterRun&) = delete;
  FormatterRun& operator=(const FormatterRun&) = delete;

  Formatter& formatter() { return formatter_; }

  void finish() {
    // Set before close(): if close() throws, the destructor still runs during unwinding and must
    // not close a second time.
    closed_ = true;
    formatter_.close();
  }

 private:
  Formatter formatter_;
  bool closed_ = false;
};

// Reads what the archive reader left unread (the zero blocks after the end
// marker), so that the stream's end, and with it the check of the whole
// layer, has been seen.
void readToEnd(VantrelArchive::ReadableStream& stream, const std::string& digest) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  // A short read is not the end; only a count of 0 is. With a reader from ArrivingBlobs, 0 comes
  // once the blob is complete, and -1 when the downloads were abandoned before that.
  for (;;) {
    const ssize_t count = stream.read(buffer.data(), buffer.size());
    if (count == 0) return;
    if (count < 0)
      throw VantrelError(VantrelError::Code::internalError, "cannot read the rest of layer " + digest);
  }
}

Mount blockMount(const fs::path& path) {
  return Mount::block("ext4", path.string(), "/");
}

}  // namespace

Filter EXT4Unpacker::compressionFilter(const std::string& mediaType) {
  using namespace VantrelOCI::MediaTypes;
  // The OCI and the Docker name of a layer type lead to the same filter.
  if (mediaType == imageLayer || mediaType == dockerImageLayer) return Filter::none;
  if (mediaType == imageLayerGzip || mediaType == dockerImageLayerGzip) return Filter::gzip;
  if (mediaType == imageLayerZstd || mediaType == dockerImageLayerZstd) return Filter::zstd;
  throw VantrelError(VantrelError::Code::unsupported, "media type " + mediaType + " not supported.");
}

Mount EXT4Unpacker::unpack(const Image& image, const VantrelOCI::Platform& platform, const fs::path& path,
                           const VantrelExtras::ProgressHandler& progress, std::stop_token stop) {
  const fs::path target = prepareUnpackPath(path);
  const VantrelOCI::Manifest manifest = image.manifest(platform);
  FormatterRun run(target, capacityInBytes_, journal_);

  std::vector<std::pair<fs::path, Filter>> layers;
  for (const auto& layer : manifest.layers) {
    checkCancellation(stop);
    const auto content = image.getContent(layer.digest);
    layers.emplace_back(content->path(), compressionFilter(layer.mediaType));
  }

  // The totals cost an extra pass over each layer, so they are gathered only when a handler
  // listens. They are summed over all layers and sent before the first one is unpacked: layers of
  // 10 and 5 items are announced as 15. A total of zero is left out, and with both zero the
  // handler is not called here.
  if (progress) {
    Formatter::ArchiveTotals totals;
    for (const auto& [file, filter] : layers) {
      checkCancellation(stop);
      const auto layerTotals = Formatter::scanArchiveHeaders(Format::paxRestricted, filter, file, stop);
      totals.size += layerTotals.size;
      totals.items += layerTotals.items;
    }
    std::vector<ProgressEvent> events;
    if (totals.size > 0) events.push_back(ProgressEvent::addTotalSize(totals.size));
    if (totals.items > 0) events.push_back(ProgressEvent::addTotalItems(totals.items));
    if (!events.empty()) progress(events);
  }

  for (const auto& [file, filter] : layers) {
    checkCancellation(stop);
    auto reader = Formatter::openLayer(Format::paxRestricted, filter, file);
    run.formatter().unpack(reader, progress, stop);
  }
  // Comes before the mount is built: a failure to close throws here, and the caller gets no mount
  // for an unfinished file.
  run.finish();
  return blockMount(target);
}

Mount EXT4Unpacker::unpack(const std::vector<VantrelOCI::Descriptor>& layers, const LayerStreams& streams,
                           const fs::path& path, std::stop_token stop) {
  // Worked out before the formatter is made, so an unsupported media type in any layer fails the
  // call before there is a file to clean up.
  std::vector<Filter> filters;
  for (const auto& layer : layers) filters.push_back(compressionFilter(layer.mediaType));
  const fs::path target = prepareUnpackPath(path);
  FormatterRun run(target, capacityInBytes_, journal_);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    checkCancellation(stop);
    const auto stream = streams(layers[i]);
    {
      // The archive reader's scope ends before readToEnd() takes over the stream, so the two do
      // not share it.
      VantrelArchive::ArchiveReader reader(Format::paxRestricted, filters[i], stream);
      run.formatter().unpack(reader, {}, stop);
    }
    readToEnd(*stream, layers[i].digest);
  }
  run.finish();
  return blockMount(target);
}

void EXT4Unpacker::unpack(const fs::path& archive, Filter compression, const fs::path& at) {
  const fs::path target = prepareUnpackPath(at);
  FormatterRun run(target, capacityInBytes_, journal_);
  run.formatter().unpack(archive, Format::paxRestricted, compression);
  run.finish();
}

}  // namespace Vantrel
