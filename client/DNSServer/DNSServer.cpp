/*
 * Binds a datagram channel on a UDP address or a Unix socket path, then handles its packets one at
 * a time on the calling thread until the channel yields no more.
 */
#include "DNSServer/DNSServer.h"

#include <spdlog/logger.h>

#include "DNSServer/Sockets/DatagramChannel.h"

namespace DNSServer {

DNSServer::DNSServer(AnyDNSHandler handler, std::shared_ptr<spdlog::logger> log)
    : handler(std::move(handler)), log_(std::move(log)) {}

namespace {

// Serves until the channel ends; the socket is closed on every way out.
template <class Serve>
void serveThenClose(DatagramChannel& channel, Serve&& serve) {
  try {
    serve();
  } catch (...) {
    channel.close();
    throw;
  }
  channel.close();
}

}  // namespace

void DNSServer::run(const std::string& host, int port, std::stop_token stop) const {
  // Serving uses only this copy, so it does not touch the original object again.
  const DNSServer snapshot = *this;
  auto channel = DatagramChannel::bindUDP(host, port);
  serveThenClose(*channel, [&] { snapshot.serve(*channel, stop, false); });
}

void DNSServer::run(const std::filesystem::path& socketPath, std::stop_token stop) const {
  const DNSServer snapshot = *this;
  auto channel = DatagramChannel::bindUnix(socketPath);
  serveThenClose(*channel, [&] { snapshot.serve(*channel, stop, true); });
}

void DNSServer::serve(DatagramChannel& channel, std::stop_token stop, bool logPackets) const {
  // A null log is allowed; the level is read once, so changing it while serving has no effect
  // here.
  const bool logDebug = logPackets && log_ && log_->should_log(spdlog::level::debug);
  while (auto packet = channel.next(stop)) {
    if (logDebug) log_->debug("received packet from " + packet->remoteAddress.description());
    // An exception from here ends the loop, and run() passes it on after closing the channel.
    handle(channel, *packet);
    if (logDebug) log_->debug("sent packet");
  }
}

}  // namespace DNSServer
