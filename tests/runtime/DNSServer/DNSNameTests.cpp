/*
 * Checks DNSName from both sides: building a name from dotted text or a label list, and writing or
 * reading the length-prefixed wire form with its compression pointers. Dotted text meets stricter
 * character rules than a label list, while both share the length limits and the lower-casing.
 * Failures are compared by message, where an empty message stands for success. The wire calls take
 * a start offset and return the offset after the name, which is how the last test walks a whole
 * reply. That test needs a python3 with dnspython and is skipped without one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "DNSServer/Records/DNSName.h"
#include "TestSupport.h"
#include "Thrown.h"

using DNSServer::DNSBindError;
using DNSServer::DNSName;
using Buffer = std::vector<std::uint8_t>;

namespace {

std::string letters(std::size_t count, char letter = 'a') {
  return std::string(count, letter);
}

// Shared start of the messages for labels that break the character rule; each row appends the
// refused label in quotes.
const std::string badLabel = "invalid DNS name: label must start and end with a letter or digit: ";

TEST(DNSNameTest, ParsesDottedText) {
  struct Row {
    std::string text;
    // The root is described as ".", never as empty text, so the empty string is free to mark a
    // failing row.
    std::string description;  // empty: the error below
    std::string error = {};
  };
  const std::string sixtyThree = letters(63);
  // One trailing dot is dropped, but a second leaves an empty label, which is refused. The
  // over-long label is quoted with its capitals, so the message shows it as given, not
  // lower-cased. The "b\xC3\xBC" literals are split because a hex escape would otherwise take the
  // following "c" as another digit. Three labels of 63 and one of 61 still fit, while four of 63
  // do not.
  const std::vector<Row> rows = {
      {"Example.COM.", "example.com."},
      {"example.com", "example.com."},
      {"", "."},
      {".", "."},
      {"a_b", "a_b."},
      {"a-b", "a-b."},
      {"x", "x."},
      {"9", "9."},
      {"x1-y_2.z", "x1-y_2.z."},
      {sixtyThree, sixtyThree + "."},
      {sixtyThree + "." + sixtyThree + "." + sixtyThree + "." + letters(61), "*"},
      {"a..b", "", badLabel + "\"\""},
      {"example.com..", "", badLabel + "\"\""},
      {"..", "", badLabel + "\"\""},
      {".com", "", badLabel + "\"\""},
      {"-abc", "", badLabel + "\"-abc\""},
      {"abc-", "", badLabel + "\"abc-\""},
      {"a b", "", badLabel + "\"a b\""},
      {"_x", "", badLabel + "\"_x\""},
      {"x_", "", badLabel + "\"x_\""},
      {"-", "", badLabel + "\"-\""},
      {"ex*ample.com", "", badLabel + "\"ex*ample\""},
      {"b\xC3\xBC"
       "cher.de",
       "",
       badLabel + "\"b\xC3\xBC"
                  "cher\""},
      {letters(64, 'A'), "", "invalid DNS name: label too long: \"" + letters(64, 'A') + "\""},
      {sixtyThree + "." + sixtyThree + "." + sixtyThree + "." + sixtyThree, "",
       "invalid DNS name: name too long"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    if (r.description.empty()) {
      EXPECT_EQ(testsupport::messageThrownBy<DNSBindError>([&] { DNSName name(r.text); }), r.error);
      continue;
    }
    DNSName name(r.text);
    // "*" marks a name that only has to be accepted; its long text is not compared.
    if (r.description != "*") {
      EXPECT_EQ(name.description(), r.description);
    }
  }
}

// Names come from queries; the label rule runs before the length rule.
TEST(DNSNameTest, HostileLabelsTakeLinearTime) {
  // The label alternates allowed characters and goes wrong only at its very end, the costly case
  // for a matcher that backtracks. It is also far longer than 63, so the message checked below
  // shows which rule spoke first.
  const std::string label = testsupport::repeated("a-", 50000) + "-";
  std::string error;
  EXPECT_LT(testsupport::timeTaken(
                [&] { error = testsupport::messageThrownBy<DNSBindError>([&] { DNSName name(label); }); }),
            testsupport::hostileInputBound);
  EXPECT_EQ(error, badLabel + "\"" + label + "\"");
}

TEST(DNSNameTest, TextFormsSizesAndEquality) {
  DNSName name("Example.COM.");
  EXPECT_EQ(name.labels(), (std::vector<std::string>{"example", "com"}));
  EXPECT_EQ(name.pqdn(), "example.com");
  // The size is that of the wire form: 1 + 7 for "example", 1 + 3 for "com" and 1 for the
  // terminator make 13.
  EXPECT_EQ(name.size(), 13u);
  EXPECT_EQ(name, DNSName("example.com"));
  EXPECT_NE(name, DNSName("example.org"));

  DNSName root;
  EXPECT_TRUE(root.labels().empty());
  EXPECT_EQ(root.description(), ".");
  EXPECT_EQ(root.pqdn(), "");
  // The root has no labels, so only the terminator byte is left.
  EXPECT_EQ(root.size(), 1u);
  EXPECT_EQ(DNSName(""), root);
  EXPECT_EQ(DNSName("."), root);

  const std::string sixtyThree = letters(63);
  // 3 × 64 + 62 + 1 = 255, the longest name accepted; with a fourth label of 63 it would be 257.
  EXPECT_EQ(DNSName(sixtyThree + "." + sixtyThree + "." + sixtyThree + "." + letters(61)).size(), 255u);

  // "A.b" and "a.B." are the same name, so four entries leave three. This needs the hash to agree
  // with equality on the lower-cased labels.
  std::unordered_set<DNSName> names{DNSName("A.b"), DNSName("a.B."), DNSName("b.a"), root};
  EXPECT_EQ(names.size(), 3u);
}

// A label list skips the letter-or-digit rule, so spaces, a leading underscore and a lone hyphen
// pass. Empty labels, labels over 63 bytes and names over 255 bytes are still refused.
TEST(DNSNameTest, LabelListChecksLengthsOnly) {
  struct Row {
    std::vector<std::string> labels;
    std::string error;  // empty: passes
  };
  const std::vector<Row> rows = {
      {{"Foo Bar"}, ""},
      {{"a", ""}, "invalid DNS name: empty label"},
      {{"_x", "-"}, ""},
      {{letters(64, 'Q')}, "invalid DNS name: label too long: \"" + letters(64, 'Q') + "\""},
      {{letters(63), letters(63), letters(63), letters(63)}, "invalid DNS name: name too long"},
  };
  for (const auto& r : rows) {
    // front() needs at least one label, so a row with an empty list would have to be traced
    // differently.
    SCOPED_TRACE(r.labels.front());
    EXPECT_EQ(testsupport::messageThrownBy<DNSBindError>([&] { DNSName name(r.labels); }), r.error);
  }
  EXPECT_EQ(DNSName(std::vector<std::string>{"Foo Bar"}).labels(), std::vector<std::string>{"foo bar"});
  // Full Unicode lower-casing: "ÄÖ" becomes "äö".
  EXPECT_EQ(DNSName(std::vector<std::string>{"\xC3\x84\xC3\x96"}).labels(),
            std::vector<std::string>{"\xC3\xA4\xC3\xB6"});
}

// Each label is preceded by its length and a zero byte ends the name, 13 bytes in all. The writing
// tests expect these bytes and the reading tests build their messages on them.
const Buffer exampleCom = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};

TEST(DNSNameTest, WritesWireForm) {
  struct Row {
    std::size_t bufferSize;
    std::size_t offset;
    std::string error;  // empty: written
  };
  // "example" takes 8 bytes and "com" 4, so 12 bytes hold both labels and only the terminator
  // fails. A label needs room for its length byte and its text together, which is why 8 and 9
  // bytes both fail at "com". Starting at 13 in a buffer of 13 fails at the first label.
  const std::vector<Row> rows = {
      {13, 0, ""},
      {20, 7, ""},
      {12, 0, "failed to marshal DNSName.terminator"},
      {8, 0, "failed to marshal DNSName.label"},  // "com" has no room
      {9, 0, "failed to marshal DNSName.label"},  // room for the length byte only
      {7, 0, "failed to marshal DNSName.label"},
      {13, 13, "failed to marshal DNSName.label"},
      {0, 0, "failed to marshal DNSName.label"},
  };
  DNSName name("example.com");
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.bufferSize << " @" << r.offset);
    // Filled with 0xFF so that a terminator that was never written cannot pass for a zero already
    // there.
    Buffer buffer(r.bufferSize, 0xFF);
    std::size_t end = 0;
    EXPECT_EQ(testsupport::messageThrownBy<DNSBindError>([&] { end = name.appendBuffer(buffer, r.offset); }),
              r.error);
    if (r.error.empty()) {
      // The returned offset counts from the start of the buffer: a write at 7 ends at 20.
      EXPECT_EQ(end, r.offset + 13);
      EXPECT_EQ(Buffer(buffer.begin() + std::ptrdiff_t(r.offset), buffer.begin() + std::ptrdiff_t(end)),
                exampleCom);
    }
  }
  Buffer one(1, 0xFF);
  // The root writes just the terminator, so one byte is enough and an empty buffer fails at the
  // terminator, not at a label.
  EXPECT_EQ(DNSName().appendBuffer(one, 0), 1u);
  EXPECT_EQ(one, Buffer{0});
  Buffer none;
  EXPECT_EQ(testsupport::messageThrownBy<DNSBindError>([&] { DNSName().appendBuffer(none, 0); }),
            "failed to marshal DNSName.terminator");
}

Buffer concat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A chain of `count` pointers, each to the one before, after example.com at 0.
Buffer pointerChain(int count) {
  // With the name filling bytes 0 to 12, the pointers sit at 13, 15, 17 and so on. The first
  // points to 0, the second to 13, the third to 15. The last one starts two bytes before the end,
  // which is where the chain tests begin reading.
  Buffer buffer = exampleCom;
  std::size_t previous = 0;
  for (int i = 0; i < count; ++i) {
    std::size_t here = buffer.size();
    // The two top bits mark a pointer and the other 14 hold the offset, high bits first. An offset
    // of 0x4000 or more would spill into the mark, but these chains stay far below it.
    buffer.push_back(std::uint8_t(0xC0 | (previous >> 8)));
    buffer.push_back(std::uint8_t(previous & 0xFF));
    previous = here;
  }
  return buffer;
}

TEST(DNSNameTest, ReadsWireForm) {
  struct Row {
    std::string what;
    Buffer buffer;
    std::size_t offset;
    std::string expected;  // the name read, or the error text
    std::size_t next = 0;
  };
  const Buffer chainOfTen = pointerChain(10);
  const Buffer chainOfEleven = pointerChain(11);
  // The next offset is the one after the first pointer met, not after the place it leads to: the
  // pointer at 13 gives 15. Pointers must lead backwards, so one to itself or ahead is refused
  // even where a valid root byte waits, and ten may be followed but not eleven. The length byte 64
  // has neither pointer bit pattern nor an allowed length; it is read as a plain length and
  // refused by the label rule.
  const std::vector<Row> rows = {
      {"plain name", exampleCom, 0, "example.com.", 13},
      {"root", {0}, 0, ".", 1},
      {"pointer back", concat({exampleCom, {0xC0, 0x00}}), 13, "example.com.", 15},
      {"label then pointer", concat({exampleCom, {3, 'w', 'w', 'w', 0xC0, 0x00, 0xAA}}), 13,
       "www.example.com.", 19},
      {"upper case lowered", {3, 'W', 'w', 'W', 0}, 0, "www.", 5},
      {"chain of ten", chainOfTen, chainOfTen.size() - 2, "example.com.", chainOfTen.size()},
      {"eleventh pointer", chainOfEleven, chainOfEleven.size() - 2, "failed to unmarshal DNSName.pointer"},
      {"pointer to itself", {0xC0, 0x00}, 0, "failed to unmarshal DNSName.pointer"},
      {"pointer forward", {0xC0, 0x02, 0}, 0, "failed to unmarshal DNSName.pointer"},
      {"pointer missing second byte", concat({exampleCom, {0xC0}}), 13,
       "failed to unmarshal DNSName.pointer"},
      {"start outside", exampleCom, 13, "failed to unmarshal DNSName.name"},
      {"empty buffer", {}, 0, "failed to unmarshal DNSName.name"},
      {"label past the end", {5, 'a', 'b'}, 0, "failed to unmarshal DNSName.label"},
      {"label not UTF-8", {2, 0xC3, 0x28, 0}, 0, "failed to unmarshal DNSName.label"},
      {"label ends at the end", {3, 'a', 'b', 'c'}, 0, "failed to unmarshal DNSName.name"},
      {"length 64 refused at the terminator", concat({{64}, Buffer(64, 'a'), {0}}), 0,
       "invalid DNS name: label too long: \"" + letters(64) + "\""},
      {"pointer cut short after a label", {1, 'a', 0xC0}, 0, "failed to unmarshal DNSName.pointer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Starts with a name that no row reads, so that a failed read which changed it would be
    // noticed.
    DNSName name("unchanged.test");
    std::size_t next = 0;
    auto error =
        testsupport::messageThrownBy<DNSBindError>([&] { next = name.bindBuffer(r.buffer, r.offset, 0); });
    if (error.empty()) {
      EXPECT_EQ(name.description(), r.expected);
      EXPECT_EQ(next, r.next);
    } else {
      EXPECT_EQ(error, r.expected);
      EXPECT_EQ(name, DNSName("unchanged.test")) << "a failed read leaves the name alone";
    }
  }
}

TEST(DNSNameTest, PointersCountFromMessageStart) {
  // Five bytes before the message; the pointer 0xC0 0x00 means the message's first byte.
  Buffer buffer = concat({{9, 9, 9, 9, 9}, exampleCom, {0xC0, 0x00}});
  DNSName name;
  // The name fills 5 to 17 and the pointer 18 and 19, so reading ends at 20. Counted from the
  // buffer's start instead, offset 0 would hit the lead bytes of 9.
  EXPECT_EQ(name.bindBuffer(buffer, 18, 5), 20u);
  EXPECT_EQ(name, DNSName("example.com"));
}

TEST(DNSNameTest, WireFormRoundTrips) {
  for (std::string text : {"a.b.c", "example.com", "", "xn--bcher-kva.example", "x_1-2.sub.domain.test"}) {
    SCOPED_TRACE(text);
    DNSName name(text);
    // Exactly size() bytes, so if size() and the writer disagreed, the write would either throw or
    // return another offset.
    Buffer buffer(name.size());
    EXPECT_EQ(name.appendBuffer(buffer, 0), name.size());
    DNSName read;
    EXPECT_EQ(read.bindBuffer(buffer, 0, 0), name.size());
    EXPECT_EQ(read, name);
  }
}

// A response built by dnspython, with names compressed the way real servers
// compress them, read back name by name.
const char* kMessageScript = R"PY(
import dns.message, dns.rrset, dns.rdatatype, dns.rdataclass
q = dns.message.make_query("www.Example.com.", "A")
r = dns.message.make_response(q)
r.answer.append(dns.rrset.from_text("www.example.com.", 60, "IN", "CNAME", "web.example.com."))
r.answer.append(dns.rrset.from_text("web.example.com.", 60, "IN", "CNAME", "host.sub.EXAMPLE.com."))
r.answer.append(dns.rrset.from_text("host.sub.example.com.", 60, "IN", "CNAME", "example.org."))
print(r.to_wire().hex())
names = [q.question[0].name] + [n for rr in r.answer for n in (rr.name, rr[0].target)]
for n in names:
    print(n.to_text().lower())
)PY";

TEST(DNSNameTest, ReadsCompressedNamesOfAnOutsideEncoder) {
  // The python3 first in PATH may be one without the Debian package's modules.
  std::string python;
  for (std::string candidate : {"python3", "/usr/bin/python3"}) {
    // An absolute path is looked up as a file, a bare name through haveProgram. Importing the
    // module then decides, since an interpreter without it is of no use here.
    bool present =
        candidate.front() == '/' ? std::filesystem::exists(candidate) : testsupport::haveProgram(candidate);
    if (present && testsupport::runCommand({candidate, "-c", "import dns.message"}).exitStatus == 0) {
      python = candidate;
      break;
    }
  }
  if (python.empty()) GTEST_SKIP() << "needs python3 with dnspython (python3-dnspython)";
  auto result = testsupport::runCommand({python, "-c", kMessageScript});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;

  std::istringstream lines(result.standardOutput);
  std::string hex;
  std::getline(lines, hex);
  Buffer wire;
  // Two hex digits make one byte; the condition i + 1 < size leaves out an odd last digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    wire.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  std::vector<std::string> expected;
  for (std::string line; std::getline(lines, line);) expected.push_back(line);
  // One question name, then owner and target of three records: 1 + 3 × 2 = 7.
  ASSERT_EQ(expected.size(), 7u);

  // The reply holds pointers to the question name at offset 12.
  bool pointerToQuestion = false;
  // The DNS header takes 12 bytes, so the question name starts at 12 and a pointer to it is 0xC0
  // 0x0C. Without such a pointer the reply would not exercise compression, and the test would
  // prove little.
  for (std::size_t i = 12; i + 1 < wire.size(); ++i)
    pointerToQuestion |= wire[i] == 0xC0 && wire[i + 1] == 12;
  ASSERT_TRUE(pointerToQuestion) << hex;

  // Also read it at an offset inside a larger buffer, as a stream reader would.
  for (std::size_t lead : {0u, 3u}) {
    SCOPED_TRACE(lead);
    Buffer buffer(lead, 0xAA);
    buffer.insert(buffer.end(), wire.begin(), wire.end());
    std::vector<std::string> read;
    DNSName name;
    // The third argument is where the message starts; the pointers inside stay relative to it when
    // lead bytes come first.
    std::size_t p = name.bindBuffer(buffer, lead + 12, lead);
    read.push_back(name.description());
    p += 4;  // question type and class
    for (int answer = 0; answer < 3; ++answer) {
      p = name.bindBuffer(buffer, p, lead);
      read.push_back(name.description());
      p += 10;  // type, class, TTL, data length
      // The data of a CNAME record is itself a name, so it is read straight after the fixed
      // fields.
      p = name.bindBuffer(buffer, p, lead);
      read.push_back(name.description());
    }
    // Landing exactly on the end shows that each returned offset was right; one wrong step would
    // shift all later reads.
    EXPECT_EQ(p, buffer.size());
    EXPECT_EQ(read, expected);
  }
}

}  // namespace
