// The failures of the build context synchroniser, each with its fixed text.
// The path helpers raise pathIsNotChild too.
#pragma once

#include <exception>
#include <string>

namespace ContainerBuild {

class BuildFSSyncError : public std::exception {
 public:
  enum class Kind {
    contextNotFound,
    contextIsNotDirectory,
    buildTransferMissing,
    methodMissing,
    unknownMethod,
    pathIsNotChild,
    couldNotDetermineFileSize,
    couldNotDetermineModTime,
    couldNotDetermineFileMode,
    couldNotDetermineUID,
    couldNotDetermineGID,
  };

  static BuildFSSyncError contextNotFound(const std::string& path) {
    return {Kind::contextNotFound, "context dir " + path + " not found"};
  }
  static BuildFSSyncError contextIsNotDirectory(const std::string& path) {
    return {Kind::contextIsNotDirectory, "context " + path + " not a directory"};
  }
  static BuildFSSyncError buildTransferMissing() {
    return {Kind::buildTransferMissing, "buildTransfer field missing in packet"};
  }
  static BuildFSSyncError methodMissing() { return {Kind::methodMissing, "method is missing in request"}; }
  static BuildFSSyncError unknownMethod(const std::string& method) {
    return {Kind::unknownMethod, "unknown content-store method " + method};
  }
  static BuildFSSyncError pathIsNotChild(const std::string& path, const std::string& parent) {
    return {Kind::pathIsNotChild, path + " is not a child of " + parent};
  }
  static BuildFSSyncError couldNotDetermineFileSize(const std::string& path) {
    return {Kind::couldNotDetermineFileSize, "could not determine size of file " + path};
  }
  static BuildFSSyncError couldNotDetermineModTime(const std::string& path) {
    return {Kind::couldNotDetermineModTime, "could not determine last modified time of " + path};
  }
  static BuildFSSyncError couldNotDetermineFileMode(const std::string& path) {
    return {Kind::couldNotDetermineFileMode, "could not determine posix permissions (FileMode) of " + path};
  }
  static BuildFSSyncError couldNotDetermineUID(const std::string& path) {
    return {Kind::couldNotDetermineUID, "could not determine UID of file at path: " + path};
  }
  static BuildFSSyncError couldNotDetermineGID(const std::string& path) {
    return {Kind::couldNotDetermineGID, "could not determine GID of file at path: " + path};
  }

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  friend bool operator==(const BuildFSSyncError& a, const BuildFSSyncError& b) {
    return a.kind_ == b.kind_ && a.description_ == b.description_;
  }

 private:
  BuildFSSyncError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace ContainerBuild
