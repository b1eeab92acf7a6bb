// Wire checks of the guest-agent messages: our generated code, protoc run on
// the same schema, and the bytes the protocol fixes must all agree.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TestSupport.h"

namespace sandboxwire {

// Bytes written as hex pairs and quoted ASCII runs, separated by white space:
// "0a 02 'lo' 10 01".
std::string bytes(std::string_view notation);

// Bytes as lower-case hex pairs separated by single spaces.
std::string hex(std::string_view bytes);

// A default message of the type with that schema name ("WriteFileRequest",
// nested ones dotted: "WriteFileRequest.WriteFileFlags").
std::unique_ptr<google::protobuf::Message> newMessage(const std::string& type);

// protoc --encode or --decode (`mode`) of the type, fed `input`.
testsupport::CommandResult runProtoc(const std::string& mode, const std::string& type,
                                     const std::string& input);

// One value built with the generated code.
struct EncodeCase {
  std::string name;
  std::string type;
  std::function<std::string()> encode;  // builds the value and returns its encoding
  std::string text;                     // the same value in protoc's text form
  std::string expected;                 // its bytes, in the notation of bytes()
};

// The value encodes to `expected`, protoc encodes `text` to the same bytes,
// protoc and our decoder both read them back as `text`, and what we read
// encodes to the same bytes again.
void checkEncode(const EncodeCase& c);

// Bytes as a peer may send them.
struct DecodeCase {
  std::string name;
  std::string type;
  std::string input;      // in the notation of bytes()
  std::string text;       // what protoc and our decoder read from them
  std::string reencoded;  // what we write back after reading them
  // What protoc prints when it differs from `text`: its reflection-based
  // reader keeps every map entry it meets, a repeated key included.
  std::optional<std::string> protocText = std::nullopt;
};

void checkDecode(const DecodeCase& c);

}  // namespace sandboxwire
