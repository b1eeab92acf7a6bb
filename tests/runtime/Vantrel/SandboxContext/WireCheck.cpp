/*
 * Carries out the comparisons behind the message tests. An encode check compares our bytes with
 * the literal ones and with protoc's, then passes them to the same read-back step that a decode
 * check starts with. That step runs protoc and our parser on the bytes, compares both text forms,
 * and encodes the parsed message again. Bytes are compared as hex text so that a failure can be
 * read.
 */
#include "WireCheck.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <cctype>
#include <stdexcept>

namespace sandboxwire {

namespace {

// Ends in a dot, so a short or nested type name can be appended directly.
constexpr std::string_view kPackage = "com.veduv.vantrel.sandbox.v3.";

// Text forms compare without regard to line breaks and indentation, so the
// cases can be written on one line.
std::string normalized(std::string_view text) {
  // White space is noted and written out as one space before the next visible character. Leading
  // and trailing runs therefore vanish: "a {\n  b: 1\n}\n" becomes "a { b: 1 }".
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

void expectReadBack(const std::string& type, const std::string& input, const std::string& text,
                    const std::string& reencoded, const std::string& protocText) {
  // protocText is separate from text because the two readers may print repeated map keys
  // differently. A failed ASSERT leaves just this function, so the caller's loop goes on to its
  // next case.
  const auto protoc = runProtoc("--decode", type, input);
  ASSERT_EQ(protoc.exitStatus, 0) << protoc.standardError;
  EXPECT_EQ(normalized(protoc.standardOutput), normalized(protocText)) << "protoc reads the bytes otherwise";

  auto message = newMessage(type);
  ASSERT_TRUE(message->ParseFromString(input)) << "our decoder refuses " << hex(input);
  std::string printed;
  google::protobuf::TextFormat::PrintToString(*message, &printed);
  EXPECT_EQ(normalized(printed), normalized(text)) << "our decoder reads the bytes otherwise";
  EXPECT_EQ(hex(message->SerializeAsString()), hex(reencoded));
}

}  // namespace

// Turns "0a 02 'lo'" into the four bytes 0a 02 6c 6f. A quoted run has no escapes: it ends at the
// next quote, and backslashes are copied as they stand. Malformed notation throws
// std::invalid_argument.
std::string bytes(std::string_view notation) {
  std::string out;
  std::size_t i = 0;
  while (i < notation.size()) {
    if (std::isspace(static_cast<unsigned char>(notation[i]))) {
      ++i;
    } else if (notation[i] == '\'') {
      const auto end = notation.find('\'', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("unterminated text in byte notation");
      out.append(notation.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      // The length test comes first, so a lone last digit is refused before the second character
      // is read.
      if (i + 2 > notation.size() || !std::isxdigit(static_cast<unsigned char>(notation[i])) ||
          !std::isxdigit(static_cast<unsigned char>(notation[i + 1])))
        throw std::invalid_argument("bad hex pair in byte notation: " + std::string(notation.substr(i)));
      out.push_back(static_cast<char>(std::stoi(std::string(notation.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 80 hex up give table indexes of 0 to 15 and
  // not negative ones.
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::unique_ptr<google::protobuf::Message> newMessage(const std::string& type) {
  // The generated pool knows just the types linked into this program. New() allocates without an
  // arena, so the caller owns the result.
  const auto* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(kPackage) + type);
  if (descriptor == nullptr) throw std::invalid_argument("no message type " + type);
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

testsupport::CommandResult runProtoc(const std::string& mode, const std::string& type,
                                     const std::string& input) {
  // The SANDBOX_ macros must be string literals, because they are joined to their neighbours at
  // compile time.
  return testsupport::runCommand(
      {SANDBOX_PROTOC, "--proto_path=" SANDBOX_PROTO_ROOT, "--proto_path=" SANDBOX_PROTO_INCLUDE,
       mode + "=" + std::string(kPackage) + type, SANDBOX_PROTO_ROOT "/" SANDBOX_PROTO_FILE},
      input);
}

void checkEncode(const EncodeCase& c) {
  SCOPED_TRACE(c.type + ": " + c.name);
  const std::string encoded = c.encode();
  EXPECT_EQ(hex(encoded), hex(bytes(c.expected)));

  // If protoc rejects the text, the read-back below is skipped, since there is nothing to compare
  // with.
  const auto protoc = runProtoc("--encode", c.type, c.text);
  ASSERT_EQ(protoc.exitStatus, 0) << protoc.standardError;
  EXPECT_EQ(hex(protoc.standardOutput), hex(encoded)) << "protoc encodes the text otherwise";

  expectReadBack(c.type, encoded, c.text, encoded, c.text);
}

void checkDecode(const DecodeCase& c) {
  SCOPED_TRACE(c.type + ": " + c.name);
  expectReadBack(c.type, bytes(c.input), c.text, bytes(c.reencoded), c.protocText.value_or(c.text));
}

}  // namespace sandboxwire
