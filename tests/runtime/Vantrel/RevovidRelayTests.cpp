/*
 * Covers socket relays and the registration of Rosetta as an emulator, both seen through the
 * requests the agent records. For a relay the direction decides which of the two configured paths
 * belongs to the guest. For Rosetta the share has to be mounted before the emulator entry is
 * registered, and a failed mount ends the sequence.
 */
#include "AgentFixture.h"
#include "Vantrel/SandboxContext/RPCError.h"

namespace {

using Vantrel::UnixSocketConfiguration;
using vantreltest::AgentFixture;
namespace proto = vantreltest::proto;

using RevovidRelay = AgentFixture;

// Both configurations use the same two paths, so only the direction can explain the different
// guest path: the second one for into, the first one for outOf.
TEST_F(RevovidRelay, TheGuestEndOfEitherDirection) {
  const UnixSocketConfiguration into("/tmp/host.sock", "/run/app.sock", std::nullopt,
                                     UnixSocketConfiguration::Direction::into);
  const UnixSocketConfiguration outOf(
      "/tmp/host.sock", "/run/app.sock",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      UnixSocketConfiguration::Direction::outOf);
  revovid.relaySocket(268435456, into);
  revovid.relaySocket(268435457, outOf);
  // Stopping needs no port or path; the id of the configuration is what links it to the relay
  // started above.
  revovid.stopSocketRelay(outOf);
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 3u);
  const auto& first = calls[0].as<proto::ProxyVsockRequest>();
  EXPECT_EQ(first.id(), into.id());
  EXPECT_EQ(first.vsock_port(), 268435456u);
  EXPECT_EQ(first.guestpath(), "/run/app.sock");
  EXPECT_EQ(first.action(), proto::ProxyVsockRequest::INTO);
  EXPECT_FALSE(first.has_guestsocketpermissions());
  const auto& second = calls[1].as<proto::ProxyVsockRequest>();
  EXPECT_EQ(second.guestpath(), "/tmp/host.sock");
  EXPECT_EQ(second.action(), proto::ProxyVsockRequest::OUT_OF);
  // Owner read and write are octal 0400 and 0200, together 0600, which is 384 in decimal.
  EXPECT_EQ(second.guestsocketpermissions(), 384u);
  const auto& stop = calls[2].as<proto::StopVsockProxyRequest>();
  EXPECT_EQ(stop.id(), outOf.id());
}

TEST_F(RevovidRelay, RosettaMountsItsShareThenRegisters) {
  revovid.enableRosetta();
  const auto calls = agent.calls();
  ASSERT_EQ(agent.methods(), (std::vector<std::string>{"Mount", "SetupEmulator"}));
  const auto& mount = calls[0].as<proto::MountRequest>();
  EXPECT_EQ(mount.type() + " " + mount.source() + " " + mount.destination(), "virtiofs rosetta /run/rosetta");
  const auto& entry = calls[1].as<proto::SetupEmulatorRequest>();
  // The binary lies below the mount point /run/rosetta, so the entry would name a file that is not
  // there if the mount did not come first.
  EXPECT_EQ(entry.binary_path(), "/run/rosetta/rosetta");
  EXPECT_EQ(entry.name(), "x86_64");
  EXPECT_EQ(entry.type(), "M");
  EXPECT_EQ(entry.offset(), "");
  EXPECT_EQ(entry.magic(), R"(\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00)");
  // The escapes are sent as text, four characters for each: 17 escapes make 68, and the three
  // plain letters bring it to 71. The mask has 20 escapes, hence 80, and both describe 20 bytes.
  EXPECT_EQ(entry.magic().size(), 71u);
  EXPECT_EQ(entry.mask(),
            R"(\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff)");
  EXPECT_EQ(entry.mask().size(), 80u);
  EXPECT_EQ(entry.flags(), "CF");
}

TEST_F(RevovidRelay, RosettaWhoseMountFailsRegistersNothing) {
  agent.fail("Mount", grpc::StatusCode::NOT_FOUND, "no rosetta share");
  EXPECT_THROW(revovid.enableRosetta(), Vantrel::SandboxContext::RPCError);
  EXPECT_EQ(agent.methods(), std::vector<std::string>{"Mount"});
}

}  // namespace
