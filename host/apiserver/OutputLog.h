// One output stream of a container's init process, written to the
// container's log file and, when the requester gave one, to its own
// descriptor as well. A pipe stands between the runtime service and both:
// a thread copies what arrives to the log first, then to the requester,
// whose going away (EPIPE) stops only its copy. The thread ends, closing
// the requester's descriptor, when the runtime service closes its end after
// the process ended.
#pragma once

#include <filesystem>
#include <optional>
#include <thread>

#include "VantrelOS/FileHandle.h"

namespace apiserver {

class OutputLog {
 public:
  // Opens `logFile` for appending (made when missing). Without `forward`
  // the runtime service writes into the log file itself and no thread runs.
  OutputLog(const std::filesystem::path& logFile, std::optional<VantrelOS::FileHandle> forward);
  // Waits for the copying to reach the end of the stream.
  ~OutputLog();
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // The descriptor the runtime service writes to; call once.
  VantrelOS::FileHandle writeEnd();

 private:
  void copy(int readEnd, int logFile, int forward);

  int logFile_ = -1;
  int readEnd_ = -1;
  int writeEnd_ = -1;
  int forward_ = -1;
  std::thread copier_;
};

}  // namespace apiserver
