// Relays what the build prints to the build's output (the user's terminal or
// standard error) and acknowledges each piece to the builder. A quiet build
// takes the output packets and drops them unanswered.
#pragma once

#include <exception>
#include <mutex>
#include <string>

#include "ContainerBuild/BuildPipelineHandler.h"

namespace ContainerBuild {

class BuildStdio : public BuildPipelineHandler {
 public:
  class Error : public std::exception {
   public:
    const char* what() const noexcept override { return "io field missing in packet"; }
    std::string description() const { return what(); }
  };

  // `output` stays the caller's: it is never closed here.
  BuildStdio(bool quiet, int output) : quiet_(quiet), output_(output) {}

  bool quiet() const { return quiet_; }
  int output() const { return output_; }

  bool accept(const proto::ServerStream& packet) override { return packet.has_io(); }
  void handle(const PacketSender& sender, const proto::ServerStream& packet) override;

 private:
  bool quiet_;
  int output_;
  std::mutex mutex_;
};

}  // namespace ContainerBuild
