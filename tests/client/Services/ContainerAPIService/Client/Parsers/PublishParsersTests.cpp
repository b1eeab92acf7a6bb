/*
 * Runs the publish-port and publish-socket parsers on literal specifications and compares either
 * the parsed fields or the exact error text. Failures are turned into a string by the shared
 * helper, which yields "ok" when nothing was thrown, so accepted and refused inputs can sit in one
 * table. The port cases touch no outside state. The socket cases work in a temporary directory,
 * because that parser looks at the host path and creates its parent directories.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "TestSupport.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace {

using ContainerAPIClient::Parser;
using parsertests::failure;

std::string port(const std::string& value) {
  std::string text;
  const std::string outcome = failure([&] {
    const ContainerResource::PublishPort p = Parser::publishPort(value);
    text = p.hostAddress().description() + " " + std::to_string(p.hostPort()) + "->" +
           std::to_string(p.containerPort()) + "/" + std::string(ContainerResource::rawValue(p.proto())) +
           " x" + std::to_string(p.count());
  });
  return outcome == "ok" ? text : outcome;
}

TEST(PublishParsers, Ports) {
  // The rows fix boundaries as well as formats: 2 and 65535 are accepted, 0 and 1 are refused. A
  // range includes both ends, so 8000-8002 counts 3, and both sides must count the same. In "1:0"
  // both sides are bad and the host is the one reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"8080:80", "0.0.0.0 8080->80/tcp x1"},
      {"127.0.0.1:8080:80/UDP", "127.0.0.1 8080->80/udp x1"},
      {"[::1]:8080:80", "::1 8080->80/tcp x1"},
      {"[]:8080:80", "0.0.0.0 8080->80/tcp x1"},
      {"8000-8002:9000-9002", "0.0.0.0 8000->9000/tcp x3"},
      {"+8080:+80/tcp", "0.0.0.0 8080->80/tcp x1"},
      {"2:2", "0.0.0.0 2->2/tcp x1"},
      {"65535:65535", "0.0.0.0 65535->65535/tcp x1"},
      {"8080-:80-", "0.0.0.0 8080->80/tcp x1"},
      {"80", "invalidArgument: invalid publish value: 80"},
      {":80:80", "invalidArgument: invalid publish value: :80:80"},
      {"8080:80/sctp", "invalidArgument: invalid publish protocol: sctp"},
      {"8080:80/", "invalidArgument: invalid publish protocol: "},
      {"localhost:8080:80", "invalidArgument: invalid publish IPv4 address: localhost:8080:80"},
      {"[1.2.3.4]:80:80", "invalidArgument: invalid publish IPv6 address: [1.2.3.4]:80:80"},
      {"::1:80:80", "invalidArgument: invalid publish value: ::1:80:80"},
      {"1:80", "invalidArgument: invalid publish host port range: 1"},
      {"0:80", "invalidArgument: invalid publish host port range: 0"},
      {"80:1", "invalidArgument: invalid publish container port range: 1"},
      {"9-8:80", "invalidArgument: invalid publish host port range: 9-8"},
      {"1:0", "invalidArgument: invalid publish host port range: 1"},
      {"8000-8001:80", "invalidArgument: publish host and container port counts are not equal: 8000-8001:80"},
      {"70000:80", "invalidArgument: invalid publish host port: 70000"},
      {"8080:", "invalidArgument: invalid publish container port: "},
      {"a-b-c:80", "invalidArgument: invalid publish host port: a-b-c"},
      {"80:x", "invalidArgument: invalid publish container port: x"},
      {"65535-65535:65535", "0.0.0.0 65535->65535/tcp x1"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(port(value), expected) << value;

  // Duplicates are kept as separate entries, and one bad entry makes the whole list throw.
  const auto list = Parser::publishPorts({"80:80", "80:80"});
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(failure([] {
              Parser::publishPorts({"80:80", "1:1"});
            }),
            "invalidArgument: invalid publish host port range: 1");
}

class PublishSockets : public testing::Test {
 protected:
  testsupport::TemporaryDirectory temporary;
  // Must stay below the directory member: members are initialised in declaration order, and this
  // one reads the other's path.
  const std::string root = temporary.path().string();
};

TEST_F(PublishSockets, HostPathsAreMadeAbsoluteAndTheirDirectoriesCreated) {
  const auto socket = Parser::publishSocket(root + "/x/y/a.sock:/run/a.sock");
  EXPECT_EQ(socket.hostPath, root + "/x/y/a.sock");
  EXPECT_EQ(socket.containerPath, "/run/a.sock");
  EXPECT_FALSE(socket.permissions);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/x/y"));
  // Only the parent directories are made; the socket file itself is not.
  EXPECT_FALSE(std::filesystem::exists(root + "/x/y/a.sock"));

  parsertests::WorkingDirectory inside(temporary.path());
  EXPECT_EQ(Parser::publishSocket("rel.sock:/run/a.sock").hostPath, root + "/rel.sock");
  // The dot segments are gone from the result, although the test never made a directory d.
  EXPECT_EQ(Parser::publishSocket("./d/../r.sock:/r").hostPath, root + "/r.sock");
}

TEST_F(PublishSockets, Refusals) {
  EXPECT_EQ(failure([&] { Parser::publishSocket(root + "/a.sock"); }),
            "invalidArgument: invalid publish-socket format " + root +
                "/a.sock. Expected: host_path:container_path");
  EXPECT_EQ(failure([&] { Parser::publishSocket("a:b:c"); }),
            "invalidArgument: invalid publish-socket format a:b:c. Expected: host_path:container_path");
  // Unlike the host path, a relative container path is refused rather than resolved.
  EXPECT_EQ(failure([&] { Parser::publishSocket(root + "/a.sock:rel"); }),
            "invalidArgument: containerPath must be absolute: rel");

  // A socket that is already there may be in use.
  const std::string socketPath = root + "/in-use.sock";
  VantrelOS::UniqueDescriptor listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // Binding alone puts the socket file on disk; no listen call is needed for the parser to find
  // it.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(failure([&] { Parser::publishSocket(socketPath + ":/run/s.sock"); }),
            "invalidArgument: host socket " + socketPath + " already exists and may be in use");

  // Anything else there is the user's and is left alone.
  testsupport::writeFile(root + "/notes.txt", "keep me");
  EXPECT_EQ(failure([&] { Parser::publishSocket(root + "/notes.txt:/run/s.sock"); }),
            "invalidArgument: host path " + root + "/notes.txt already exists and is not a socket");
  EXPECT_EQ(testsupport::readFile(root + "/notes.txt"), "keep me");
}

}  // namespace
