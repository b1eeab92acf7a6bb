// Serves the standard handler chain (validator, host table, no-such-domain)
// over UDP on 127.0.0.1 until interrupted, with the host table read from a
// hosts file ("address name" lines), so that another server can be given
// the same file.
//
//   dnsBenchServer <hosts file> <port>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "DNSServer/DNSServer.h"
#include "DNSServer/Handlers/CompositeResolver.h"
#include "DNSServer/Handlers/HostTableResolver.h"
#include "DNSServer/Handlers/NxDomainResolver.h"
#include "DNSServer/Handlers/StandardQueryValidator.h"
#include "VantrelExtras/CancellationError.h"

using namespace DNSServer;

namespace {

std::map<std::string, VantrelExtras::IPv4Address> readHosts(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::map<std::string, VantrelExtras::IPv4Address> hosts;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string address, name;
    if (fields >> address >> name) hosts.emplace(name, VantrelExtras::IPv4Address(address));
  }
  return hosts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: dnsBenchServer <hosts file> <port>\n";
    return 2;
  }
  try {
    auto table = std::make_shared<HostTableResolver>(readHosts(argv[1]), 300);
    auto chain = std::make_shared<StandardQueryValidator>(std::make_shared<CompositeResolver>(
        std::vector<AnyDNSHandler>{table, std::make_shared<NxDomainResolver>(300)}));
    const DNSServer::DNSServer server(chain);

    // SIGINT and SIGTERM end the run through its stop token.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::jthread serving([&](std::stop_token stop) {
      try {
        server.run("127.0.0.1", std::stoi(argv[2]), stop);
      } catch (const VantrelExtras::CancellationError&) {
      } catch (const std::exception& error) {
        std::cerr << "dnsBenchServer: " << error.what() << "\n";
        std::_Exit(1);
      }
    });
    int received = 0;
    sigwait(&signals, &received);
    serving.request_stop();
  } catch (const std::exception& error) {
    std::cerr << "dnsBenchServer: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
