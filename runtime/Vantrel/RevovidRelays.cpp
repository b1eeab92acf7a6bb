// Emulator registration and the guest half of socket relays.
#include "Vantrel/Revovid.h"
#include "Vantrel/SandboxContext/Client.h"

namespace Vantrel {

namespace proto = SandboxContext::proto;

// Copies the entry field by field and adds the interpreter's path, which the entry passed by
// `enableRosetta` does not receive.
void Revovid::setupEmulator(const std::string& binaryPath, const VantrelOS::Binfmt::Entry& configuration) {
  proto::SetupEmulatorRequest request;
  request.set_binary_path(binaryPath);
  request.set_name(configuration.name);
  request.set_type(configuration.type);
  request.set_offset(configuration.offset);
  request.set_magic(configuration.magic);
  request.set_mask(configuration.mask);
  request.set_flags(configuration.flags);
  client_->setupEmulator(request);
}

void Revovid::enableRosetta() {
  // The mount has to succeed first, because the binary registered next lies inside it. If it
  // throws, no emulator is registered.
  mount(VantrelOCI::Mount{"virtiofs", "rosetta", "/run/rosetta", {}, std::nullopt, std::nullopt});
  setupEmulator("/run/rosetta/rosetta", VantrelOS::Binfmt::Entry::amd64());
}

// The direction decides both the guest path and the action. For `into` the socket in the guest is
// the destination; otherwise it is the source.
void Revovid::relaySocket(std::uint32_t vsockPort, const UnixSocketConfiguration& configuration) {
  const bool into = configuration.direction == UnixSocketConfiguration::Direction::into;
  proto::ProxyVsockRequest request;
  request.set_id(configuration.id());
  request.set_vsock_port(vsockPort);
  request.set_guestpath((into ? configuration.destination : configuration.source).string());
  // Left unset when no permissions are configured, rather than sent as zero.
  if (configuration.permissions)
    request.set_guestsocketpermissions(static_cast<std::uint32_t>(*configuration.permissions));
  request.set_action(into ? proto::ProxyVsockRequest::INTO : proto::ProxyVsockRequest::OUT_OF);
  client_->proxyVsock(request);
}

// Only the id is sent, so the configuration must give the same id as the one passed to
// `relaySocket`.
void Revovid::stopSocketRelay(const UnixSocketConfiguration& configuration) {
  proto::StopVsockProxyRequest request;
  request.set_id(configuration.id());
  client_->stopVsockProxy(request);
}

}  // namespace Vantrel
