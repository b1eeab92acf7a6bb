// The console of a sandbox: its first process's standard output and error go
// to the serial port's attachment, its standard input is empty.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "VantrelOS/FileHandle.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace sandbox {

class VZSerialPortAttachment {
 public:
  virtual ~VZSerialPortAttachment() = default;
  // Where the guest's output is written; -1 when nowhere.
  virtual int outputDescriptor() const = 0;
};

class VZFileSerialPortAttachment : public VZSerialPortAttachment {
 public:
  // Opens (creating) the file now, appending or truncating; throws VZError
  // when it cannot be opened for writing.
  VZFileSerialPortAttachment(const std::filesystem::path& url, bool append);

  const std::filesystem::path& url() const { return url_; }
  bool append() const { return append_; }
  int outputDescriptor() const override { return file_->get(); }

 private:
  std::filesystem::path url_;
  bool append_;
  std::shared_ptr<VantrelOS::UniqueDescriptor> file_;
};

class VZFileHandleSerialPortAttachment : public VZSerialPortAttachment {
 public:
  // The handles stay the caller's: nothing here closes them.
  VZFileHandleSerialPortAttachment(std::optional<VantrelOS::FileHandle> fileHandleForReading,
                                   std::optional<VantrelOS::FileHandle> fileHandleForWriting)
      : reading_(std::move(fileHandleForReading)), writing_(std::move(fileHandleForWriting)) {}

  const std::optional<VantrelOS::FileHandle>& fileHandleForReading() const { return reading_; }
  const std::optional<VantrelOS::FileHandle>& fileHandleForWriting() const { return writing_; }
  int outputDescriptor() const override { return writing_ ? writing_->fileDescriptor() : -1; }

 private:
  std::optional<VantrelOS::FileHandle> reading_;
  std::optional<VantrelOS::FileHandle> writing_;
};

struct VZVirtioConsoleDeviceSerialPortConfiguration {
  std::shared_ptr<VZSerialPortAttachment> attachment;
};

}  // namespace sandbox
