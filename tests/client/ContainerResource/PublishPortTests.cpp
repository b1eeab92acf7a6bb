/*
 * Pins the rules for published ports and published sockets, both when constructed in code and when
 * decoded from JSON. Ports are checked as ranges made of a start and a count, and lists of them
 * for overlaps on the host side. Sockets are checked for absolute paths, which JSON may also give
 * as local file URLs. Tables hold the expected error text, so the order of the checks shows in
 * which error comes out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerResource/PublishPort.h"
#include "RecordTestSupport.h"
#include "VantrelError/VantrelError.h"

namespace {

using ContainerResource::PublishPort;
using ContainerResource::PublishProtocol;
using ContainerResource::PublishSocket;
using VantrelExtras::IPAddress;

// The IPv4 wildcard address, used where the test does not depend on the address.
const IPAddress anyV4("0.0.0.0");

// Builds a port only to see whether the constructor throws, and returns the error text or "no
// error". The arguments are 16 bits wide, so the rows can only hold numbers that already fit a
// port.
std::string constructionFailure(std::uint16_t hostPort, std::uint16_t containerPort, std::uint16_t count) {
  return recordtests::failureOf(
      [&] { PublishPort(anyV4, hostPort, containerPort, PublishProtocol::tcp, count); });
}

// A range covers port to port + count - 1, and that last port may be at most 65535. With a count
// of 65535, port 1 ends at 65535 and passes, while port 2 would end at 65536 and fails. The sum
// needs more than 16 bits, or it would wrap to 0 and look valid. The host and container ranges
// must each fit, and the message names the port that broke the rule.
TEST(PublishPorts, RangesMustBeNonEmptyAndEndBy65535) {
  struct Case {
    std::uint16_t hostPort, containerPort, count;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {65535, 65535, 1, "no error"},
      {0, 0, 1, "no error"},
      {1, 1, 65535, "no error"},
      {65535, 80, 2, "vantrel: invalidArgument: \"invalid port and count: 65535, 2\""},
      {80, 80, 0, "vantrel: invalidArgument: \"invalid port and count: 80, 0\""},
      {8080, 65535, 2, "vantrel: invalidArgument: \"invalid port and count: 65535, 2\""},
      {8080, 65000, 1000, "vantrel: invalidArgument: \"invalid port and count: 65000, 1000\""},
      {65000, 64000, 1000,
       "vantrel: invalidArgument: \"invalid port and count: 65000, 1000\""},  // host first
      {2, 1, 65535, "vantrel: invalidArgument: \"invalid port and count: 2, 65535\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(constructionFailure(c.hostPort, c.containerPort, c.count), c.failure)
        << c.hostPort << " " << c.containerPort << " " << c.count;
}

TEST(PublishPorts, OverlapsAreSharedHostPortsUnderOneProtocol) {
  const IPAddress loopback("127.0.0.1");
  auto port = [](const IPAddress& address, std::uint16_t host, std::uint16_t container, PublishProtocol proto,
                 std::uint16_t count) { return PublishPort(address, host, container, proto, count); };
  struct Case {
    const char* name;
    std::vector<PublishPort> ports;
    bool overlaps;
  };
  // A start of 8000 with count 10 covers 8000 to 8009, so it contains 8005 but only touches a
  // range starting at 8010. A start of 65530 with count 6 reaches exactly 65535, where an end
  // stored as one past the last port would no longer fit in 16 bits.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"range and port inside it",
       {port(anyV4, 8000, 80, PublishProtocol::tcp, 10), port(anyV4, 8005, 90, PublishProtocol::tcp, 1)},
       true},
      {"same port, other protocol",
       {port(anyV4, 8080, 80, PublishProtocol::tcp, 1), port(anyV4, 8080, 80, PublishProtocol::udp, 1)},
       false},
      {"same port, other addresses",
       {port(anyV4, 53, 53, PublishProtocol::udp, 1), port(loopback, 53, 53, PublishProtocol::udp, 1)},
       true},
      {"same container port",
       {port(anyV4, 8080, 80, PublishProtocol::tcp, 1), port(anyV4, 8081, 80, PublishProtocol::tcp, 1)},
       false},
      {"adjacent ranges",
       {port(anyV4, 8000, 80, PublishProtocol::tcp, 10), port(anyV4, 8010, 80, PublishProtocol::tcp, 10)},
       false},
      {"top of the range",
       {port(anyV4, 65530, 1, PublishProtocol::tcp, 6), port(anyV4, 65535, 1, PublishProtocol::tcp, 1)},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerResource::hasOverlaps(c.ports), c.overlaps) << c.name;
}

// A count that is missing or null becomes 1, but an explicit 0 is kept and refused. Decoded values
// meet the same range rule as the constructor, with the same error. A number that does not fit in
// 16 bits fails earlier, as a decoding error that names the member.
TEST(PublishPorts, JSONDefaultsTheCountAndChecksTheRange) {
  struct Case {
    std::string text;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {R"({"hostAddress":"::1","hostPort":80,"containerPort":80,"proto":"tcp"})", "no error"},
      {R"({"hostAddress":"::1","hostPort":80,"containerPort":80,"proto":"tcp","count":null})", "no error"},
      {R"({"hostAddress":"1.2.3.4","hostPort":80,"containerPort":80,"proto":"tcp","count":0})",
       "vantrel: invalidArgument: \"invalid port and count: 80, 0\""},
      {R"({"hostAddress":"1.2.3.4","hostPort":65535,"containerPort":1,"proto":"udp","count":2})",
       "vantrel: invalidArgument: \"invalid port and count: 65535, 2\""},
      {R"({"hostAddress":"1.2.3.4","hostPort":65536,"containerPort":80,"proto":"tcp"})",
       "decoding: dataCorrupted at hostPort: Parsed JSON number <65536> does not fit in UInt16."},
      {R"({"hostAddress":"1.2.3.4","hostPort":-1,"containerPort":80,"proto":"tcp"})",
       "decoding: dataCorrupted at hostPort: Parsed JSON number <-1> does not fit in UInt16."},
      {R"({"hostAddress":"1.2.3.4","hostPort":80,"containerPort":80,"proto":"TCP"})",
       "decoding: dataCorrupted at proto: Cannot initialize PublishProtocol from invalid String value TCP"},
      {R"({"hostAddress":"1.2.3.4","hostPort":80,"proto":"tcp"})",
       "decoding: keyNotFound: No value associated with key \"containerPort\"."},
      {R"({"hostPort":80,"containerPort":80,"proto":"tcp"})",
       "decoding: keyNotFound: No value associated with key \"hostAddress\"."},
  };
  for (const auto& c : cases) EXPECT_EQ(recordtests::decodeFailure<PublishPort>(c.text), c.failure) << c.text;

  // The two ports differ, 80 and 81, so reading the wrong member for containerPort would show.
  auto port = recordtests::decode<PublishPort>(
      R"({"hostAddress":"::1","hostPort":80,"containerPort":81,"proto":"udp"})");
  EXPECT_EQ(port.count(), 1);
  EXPECT_EQ(port.containerPort(), 81);
  EXPECT_EQ(port.proto(), PublishProtocol::udp);
  EXPECT_TRUE(port.hostAddress().isV6());

  // A host address that is no address fails with the address parser's error.
  EXPECT_NE(recordtests::decodeFailure<PublishPort>(
                R"({"hostAddress":"localhost","hostPort":80,"containerPort":80,"proto":"tcp"})"),
            "no error");
}

// As with the network modes, one parser ignores case and the other does not. JSON uses the exact
// spelling, which is why TCP is refused as a proto member in the test above.
TEST(PublishProtocols, TextFormsAndLenientParsing) {
  struct Case {
    const char* text;
    std::optional<PublishProtocol> lenient;
    std::optional<PublishProtocol> exact;
  };
  const std::vector<Case> cases = {
      {"tcp", PublishProtocol::tcp, PublishProtocol::tcp},
      {"udp", PublishProtocol::udp, PublishProtocol::udp},
      {"TCP", PublishProtocol::tcp, std::nullopt},
      {"uDp", PublishProtocol::udp, std::nullopt},
      {"sctp", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainerResource::publishProtocol(c.text), c.lenient) << c.text;
    EXPECT_EQ(ContainerResource::publishProtocolFromRawValue(c.text), c.exact) << c.text;
  }
  // A value-initialized protocol is tcp, so reordering the enumerators would be caught here.
  EXPECT_EQ(PublishProtocol{}, PublishProtocol::tcp);
  EXPECT_EQ(ContainerResource::rawValue(PublishProtocol::udp), "udp");
}

// Both paths must start at the root, and an empty path counts as not absolute. When both are
// wrong, as with a and b, the container path is the one reported.
TEST(PublishSockets, ConstructionNeedsAbsolutePathsContainerPathFirst) {
  struct Case {
    const char* containerPath;
    const char* hostPath;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"/run/a.sock", "/tmp/a.sock", "no error"},
      {"run/a.sock", "/tmp/a.sock",
       "vantrel: invalidArgument: \"containerPath must be absolute: run/a.sock\""},
      {"/run/a.sock", "a.sock", "vantrel: invalidArgument: \"hostPath must be absolute: a.sock\""},
      {"a", "b", "vantrel: invalidArgument: \"containerPath must be absolute: a\""},
      {"", "/b", "vantrel: invalidArgument: \"containerPath must be absolute: \""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordtests::failureOf([&] { PublishSocket(c.containerPath, c.hostPath, std::nullopt); }),
              c.failure)
        << c.containerPath << " " << c.hostPath;

  PublishSocket socket("/run/a.sock", "/tmp/a.sock", std::nullopt);
  socket.hostPath = "relative";  // members written later are not checked
  EXPECT_EQ(socket.hostPath, "relative");
}

TEST(PublishSockets, PathsReadAsTextOrLocalFileURLs) {
  struct Case {
    std::string path;
    std::string result;  // the decoded path, or the failure
  };
  const std::string corrupted = "decoding: dataCorrupted at hostPath: ";
  // The host of a URL may only be empty or localhost in lower case. Percent escapes are decoded,
  // so %20 becomes a space, but a raw space, a broken escape such as %zz and an encoded NUL are
  // malformed. Decoding does not tidy the path: %2e%2e comes out as .. and stays there. A query is
  // dropped.
  const std::vector<Case> cases = {
      {"/tmp/a.sock", "/tmp/a.sock"},
      {"file:///tmp/a%20b.sock", "/tmp/a b.sock"},
      {"file://localhost/tmp/a.sock", "/tmp/a.sock"},
      {"file:/tmp/a.sock", "/tmp/a.sock"},
      {"file://other/tmp/a.sock",
       corrupted + "file URL host must be empty or 'localhost': file://other/tmp/a.sock"},
      {"file://LOCALHOST/tmp/a.sock",
       corrupted + "file URL host must be empty or 'localhost': file://LOCALHOST/tmp/a.sock"},
      {"file:relative/a.sock", corrupted + "decoded socket path must be absolute: file:relative/a.sock"},
      {"file://", corrupted + "decoded socket path is empty: file://"},
      {"", corrupted + "decoded socket path is empty: "},
      {"relative.sock", corrupted + "decoded socket path must be absolute: relative.sock"},
      {"FILE:///tmp/a.sock", corrupted + "decoded socket path must be absolute: FILE:///tmp/a.sock"},
      {"file:///tmp/a b.sock", corrupted + "malformed file URL: file:///tmp/a b.sock"},
      {"file:///tmp/%zz", corrupted + "malformed file URL: file:///tmp/%zz"},
      {"file:///tmp/a%00b", corrupted + "malformed file URL: file:///tmp/a%00b"},
      {"file:///tmp/%2e%2e/etc/x.sock", "/tmp/../etc/x.sock"},
      {"file:///tmp/a.sock?x=1", "/tmp/a.sock"},
  };
  for (const auto& c : cases) {
    // Dumping the path through Json adds the quotes and any escaping, so a row can hold arbitrary
    // characters without breaking the object around it.
    std::string text =
        R"({"containerPath":"/run/a.sock","hostPath":)" + JSONCoding::Json(c.path).dump() + "}";
    std::string outcome;
    try {
      // Reading the member as text keeps the comparison exact; comparing against a resolved path
      // would hide the .. that is meant to remain.
      outcome = recordtests::decode<PublishSocket>(text).hostPath.string();
    } catch (const JSONCoding::DecodingError& error) {
      outcome = "decoding: " + error.description();
    }
    EXPECT_EQ(outcome, c.result) << c.path;
  }
  // The container path is read first.
  EXPECT_EQ(recordtests::decodeFailure<PublishSocket>(R"({"containerPath":"x","hostPath":"y"})"),
            "decoding: dataCorrupted at containerPath: decoded socket path must be absolute: x");
  // With no container path at all, the error is the ordinary one for a missing key and carries no
  // path.
  EXPECT_EQ(recordtests::decodeFailure<PublishSocket>(R"({"hostPath":"/y"})"),
            "decoding: keyNotFound: No value associated with key \"containerPath\".");
}

// Without permissions the key is left out of the output instead of being written as null, though
// null is accepted when reading and means the same.
TEST(PublishSockets, PermissionsAreOptionalSixteenBitModes) {
  PublishSocket without("/run/a.sock", "/tmp/a.sock", std::nullopt);
  EXPECT_EQ(recordtests::encode(without), R"({"containerPath":"\/run\/a.sock","hostPath":"\/tmp\/a.sock"})");
  // The mode is an octal literal: 0600 is 6 * 64 = 384, and JSON carries that decimal number.
  PublishSocket with("/run/a.sock", "/tmp/a.sock", 0600);
  std::string text = recordtests::encode(with);
  EXPECT_EQ(text, R"({"containerPath":"\/run\/a.sock","hostPath":"\/tmp\/a.sock","permissions":384})");
  EXPECT_EQ(recordtests::decode<PublishSocket>(text).permissions, 0600);

  // Ends right after the colon, so each check below adds its own value and the closing brace.
  const std::string base = R"({"containerPath":"/a","hostPath":"/b","permissions":)";
  EXPECT_EQ(recordtests::decode<PublishSocket>(base + "null}").permissions, std::nullopt);
  // 65536 is one more than 16 bits can hold; it must be refused, since cutting it down would turn
  // it into mode 0.
  EXPECT_EQ(recordtests::decodeFailure<PublishSocket>(base + "65536}"),
            "decoding: dataCorrupted at permissions: Parsed JSON number <65536> does not fit in UInt16.");
}

}  // namespace
