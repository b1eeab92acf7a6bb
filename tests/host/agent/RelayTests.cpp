/*
 * Sends one line through two chained socket relays and back. The host dials outPort, the outOf
 * relay passes the bytes to the guest's socket, the into relay carries them on to echoPort, and a
 * thread on the host answers along the same path. The relay that creates the guest's socket is set
 * up first and stopped last, because the other one connects to it.
 */
#include <thread>

#include "AgentGuest.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelError/VantrelError.h"

namespace {

using agenttests::accept;
using agenttests::AgentGuest;
using agenttests::readUntil;
using agenttests::writeAll;
using Vantrel::UnixSocketConfiguration;

using AgentRelays = AgentGuest;

TEST_F(AgentRelays, BothDirectionsCarryAnEcho) {
  // A host socket relayed into the guest at /run/relay/echo.sock, whose
  // clients reach the host's echo on port `echoPort`; and that guest socket
  // relayed back out on guest port `outPort`, which the host dials.
  const auto echoPort = nextPort();
  const std::uint32_t outPort = 5100;
  auto echoListener = vm->listen(echoPort);
  // The thread serves a single connection. It catches exceptions itself, since one that left the
  // thread would end the whole test program.
  std::thread echo([&] {
    try {
      auto connection = accept(*echoListener);
      const auto line = readUntil(connection, "\n");
      writeAll(connection, "echo:" + line);
      connection.close();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  });

  const UnixSocketConfiguration into("/host/echo.sock", "/run/relay/echo.sock", std::filesystem::perms(0660),
                                     UnixSocketConfiguration::Direction::into);
  const UnixSocketConfiguration outOf("/run/relay/echo.sock", "/host/out.sock", std::nullopt,
                                      UnixSocketConfiguration::Direction::outOf);
  agent->relaySocket(echoPort, into);
  agent->relaySocket(outPort, outOf);
  const auto status = agent->stat("/run/relay/echo.sock");
  EXPECT_TRUE(S_ISSOCK(status.mode));
  // The mask drops the file type bits and leaves the permissions that the into relay was given.
  EXPECT_EQ(status.mode & 0777, 0660u);

  auto connection = vm->dial(outPort);
  writeAll(connection, "ping\n");
  // The reply "echo:ping\n" itself ends in "ping\n", so reading up to that mark yields all of it.
  EXPECT_EQ(readUntil(connection, "ping\n"), "echo:ping\n");
  connection.close();
  echo.join();

  agent->stopSocketRelay(outOf);
  agent->stopSocketRelay(into);
  // Stopping must undo everything: the port refuses, the socket file is gone, and a relay already
  // stopped is an error to stop again.
  EXPECT_THROW(vm->dial(outPort), std::exception);
  EXPECT_THROW(agent->stat("/run/relay/echo.sock"), VantrelError);
  EXPECT_THROW(agent->stopSocketRelay(into), Vantrel::SandboxContext::RPCError);
  echoListener->finish();
}

}  // namespace
