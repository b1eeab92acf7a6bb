// A pipe whose two ends are owned file handles.
#pragma once

#include <array>

#include "VantrelOS/FileHandle.h"

namespace VantrelOS {

class Pipe {
 public:
  // Throws the POSIX error of pipe().
  Pipe();

  const FileHandle& fileHandleForReading() const { return reading_; }
  const FileHandle& fileHandleForWriting() const { return writing_; }

  // Closes the reading end, then the writing end; both are attempted and the
  // writing end's failure wins over the reading end's.
  void close() const;
  // Sets FD_CLOEXEC on the writing end, then on the reading end.
  void setCloexec() const;

 private:
  explicit Pipe(std::array<int, 2> fds);

  FileHandle reading_;
  FileHandle writing_;
};

}  // namespace VantrelOS
