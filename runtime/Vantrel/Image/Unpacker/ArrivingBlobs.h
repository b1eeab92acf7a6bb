// The blobs of a pull in progress, readable from their first byte while the
// rest of them is still on its way. A reader waits for bytes that have not
// arrived and sees the end of a blob only once the download has checked it
// against its digest, so whatever reads to the end read verified bytes.
// Written to by the download threads, read by any number of others.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "VantrelArchive/ReadableStream.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace Vantrel {

class ArrivingBlobs {
 public:
  // The first `size` bytes of the blob are in `file`.
  void written(const std::string& digest, const std::filesystem::path& file, std::int64_t size);
  // The whole blob, checked, is in `file`.
  void complete(const std::string& digest, const std::filesystem::path& file);
  // No more bytes come: waiting and later reads of unfinished blobs fail.
  void abandon();

  // A reader of the blob from its first byte. Its reads wait for the bytes;
  // they give 0 at the end of a complete blob and -1 once abandoned or when
  // the file cannot be read.
  std::shared_ptr<VantrelArchive::ReadableStream> follow(const std::string& digest);

 private:
  class Reader;
  struct Blob {
    std::shared_ptr<const VantrelOS::UniqueDescriptor> file;
    std::int64_t available = 0;
    bool complete = false;
  };
  // The blob's file opened for reading, once; false when it cannot be opened.
  bool openLocked(Blob& blob, const std::filesystem::path& file);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Blob, std::less<>> blobs_;
  bool abandoned_ = false;
};

}  // namespace Vantrel
