/*
 * Reads name servers from resolv.conf text, keeps them until the file's modification time changes,
 * and relays DNS queries to them as bytes, in file order. The forwarding method asks each server
 * through one helper that stamps a random id on the query and checks the reply, first over UDP and
 * then over TCP when the reply is truncated. The asker's id goes back in last. The cached list is
 * shared between threads under a mutex.
 */
#include "apiserver/HostResolvers.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "apiserver/UpstreamExchange.h"

namespace apiserver {

using DNSServer::Transport;
using VantrelExtras::IPAddress;

namespace {

// Enough for any resolv.conf; more is not read.
constexpr std::size_t fileLimit = 64 * 1024;
constexpr std::size_t maxNameservers = 3;

// The largest reply a TCP asker can take.
constexpr std::size_t streamLimit = 65535;

// Labels "db" and "test" give "db.test."; the root name has no labels and gives ".".
std::string nameOf(const WireQuery& parsed) {
  std::string name;
  for (const auto& label : parsed.labels) name += label + ".";
  return name.empty() ? "." : name;
}

}  // namespace

std::vector<IPAddress> nameserversOf(const std::string& resolvConf) {
  std::vector<IPAddress> servers;
  std::istringstream lines(resolvConf);
  std::string line;
  // The limit counts addresses accepted, not lines seen, so a bad address does not use up a place.
  while (std::getline(lines, line) && servers.size() < maxNameservers) {
    std::istringstream words(line);
    std::string keyword, address;
    // A blank line or a lone keyword fails the extraction, and words after the address are
    // ignored.
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    try {
      servers.emplace_back(address);
    } catch (const std::exception&) {
      // Not an address: skipped.
    }
  }
  return servers;
}

std::filesystem::path HostResolvers::configuredFile() {
  const char* setting = std::getenv(fileVariable);
  return setting && *setting ? std::filesystem::path(setting) : std::filesystem::path(defaultFile);
}

std::vector<IPAddress> HostResolvers::nameservers() {
  std::lock_guard lock(mutex_);
  std::error_code error;
  // The time is taken before the text is read, so a write that lands in between shows up as a
  // change on the next call.
  const auto changed = std::filesystem::last_write_time(file_, error);
  if (error) return {};
  // Any difference counts, not only a later time, so a file replaced by an older one is read
  // again.
  if (!read_ || changed != readAt_) {
    std::ifstream file(file_);
    std::string text(fileLimit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reading a file shorter than the buffer sets the stream's failure state, so the count tells
    // how much text there is.
    text.resize(static_cast<std::size_t>(file.gcount()));
    nameservers_ = nameserversOf(text);
    readAt_ = changed;
    read_ = true;
  }
  return nameservers_;
}

ForwardingResolver::ForwardingResolver(std::shared_ptr<HostResolvers> resolvers, std::vector<IPAddress> skip,
                                       std::chrono::milliseconds timeout, int port,
                                       std::shared_ptr<spdlog::logger> log)
    : resolvers_(std::move(resolvers)),
      skip_(std::move(skip)),
      timeout_(timeout),
      port_(port),
      log_(std::move(log)) {}

std::vector<std::uint8_t> ForwardingResolver::forward(std::span<const std::uint8_t> query,
                                                      Transport transport) const {
  return forward(query, readQuery(query), transport);
}

template <class Exchange>
std::optional<std::vector<std::uint8_t>> ForwardingResolver::ask(const IPAddress& server,
                                                                 std::vector<std::uint8_t>& asked,
                                                                 const WireQuery& parsed,
                                                                 Exchange exchange) const {
  // An id of the gateway's own for every exchange: a third party that guessed
  // the asker's id cannot slip a reply in, and a late reply to an earlier
  // exchange is not taken for this one.
  static thread_local std::mt19937 random{std::random_device{}()};
  const auto id = static_cast<std::uint16_t>(random());
  // The buffer is changed in place, so the reply is checked against the very bytes that were sent.
  setId(asked, id);
  auto reply = exchange(server, port_, asked, timeout_);
  if (!reply) return std::nullopt;
  try {
    checkReply(*reply, id, asked, parsed);
  } catch (const std::runtime_error& error) {
    if (log_) log_->warn("the reply of resolver {} is ignored: {}", server.description(), error.what());
    return std::nullopt;
  }
  return reply;
}

std::vector<std::uint8_t> ForwardingResolver::forward(std::span<const std::uint8_t> query,
                                                      const WireQuery& parsed, Transport transport) const {
  const std::size_t limit = transport == Transport::datagram ? parsed.udpLimit : streamLimit;
  std::vector<std::uint8_t> asked(query.begin(), query.end());
  for (const auto& server : resolvers_->nameservers()) {
    if (std::find(skip_.begin(), skip_.end(), server) != skip_.end()) continue;
    auto reply = ask(server, asked, parsed, exchangeUDP);
    if (!reply) continue;
    if (isTruncated(*reply)) {
      // For a UDP asker, a whole reply over the limit is dropped and the truncated one kept: with
      // a limit of 1232 and a TCP reply of 3000 bytes, the asker gets the flag and comes back over
      // TCP.
      if (auto whole = ask(server, asked, parsed, exchangeTCP); whole && whole->size() <= limit)
        reply = std::move(whole);
    }
    // Only the upstream's UDP reply can still be too long here.
    if (reply->size() > limit) reply = truncatedReply(*reply, parsed);
    setId(*reply, parsed.id);
    return *reply;
  }
  // Also reached when the file names no servers or all of them are skipped.
  throw std::runtime_error("no host resolver answered for " + nameOf(parsed));
}

}  // namespace apiserver
