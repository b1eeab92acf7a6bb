// The message codec on hand-made wire bytes: what decodes, what encodes, and
// how every malformed datagram is refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DNSServer/Records/HostRecord.h"
#include "DNSServer/Records/Message.h"
#include "DNSTestSupport.h"
#include "Thrown.h"

namespace {

using namespace DNSServer;
using dnstest::Bytes;
using dnstest::hexBytes;
using dnstest::hexText;
using VantrelExtras::IPv4Address;
using VantrelExtras::IPv6Address;

// Returns the text of the DNSBindError thrown while decoding, so tests can compare the whole
// message and tell which field stopped the decoder. The decoded value itself is discarded.
std::string decodeError(const Bytes& payload) {
  return testsupport::messageThrownBy<DNSBindError>([&] { Message::deserialize(payload); });
}

// Twelve bytes: id 0x1234, flags 0x0100 (recursion desired), one question and three zero counts.
// Whatever a test appends therefore starts at offset 12, or 0x0c, and the pointer rows below
// depend on that.
const std::string header = "1234 0100 0001 0000 0000 0000";

TEST(MessageDecoding, ReadsHeaderAndQuestions) {
  auto message = Message::deserialize(hexBytes(header + "02 41 62 02 43 44 00 0001 0001"));
  EXPECT_EQ(message.id, 0x1234);
  EXPECT_EQ(message.type, MessageType::query);
  EXPECT_EQ(message.operationCode, OperationCode::query);
  EXPECT_TRUE(message.recursionDesired);
  EXPECT_FALSE(message.authoritativeAnswer);
  EXPECT_FALSE(message.truncation);
  EXPECT_FALSE(message.recursionAvailable);
  EXPECT_EQ(message.returnCode, ReturnCode::noError);
  ASSERT_EQ(message.questions.size(), 1u);
  // The wire spells the name "Ab.CD". Decoding lowers the letters and ends the name with a dot, so
  // equality here also pins the normal form of names.
  EXPECT_EQ(message.questions[0],
            (Question{"ab.cd.", ResourceRecordType::host, ResourceRecordClass::internet}));
  EXPECT_EQ(message.questions[0].description(), "ab.cd. host internet");

  // A bare header of twelve zero bytes is a complete message, since zero counts ask for nothing
  // more.
  auto empty = Message::deserialize(hexBytes("0000 0000 0000 0000 0000 0000"));
  EXPECT_TRUE(empty.questions.empty());
  EXPECT_TRUE(empty.answers.empty() && empty.authorities.empty() && empty.additional.empty());

  auto root = Message::deserialize(hexBytes(header + "00 0002 0001"));
  ASSERT_EQ(root.questions.size(), 1u);
  // The name is a lone zero byte, the root. It decodes to "." and not to an empty string.
  EXPECT_EQ(root.questions[0].name, ".");
  EXPECT_EQ(root.questions[0].type, ResourceRecordType::nameServer);
}

TEST(MessageDecoding, IgnoresWhatFollowsTheQuestions) {
  // One additional record (an EDNS option record) and stray bytes after it.
  auto message = Message::deserialize(
      hexBytes("0001 0100 0001 0000 0000 0001 01 61 00 0001 0001  00 0029 1000 00000000 0000  ffff"));
  EXPECT_EQ(message.questions.size(), 1u);
  // The last header count is 1, so the empty list shows that the decoder reads the count but
  // builds no record from it.
  EXPECT_TRUE(message.additional.empty());
}

TEST(MessageDecoding, ReadsEveryFlagAndCode) {
  // QR, OPCODE 2 (status), AA, TC, RD, RA, the reserved bits and RCODE 5.
  auto message = Message::deserialize(hexBytes("ffff 97f5 0000 0000 0000 0000"));
  EXPECT_EQ(message.id, 0xffff);
  EXPECT_EQ(message.type, MessageType::response);
  // The flags word 0x97f5 is 1001 0111 1111 0101 in binary: the top bit marks a response, the next
  // four give opcode 2, then come AA, TC and RD. The low byte holds RA, three reserved bits and
  // return code 5. Set reserved bits are not an error.
  EXPECT_EQ(message.operationCode, OperationCode::status);
  EXPECT_TRUE(message.authoritativeAnswer && message.truncation && message.recursionDesired &&
              message.recursionAvailable);
  EXPECT_EQ(message.returnCode, ReturnCode::refused);
}

TEST(MessageDecoding, FollowsBackwardPointers) {
  // The second question is a label and a pointer to "example.com" in the first.
  auto message = Message::deserialize(
      hexBytes("0001 0000 0002 0000 0000 0000 03 77 77 77 07 65 78 61 6d 70 6c 65 03 63 6f 6d 00 0001 0001"
               "04 6d 61 69 6c c0 10 000f 0001"));
  ASSERT_EQ(message.questions.size(), 2u);
  EXPECT_EQ(message.questions[0].name, "www.example.com.");
  // The pointer c0 10 leads to offset 16: twelve header bytes plus the four bytes of the "www"
  // label. Reading goes on there with "example" and "com", so the result is "mail" joined to that
  // tail.
  EXPECT_EQ(message.questions[1].name, "mail.example.com.");
  // The type follows the two pointer bytes in the second question, so this also checks that
  // reading resumes there and not behind the name that was pointed to.
  EXPECT_EQ(message.questions[1].type, ResourceRecordType::mailExchange);
}

// Every way a datagram can be malformed ends in an error, never in a read
// past the bytes.
TEST(MessageDecoding, RefusesMalformedPayloads) {
  struct Row {
    std::string label;
    std::string hex;
    // Names the first field that could not be read or accepted. The expected text therefore also
    // fixes the order of checks: the rows with a bad opcode or return code and missing counts must
    // report the code, not the count.
    std::string error;
  };
  // A full label in hex: the length byte 0x3f is 63, and 126 digits make 63 bytes of 0x66, the
  // letter f. Four of these take 4 * 64 = 256 bytes before the closing zero, which exceeds the 255
  // allowed for a name although no single label is too long.
  const std::string label63 = "3f" + std::string(126, '6');
  // Pointers must lead backwards. With the name at offset 12, c0 0c points to itself and c0 0e to
  // the byte just after it. In the loop row the pointer sits at 14 and leads back to 12, where the
  // same label and pointer would be read again, so comparing the target with the pointer's own
  // position would not be enough. In the UTF-8 row, c3 opens a two-byte sequence that 28 cannot
  // continue.
  const std::vector<Row> rows = {
      {"empty", "", "failed to unmarshal Message.id"},
      {"one byte", "12", "failed to unmarshal Message.id"},
      {"two bytes", "1234", "failed to unmarshal Message.flags"},
      {"three bytes", "1234 00", "failed to unmarshal Message.flags"},
      {"four bytes", "1234 0100", "failed to unmarshal Message.qdcount"},
      {"five bytes", "1234 0100 00", "failed to unmarshal Message.qdcount"},
      {"six bytes", "1234 0100 0001", "failed to unmarshal Message.ancount"},
      {"eight bytes", "1234 0100 0001 0000", "failed to unmarshal Message.nscount"},
      {"ten bytes", "1234 0100 0001 0000 0000", "failed to unmarshal Message.arcount"},
      {"eleven bytes", "1234 0100 0001 0000 0000 00", "failed to unmarshal Message.arcount"},
      {"opcode 3 before a missing count", "1234 1800 0001", "unsupported value for Message.opcode"},
      {"opcode 7", "1234 3800 0000 0000 0000 0000", "unsupported value for Message.opcode"},
      {"opcode 15", "1234 7800 0000 0000 0000 0000", "unsupported value for Message.opcode"},
      {"rcode 12", "1234 000c 0000 0000 0000 0000", "unsupported value for Message.rcode"},
      {"rcode 15", "1234 000f", "unsupported value for Message.rcode"},
      {"count of 2, one question", header.substr(0, 10) + "0002 0000 0000 0000 01 61 00 0001 0001",
       "failed to unmarshal DNSName.name"},
      {"count promises 65535 questions", "1234 0100 ffff 0000 0000 0000 00 0001 0001",
       "failed to unmarshal DNSName.name"},
      {"name runs to the end", header + "01 61", "failed to unmarshal DNSName.name"},
      {"label past the end", header + "05 61 62", "failed to unmarshal DNSName.label"},
      {"label of 64 bytes", header + "40" + std::string(128, '6') + "00 0001 0001",
       "invalid DNS name: label too long: \"" + std::string(64, 'f') + "\""},
      {"name over 255 bytes", header + label63 + label63 + label63 + label63 + "00 0001 0001",
       "invalid DNS name: name too long"},
      {"label that is not UTF-8", header + "02 c3 28 00 0001 0001", "failed to unmarshal DNSName.label"},
      {"pointer to itself", header + "c0 0c 0001 0001", "failed to unmarshal DNSName.pointer"},
      {"pointer forward", header + "c0 0e 00 0001 0001", "failed to unmarshal DNSName.pointer"},
      {"pointer past the end", header + "ff ff", "failed to unmarshal DNSName.pointer"},
      {"pointer cut off", header + "c0", "failed to unmarshal DNSName.pointer"},
      {"pointer loop through a label", header + "01 61 c0 0c 0001 0001",
       "failed to unmarshal DNSName.pointer"},
      {"type cut off", header + "00 00", "failed to unmarshal Question.type"},
      {"class missing", header + "00 0001", "failed to unmarshal Question.class"},
      {"class cut off", header + "00 0001 00", "failed to unmarshal Question.class"},
      {"type 54", header + "00 0036 0001", "unsupported value for Question.type"},
      {"type 0", header + "00 0000 0001", "unsupported value for Question.type"},
      {"class 2", header + "00 0001 0002", "unsupported value for Question.class"},
  };
  for (const auto& row : rows) {
    // Adds the row's label to a failure report, since the expectation below is shared by the whole
    // table.
    SCOPED_TRACE(row.label);
    EXPECT_EQ(decodeError(hexBytes(row.hex)), row.error);
  }
}

TEST(MessageEncoding, WritesTheHeader) {
  Message message;
  message.id = 0x1234;
  message.type = MessageType::response;
  message.operationCode = OperationCode::query;
  message.recursionDesired = true;
  message.recursionAvailable = true;
  message.returnCode = ReturnCode::nonExistentDomain;
  // Flags 0x8183 add up from 0x8000 for a response, 0x0100 for recursion desired, 0x0080 for
  // recursion available and return code 3.
  EXPECT_EQ(hexText(message.serialize()), "123481830000000000000000");

  Message all;
  all.id = 1;
  all.operationCode = OperationCode::dso;
  all.authoritativeAnswer = true;
  all.truncation = true;
  all.returnCode = ReturnCode::dsoTypeNotImplemented;
  // Flags 0x360b are opcode 6 shifted to 0x3000, 0x0400 for AA, 0x0200 for TC and return code 11.
  // The type was not set, and the clear top bit shows that a message starts out as a query.
  EXPECT_EQ(hexText(all.serialize()), "0001360b0000000000000000");

  // A return code beyond the 4-bit field keeps its low bits; the other
  // fields are untouched.
  Message extended;
  extended.id = 2;
  extended.type = MessageType::response;
  extended.returnCode = ReturnCode::badCookie;
  // badCookie is 23, or 0x17. Its low four bits give 7; written unmasked, the remaining 0x10 would
  // spill into the reserved bits and give 0x8017.
  EXPECT_EQ(hexText(extended.serialize()), "000280070000000000000000");
}

TEST(MessageEncoding, WritesAddressRecords) {
  // Exactly the record's size: 5 bytes of name, 10 for type, class, TTL and data length, and 4 for
  // the address.
  Bytes buffer(19);
  HostRecord<IPv4Address> a("a.b.", 300, IPv4Address("10.0.0.1"), ResourceRecordClass::internet);
  EXPECT_EQ(a.type(), ResourceRecordType::host);
  // The return value is the offset just after the last byte written, which equals the record's
  // length because writing began at 0.
  EXPECT_EQ(a.appendBuffer(buffer, 0), 19u);
  EXPECT_EQ(hexText(buffer), "0161016200000100010000012c00040a000001");

  Bytes buffer6(31);
  // The name has capitals and no final dot, yet gives the same five bytes as "a.b." above. The
  // zone "%eth0" has no place in the 16 address bytes and is left out.
  HostRecord<IPv6Address> aaaa("A.B", 60, IPv6Address("2001:db8::1%eth0"), ResourceRecordClass::chaos);
  EXPECT_EQ(aaaa.type(), ResourceRecordType::host6);
  EXPECT_EQ(aaaa.appendBuffer(buffer6, 0), 31u);
  EXPECT_EQ(hexText(buffer6),
            "0161016200"
            "001c"
            "0003"
            "0000003c"
            "0010"
            "20010db8000000000000000000000001");

  // One byte short, so everything up to the address fits and the address is what gets reported.
  Bytes tooShort(18);
  EXPECT_EQ(testsupport::messageThrownBy<DNSBindError>([&] { a.appendBuffer(tooShort, 0); }),
            "failed to marshal HostRecord.rdata");
  // Name, type and class use 9 of the 10 bytes, leaving one for the four-byte TTL.
  Bytes noRoomForTtl(10);
  EXPECT_EQ(testsupport::messageThrownBy<DNSBindError>([&] { a.appendBuffer(noRoomForTtl, 0); }),
            "failed to marshal HostRecord.ttl");
  // The label "a" takes two bytes with its length, so the third byte is too little for the label
  // "b".
  Bytes noRoomForName(3);
  EXPECT_EQ(testsupport::messageThrownBy<DNSBindError>([&] { a.appendBuffer(noRoomForName, 0); }),
            "failed to marshal DNSName.label");
}

TEST(MessageEncoding, WritesAResponseOfExactLength) {
  Message reply;
  reply.id = 7;
  reply.type = MessageType::response;
  reply.questions.push_back({"www.example.com.", ResourceRecordType::host, ResourceRecordClass::internet});
  reply.answers.push_back(
      std::make_shared<HostRecord<IPv4Address>>("www.example.com.", 300, IPv4Address("192.0.2.1")));
  const auto wire = reply.serialize();
  // 12 header bytes, 21 for the question (a 17-byte name plus type and class) and 31 for the
  // answer (17 + 10 + 4). The name is written out in full both times, without a pointer.
  EXPECT_EQ(wire.size(), 64u);
  EXPECT_EQ(hexText(wire),
            "000780000001000100000000"
            "03777777076578616d706c6503636f6d0000010001"
            "03777777076578616d706c6503636f6d00000100010000012c0004c0000201");
}

TEST(MessageEncoding, WritesNamesInLowerCaseAndRootAsOneByte) {
  Message message;
  message.questions.push_back({"Ab.CD", ResourceRecordType::host, ResourceRecordClass::internet});
  message.questions.push_back({".", ResourceRecordType::nameServer, ResourceRecordClass::internet});
  message.questions.push_back({"", ResourceRecordType::nameServer, ResourceRecordClass::internet});
  // Both "." and the empty string are written as a single zero byte, so the second and third
  // questions have identical bytes.
  EXPECT_EQ(hexText(message.serialize()),
            "000000000003000000000000"
            "0261620263640000010001"
            "0000020001"
            "0000020001");
}

// A record type other than A that carries 4 bytes does not fit the space the
// encoder sets aside for it.
class FourByteText final : public ResourceRecord {
 public:
  const std::string& name() const override { return name_; }
  ResourceRecordType type() const override { return ResourceRecordType::text; }
  ResourceRecordClass recordClass() const override { return ResourceRecordClass::internet; }
  std::uint32_t ttl() const override { return 0; }
  // Writes nothing and reports an end as if a one-byte name, ten fixed bytes and four data bytes
  // had been written. The encoder compares end offsets: it arrives at 12 + 15 = 27, while 16 data
  // bytes reserved for this type give 12 + 27 = 39.
  std::size_t appendBuffer(std::vector<std::uint8_t>&, std::size_t offset) const override {
    return offset + 1 + 10 + 4;
  }

 private:
  std::string name_ = ".";
};

TEST(MessageEncoding, RefusesWhatCannotBeWritten) {
  struct Row {
    std::string label;
    Message message;
    std::string error;
  };
  // Building a question does not check its name, so the bad ones below get as far as serialize,
  // which is where the error is expected.
  auto withQuestion = [](std::string name) {
    Message m;
    m.questions.push_back({std::move(name), ResourceRecordType::host, ResourceRecordClass::internet});
    return m;
  };
  Message mismatched;
  mismatched.answers.push_back(std::make_shared<FourByteText>());
  std::vector<Row> rows = {
      {"two dots in a row", withQuestion("a..b"), "invalid DNS name: empty label"},
      {"leading dot", withQuestion(".a"), "invalid DNS name: empty label"},
      {"label over 63 bytes", withQuestion(std::string(64, 'x') + ".com"),
       "invalid DNS name: label too long: \"" + std::string(64, 'x') + "\""},
      {"name over 255 bytes",
       withQuestion(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                    std::string(63, 'd')),
       "invalid DNS name: name too long"},
      {"record data that does not match its reservation", mismatched,
       "unexpected offset serializing Message: expected 39, got 27"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(testsupport::messageThrownBy<DNSBindError>([&] { row.message.serialize(); }), row.error);
  }

  Message crowded;
  // One more than a 16-bit count can hold. Cut down to 16 bits it would read as 0, so the encoder
  // has to refuse it.
  crowded.questions.assign(65536, Question{".", ResourceRecordType::host, ResourceRecordClass::internet});
  EXPECT_EQ(testsupport::messageThrownBy<DNSBindError>([&] { crowded.serialize(); }),
            "failed to marshal Message.qdcount");
  crowded.questions.resize(65535);
  // 65535 is the largest count that fits. A question for the root takes 5 bytes, and the codec
  // itself sets no datagram size limit on the result.
  EXPECT_EQ(crowded.serialize().size(), 12u + 65535u * 5u);
  Message manyAnswers;
  // The 65536 entries share one record through copies of the same pointer.
  manyAnswers.additional.assign(65536, std::make_shared<HostRecord<IPv4Address>>("a", 1, IPv4Address(1u)));
  EXPECT_EQ(testsupport::messageThrownBy<DNSBindError>([&] { manyAnswers.serialize(); }),
            "failed to marshal Message.arcount");
}

TEST(MessageCodec, RoundTripsAQuery) {
  Message query;
  query.id = 0xabcd;
  query.operationCode = OperationCode::notify;
  query.authoritativeAnswer = true;
  query.recursionDesired = true;
  query.returnCode = ReturnCode::notZone;
  // Questions are the only section filled in, because records would not come back from the
  // decoder.
  query.questions = {{"Mail.Example.ORG", ResourceRecordType::mailExchange, ResourceRecordClass::internet},
                     {"x.", ResourceRecordType::dlv, ResourceRecordClass::any}};
  auto decoded = Message::deserialize(query.serialize());
  EXPECT_EQ(decoded.id, query.id);
  EXPECT_EQ(decoded.type, query.type);
  EXPECT_EQ(decoded.operationCode, query.operationCode);
  EXPECT_EQ(decoded.authoritativeAnswer, true);
  EXPECT_EQ(decoded.truncation, false);
  EXPECT_EQ(decoded.recursionDesired, true);
  EXPECT_EQ(decoded.recursionAvailable, false);
  EXPECT_EQ(decoded.returnCode, query.returnCode);
  // The names return in lower case with a final dot, so the expected list is spelled out instead
  // of being compared with query.questions.
  EXPECT_EQ(decoded.questions,
            (std::vector<Question>{
                {"mail.example.org.", ResourceRecordType::mailExchange, ResourceRecordClass::internet},
                {"x.", ResourceRecordType::dlv, ResourceRecordClass::any}}));
}

TEST(RecordTypes, ConvertOnlyListedNumbers) {
  EXPECT_EQ(resourceRecordType(1), ResourceRecordType::host);
  EXPECT_EQ(resourceRecordType(28), ResourceRecordType::host6);
  EXPECT_EQ(resourceRecordType(53), ResourceRecordType::smimea);
  EXPECT_EQ(resourceRecordType(54), std::nullopt);
  EXPECT_EQ(resourceRecordType(66), std::nullopt);
  EXPECT_EQ(resourceRecordType(32769), ResourceRecordType::dlv);
  EXPECT_EQ(resourceRecordType(0), std::nullopt);
  EXPECT_EQ(caseName(ResourceRecordType::httpsBinding), "httpsBinding");
  EXPECT_EQ(caseName(ResourceRecordType::incrementalZoneTransfer), "incrementalZoneTransfer");
  int cases = 0;
  // The counter is an int because a 16-bit one would wrap from 65535 to 0 and the loop would not
  // end.
  for (int raw = 0; raw <= 0xFFFF; ++raw) cases += resourceRecordType(std::uint16_t(raw)).has_value();
  // Pins how many types are listed, so adding or removing one has to change this number too.
  EXPECT_EQ(cases, 90);
  EXPECT_EQ(resourceRecordClass(2), std::nullopt);
  EXPECT_EQ(resourceRecordClass(254), ResourceRecordClass::none);
  EXPECT_EQ(caseName(ResourceRecordClass::hesiod), "hesiod");
  EXPECT_EQ(operationCode(3), std::nullopt);
  EXPECT_EQ(operationCode(6), OperationCode::dso);
  EXPECT_EQ(returnCode(11), ReturnCode::dsoTypeNotImplemented);
  EXPECT_EQ(returnCode(12), std::nullopt);
  // Codes above 15 convert here although the header field has four bits; a decoded message cannot
  // yield them.
  EXPECT_EQ(returnCode(23), ReturnCode::badCookie);
  EXPECT_EQ(returnCode(24), std::nullopt);
}

}  // namespace
