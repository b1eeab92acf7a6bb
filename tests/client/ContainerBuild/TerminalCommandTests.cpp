/*
 * Checks the terminal command as it travels to the builder: JSON text, encoded as base64 without
 * padding, inside the command of a client packet. Encoding is tested by decoding the result again
 * and by comparing the JSON itself, and decoding is also fed malformed records that must raise
 * VantrelError.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ContainerBuild/TerminalCommand.h"
#include "VantrelError/VantrelError.h"

namespace {

using namespace ContainerBuild;

TEST(TerminalCommand, ResizePacketCarriesTheSizeAsUnpaddedBase64JSON) {
  const auto packet = resizePacket(40, 120);
  EXPECT_EQ(packet.build_id(), "");
  ASSERT_TRUE(packet.has_command());
  EXPECT_EQ(packet.command().id(), "");
  const auto decoded = TerminalCommand::decode(packet.command().command());
  EXPECT_EQ(decoded, (TerminalCommand{"terminal", "winch", 40, 120}));
  // Both sides are parsed before comparison, so key order and spacing do not matter.
  const auto json = nlohmann::json::parse(TerminalCommand::winch(40, 120).json());
  EXPECT_EQ(json,
            nlohmann::json::parse(R"({"command_type":"terminal","code":"winch","rows":40,"cols":120})"));
}

TEST(TerminalCommand, NoPaddingWhateverTheLength) {
  // The numbers have one to five digits, so the JSON length passes through every remainder modulo
  // 3, including the two for which ordinary base64 would append padding.
  for (std::uint16_t rows : {0, 1, 9, 10, 99, 100, 999, 1000, 65535})
    for (std::uint16_t cols : {0, 7, 80, 65535}) {
      const auto text = TerminalCommand::winch(rows, cols).encoded();
      EXPECT_NE(text.back(), '=') << rows << "x" << cols;
      EXPECT_EQ(TerminalCommand::decode(text), TerminalCommand::winch(rows, cols));
    }
}

TEST(TerminalCommand, DecodingRequiresEveryKeyWithItsType) {
  // In turn: a missing key, a number given as text, text given as a number, a negative row count,
  // and an array in place of an object.
  const char* refused[] = {
      R"({"command_type":"terminal","code":"ack","rows":0})",
      R"({"command_type":"terminal","code":"ack","rows":0,"cols":"0"})",
      R"({"command_type":1,"code":"ack","rows":0,"cols":0})",
      R"({"command_type":"terminal","code":"ack","rows":-1,"cols":0})",
      R"([])",
  };
  for (const char* json : refused) EXPECT_THROW(TerminalCommand::fromJSON(json), VantrelError) << json;
  // Key order is free, unknown keys are ignored, and command_type may be text other than
  // "terminal".
  EXPECT_EQ(TerminalCommand::fromJSON(R"({"cols":2,"rows":1,"code":"ack","command_type":"t","extra":true})"),
            (TerminalCommand{"t", "ack", 1, 2}));
}

}  // namespace
