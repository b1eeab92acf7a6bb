#include "Vantrel/Image/Unpacker/ArrivingBlobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "VantrelOS/Syscall.h"

namespace Vantrel {

class ArrivingBlobs::Reader : public VantrelArchive::ReadableStream {
 public:
  Reader(ArrivingBlobs& blobs, std::string digest) : blobs_(blobs), digest_(std::move(digest)) {}

  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    std::shared_ptr<const VantrelOS::UniqueDescriptor> file;
    std::int64_t readable = 0;
    {
      std::unique_lock lock(blobs_.mutex_);
      Blob* blob = nullptr;
      // The blob is looked up before abandonment is considered: a complete
      // blob stays readable to its end after the downloads are over, which
      // is when an unpack that fell behind them still reads it.
      blobs_.changed_.wait(lock, [&] {
        const auto it = blobs_.blobs_.find(digest_);
        blob = it == blobs_.blobs_.end() ? nullptr : &it->second;
        if (blob && (blob->available > offset_ || blob->complete)) return true;
        return blobs_.abandoned_;
      });
      if (!blob || (blobs_.abandoned_ && !blob->complete)) return -1;
      if (!blob->file) return -1;
      file = blob->file;
      readable = blob->available - offset_;
    }
    if (readable <= 0) return 0;
    const std::size_t wanted = std::min<std::size_t>(maxLength, static_cast<std::size_t>(readable));
    const ssize_t count =
        VantrelOS::Syscall::retrying([&] { return ::pread(file->get(), buffer, wanted, offset_); });
    // The bytes were reported as written: a short file is broken, not early.
    if (count <= 0) return -1;
    offset_ += count;
    return count;
  }

 private:
  ArrivingBlobs& blobs_;
  const std::string digest_;
  std::int64_t offset_ = 0;
};

bool ArrivingBlobs::openLocked(Blob& blob, const std::filesystem::path& file) {
  if (blob.file) return true;
  const int fd = VantrelOS::Syscall::retrying([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  blob.file = std::make_shared<const VantrelOS::UniqueDescriptor>(fd);
  return true;
}

void ArrivingBlobs::written(const std::string& digest, const std::filesystem::path& file, std::int64_t size) {
  {
    std::lock_guard lock(mutex_);
    Blob& blob = blobs_[digest];
    if (blob.complete || !openLocked(blob, file)) return;
    blob.available = std::max(blob.available, size);
  }
  changed_.notify_all();
}

void ArrivingBlobs::complete(const std::string& digest, const std::filesystem::path& file) {
  {
    std::lock_guard lock(mutex_);
    Blob& blob = blobs_[digest];
    if (blob.complete) return;
    // A blob that was there already comes complete at once, with no writes.
    struct stat status {};
    if (openLocked(blob, file) && ::fstat(blob.file->get(), &status) == 0) {
      blob.available = status.st_size;
    } else {
      blob.file.reset();
    }
    blob.complete = true;
  }
  changed_.notify_all();
}

void ArrivingBlobs::abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
}

std::shared_ptr<VantrelArchive::ReadableStream> ArrivingBlobs::follow(const std::string& digest) {
  return std::make_shared<Reader>(*this, digest);
}

}  // namespace Vantrel
