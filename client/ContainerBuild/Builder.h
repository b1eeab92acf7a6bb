// The client end of the builder protocol over a socket already connected to
// the builder shim in the builder container: a readiness check (Info) and
// one build per call of build(), a bidirectional stream whose request
// metadata carries the build's options while the pipeline serves the
// builder's requests and the terminal's size changes go the other way.
#pragma once

#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ContainerBuild/BuildConfig.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace ContainerLog {
class Logger;
}

namespace ContainerBuild {

// A failed call: the gRPC status code (grpc::StatusCode) and its message.
class BuilderCallError : public std::exception {
 public:
  BuilderCallError(int code, std::string message);
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int code_;
  std::string message_;
  std::string description_;
};

class Builder {
 public:
  // The id of the builder container, for everything that makes, finds,
  // starts, stops or deletes it.
  static constexpr const char* builderContainerId = "buildkit";

  // Takes the connected socket; POSIX errors (std::system_error) when its
  // buffers cannot be set. `logger` may be null.
  Builder(VantrelOS::UniqueDescriptor socket, ContainerLog::Logger* logger);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The Info call, with a 30-second deadline; returns once the builder has
  // answered (its answer holds nothing).
  void info();

  // One build; returns when the call has ended. Output specifications are
  // checked before the call starts. A stop request cancels the call; the
  // build then ends with VantrelExtras::CancellationError.
  void build(const BuildConfig& config, std::stop_token stop = {});

  // The request metadata of a build, in the order the builder reads it.
  static std::vector<std::pair<std::string, std::string>> buildMetadata(const BuildConfig& config);

 private:
  // The gRPC channel and stub; only this library sees the generated code.
  struct Connection;
  std::unique_ptr<Connection> connection_;
  ContainerLog::Logger* logger_;
};

}  // namespace ContainerBuild
