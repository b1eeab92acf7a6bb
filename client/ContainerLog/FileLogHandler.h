// Appends one line per event to a log file. The file is opened for appending,
// and every line goes out in one write, so lines of several loggers or
// processes sharing the file never overwrite one another.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "ContainerLog/LogHandler.h"

namespace ContainerLog {

class FileLogHandler : public LogHandler {
 public:
  class FileLogFailure : public std::exception {
   public:
    enum class Kind { openFailed };
    static FileLogFailure openFailed() { return FileLogFailure(Kind::openFailed); }

    Kind kind() const { return kind_; }
    const char* description() const { return "openFailed"; }
    const char* what() const noexcept override { return description(); }

   private:
    explicit FileLogFailure(Kind kind) : kind_(kind) {}
    Kind kind_;
  };

  // Creates the missing directories (throwing the file-system error when that
  // fails) and the file; throws FileLogFailure::openFailed when the file
  // cannot be opened for writing.
  FileLogHandler(std::string label, std::string category, const std::filesystem::path& path);

  std::unique_ptr<LogHandler> clone() const override { return std::make_unique<FileLogHandler>(*this); }
  void log(const LogEvent& event) override;

  const std::string& label() const { return label_; }
  const std::string& category() const { return category_; }

  // The line written for an event at `now`, "\n" included.
  std::string line(const LogEvent& event, std::chrono::system_clock::time_point now) const;

 private:
  class File;

  std::string label_;
  std::string category_;
  std::shared_ptr<const File> file_;  // open while any copy of the handler exists
};

}  // namespace ContainerLog
