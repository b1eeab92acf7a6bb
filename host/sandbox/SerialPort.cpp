/*
 * Opens the file that takes a sandbox's console output once, at construction; copies of the
 * attachment share that descriptor.
 */
#include "sandbox/SerialPort.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "sandbox/VZError.h"

namespace sandbox {

VZFileSerialPortAttachment::VZFileSerialPortAttachment(const std::filesystem::path& url, bool append)
    : url_(url), append_(append) {
  // O_NOCTTY keeps a terminal device given as the path from becoming this process's controlling
  // terminal.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
  file_ = std::make_shared<VantrelOS::UniqueDescriptor>(::open(url.c_str(), flags, 0644));
  if (!file_->valid())
    throw VZError(VZError::Code::internalError,
                  "cannot open serial port file " + url.string() + ": " + std::strerror(errno));
}

}  // namespace sandbox
