/*
 * Turns a terminal command into JSON and then into unpadded Base64 for a Run command's text, and
 * back again. encoded and decode mirror each other: one strips the "=" padding, the other restores
 * it before decoding. Text that is not Base64 and JSON of the wrong shape both surface as
 * VantrelError invalidArgument.
 */
#include "ContainerBuild/TerminalCommand.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "VantrelError/VantrelError.h"

namespace ContainerBuild {

namespace {

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string unbase64(std::string text) {
  while (text.size() % 4 != 0) text.push_back('=');
  // Three bytes per four characters: "QUJDRA" is padded to 8 characters and decodes to 6 bytes;
  // its two "=" then take two away, leaving "ABCD".
  std::string out(3 * text.size() / 4, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) throw VantrelError(VantrelError::Code::invalidArgument, "terminal command is not base64");
  out.resize(static_cast<std::size_t>(written));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto i = text.rbegin(); i != text.rend() && *i == '='; ++i) out.pop_back();
  return out;
}

}  // namespace

std::string TerminalCommand::json() const {
  // The ordered type keeps the keys in the order set here; the plain json type would sort them by
  // name.
  nlohmann::ordered_json object;
  object["command_type"] = commandType;
  object["code"] = code;
  object["rows"] = rows;
  object["cols"] = cols;
  return object.dump();
}

TerminalCommand TerminalCommand::fromJSON(const std::string& json) {
  // With exceptions off, a syntax error gives a discarded value, which the is_object check
  // rejects.
  const auto object = nlohmann::json::parse(json, nullptr, false);
  const auto fail = [](const std::string& why) {
    return VantrelError(VantrelError::Code::invalidArgument, "terminal command: " + why);
  };
  if (!object.is_object()) throw fail("not a JSON object");
  TerminalCommand command;
  const auto text = [&](const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw fail(std::string("key not found: ") + key);
    if (!found->is_string()) throw fail(std::string("type mismatch: ") + key);
    return found->get<std::string>();
  };
  const auto count = [&](const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw fail(std::string("key not found: ") + key);
    // Negative and fractional numbers are not unsigned, and 65535 is the largest value the cast to
    // 16 bits keeps; 65536 is refused.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > 0xFFFF)
      throw fail(std::string("type mismatch: ") + key);
    return static_cast<std::uint16_t>(found->get<std::uint64_t>());
  };
  command.commandType = text("command_type");
  command.code = text("code");
  command.rows = count("rows");
  command.cols = count("cols");
  return command;
}

std::string TerminalCommand::encoded() const {
  std::string text = base64(json());
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

TerminalCommand TerminalCommand::decode(const std::string& encoded) {
  return fromJSON(unbase64(encoded));
}

proto::ClientStream resizePacket(std::uint16_t rows, std::uint16_t cols) {
  proto::ClientStream packet;
  packet.mutable_command()->set_command(TerminalCommand::winch(rows, cols).encoded());
  return packet;
}

}  // namespace ContainerBuild
