/*
 * Pins the wire form of the requests that start and stop a vsock relay, and of their replies.
 * Encode cases go through checkEncode and decode cases through checkDecode, so the generated code,
 * protoc and the literal bytes have to agree. The cases centre on which zero values are written
 * and which are dropped.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "WireCheck.h"

namespace {

using namespace com::veduv::vantrel::sandbox::v3;
using sandboxwire::DecodeCase;
using sandboxwire::EncodeCase;

// Leaves the action for the caller to set. The port is 2^28, the smallest number that needs a
// five-byte varint (80 80 80 80 01). The permissions are octal: 0660 is 432, written b0 03, or 48
// + 3 * 128.
ProxyVsockRequest relayInto() {
  ProxyVsockRequest m;
  m.set_id("r1");
  m.set_vsock_port(268435456);
  m.set_guestpath("/run/sockets/r1.sock");
  m.set_guestsocketpermissions(0660);
  return m;
}

TEST(VsockProxyMessages, EncodeAsProtocDoes) {
  const std::vector<EncodeCase> cases = {
      {"relay into the guest: the action is not written", "ProxyVsockRequest",
       [] {
         auto m = relayInto();
         // INTO is the enum's zero value and the field has no presence, so even an explicit set
         // leaves no bytes. OUT_OF in the next case adds 28 01.
         m.set_action(ProxyVsockRequest::INTO);
         return m.SerializeAsString();
       },
       R"(id: "r1" vsock_port: 268435456 guestPath: "/run/sockets/r1.sock" guestSocketPermissions: 432)",
       "0a 02 'r1' 10 80 80 80 80 01 1a 14 '/run/sockets/r1.sock' 20 b0 03"},
      {"relay out of the guest", "ProxyVsockRequest",
       [] {
         auto m = relayInto();
         m.set_action(ProxyVsockRequest::OUT_OF);
         return m.SerializeAsString();
       },
       R"(id: "r1" vsock_port: 268435456 guestPath: "/run/sockets/r1.sock" guestSocketPermissions: 432
          action: OUT_OF)",
       "0a 02 'r1' 10 80 80 80 80 01 1a 14 '/run/sockets/r1.sock' 20 b0 03 28 01"},
      {"permissions 0 are written", "ProxyVsockRequest",
       [] {
         ProxyVsockRequest m;
         m.set_id("r1");
         // Unlike the action, the permissions track presence: an explicit 0 is written as 20 00
         // and differs from leaving them unset.
         m.set_guestsocketpermissions(0);
         return m.SerializeAsString();
       },
       R"(id: "r1" guestSocketPermissions: 0)", "0a 02 'r1' 20 00"},
      {"no permissions", "ProxyVsockRequest",
       [] {
         ProxyVsockRequest m;
         m.set_id("r1");
         return m.SerializeAsString();
       },
       R"(id: "r1")", "0a 02 'r1'"},
      {"stop", "StopVsockProxyRequest",
       [] {
         StopVsockProxyRequest m;
         m.set_id("r1");
         return m.SerializeAsString();
       },
       R"(id: "r1")", "0a 02 'r1'"},
  };
  for (const auto& c : cases) sandboxwire::checkEncode(c);
}

TEST(VsockProxyMessages, DecodeAsProtocDoes) {
  // The enum is open, so the number 5 stays in the action field itself and survives re-encoding.
  const std::vector<DecodeCase> cases = {
      {"a response keeps what it is sent", "ProxyVsockResponse", "0a 01 'x'", R"(1: "x")", "0a 01 'x'"},
      {"the same for stop", "StopVsockProxyResponse", "08 01", "1: 1", "08 01"},
      {"an unnamed action is kept as its number", "ProxyVsockRequest", "28 05", "action: 5", "28 05"},
  };
  for (const auto& c : cases) sandboxwire::checkDecode(c);
}

}  // namespace
