// A control message on the build stream: the terminal's size ("winch") or
// the acknowledgement of output ("ack"), carried as the text of a Run
// command: its JSON, Base64 encoded, with the "=" padding removed.
#pragma once

#include <cstdint>
#include <string>

#include "ContainerBuild/Protocol.h"

namespace ContainerBuild {

struct TerminalCommand {
  std::string commandType;
  std::string code;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;

  static TerminalCommand winch(std::uint16_t rows, std::uint16_t cols) {
    return {"terminal", "winch", rows, cols};
  }
  static TerminalCommand ack() { return {"terminal", "ack", 0, 0}; }

  // {"command_type":..,"code":..,"rows":..,"cols":..}
  std::string json() const;
  // Requires all four keys with their types; other keys are ignored.
  // VantrelError invalidArgument for anything else.
  static TerminalCommand fromJSON(const std::string& json);

  // The JSON in Base64 without the "=" padding.
  std::string encoded() const;
  // Accepts the text with or without its padding.
  static TerminalCommand decode(const std::string& encoded);

  friend bool operator==(const TerminalCommand&, const TerminalCommand&) = default;
};

// The resize packet: no build id, a Run with an empty id and the command.
proto::ClientStream resizePacket(std::uint16_t rows, std::uint16_t cols);

}  // namespace ContainerBuild
