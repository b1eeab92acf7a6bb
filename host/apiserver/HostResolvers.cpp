#include "apiserver/HostResolvers.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "DNSServer/Records/HostRecord.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace apiserver {

using DNSServer::Message;
using DNSServer::ResourceRecordType;
using DNSServer::ReturnCode;
using VantrelExtras::IPAddress;

namespace {

// Enough for any resolv.conf; more is not read.
constexpr std::size_t fileLimit = 64 * 1024;
constexpr std::size_t maxNameservers = 3;

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (at + 2 > bytes.size()) throw std::runtime_error("the upstream reply is cut short");
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(read16(bytes, at)) << 16 | read16(bytes, at + 2);
}

// The offset after the name at `at`, which may end in a compression pointer.
std::size_t skipName(std::span<const std::uint8_t> bytes, std::size_t at) {
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= bytes.size()) throw std::runtime_error("the upstream reply is cut short");
    const std::uint8_t length = bytes[at];
    if ((length & 0xC0) == 0xC0) return at + 2;
    if ((length & 0xC0) != 0) throw std::runtime_error("the upstream reply has a bad label");
    if (length == 0) return at + 1;
    at += 1 + length;
  }
  throw std::runtime_error("the upstream reply has too many labels");
}

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

SocketAddress socketAddress(const IPAddress& address, int port) {
  SocketAddress result;
  if (const auto v4 = address.ipv4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(result.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    in.sin_addr.s_addr = htonl(v4->value);
    result.length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(result.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    const auto bytes = VantrelExtras::IPv6Address::fixedBytes(address.ipv6()->value);
    std::copy(bytes.begin(), bytes.end(), in6.sin6_addr.s6_addr);
    result.length = sizeof in6;
  }
  return result;
}

// One exchange with one upstream; none when it does not answer in time.
std::optional<std::vector<std::uint8_t>> exchange(const IPAddress& server, int port,
                                                  const std::vector<std::uint8_t>& query,
                                                  std::chrono::milliseconds timeout) {
  const auto address = socketAddress(server, port);
  VantrelOS::UniqueDescriptor socket(
      ::socket(address.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return std::nullopt;
  // Connected: only the upstream's datagrams arrive.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::send(socket.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
    return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> reply(65535);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wanted{socket.get(), POLLIN, 0};
    if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) continue;
    const auto size = ::recv(socket.get(), reply.data(), reply.size(), 0);
    if (size < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    reply.resize(static_cast<std::size_t>(size));
    return reply;
  }
}

}  // namespace

std::vector<IPAddress> nameserversOf(const std::string& resolvConf) {
  std::vector<IPAddress> servers;
  std::istringstream lines(resolvConf);
  std::string line;
  while (std::getline(lines, line) && servers.size() < maxNameservers) {
    std::istringstream words(line);
    std::string keyword, address;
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
  const auto changed = std::filesystem::last_write_time(file_, error);
  if (error) return {};
  if (!read_ || changed != readAt_) {
    std::ifstream file(file_);
    std::string text(fileLimit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    nameservers_ = nameserversOf(text);
    readAt_ = changed;
    read_ = true;
  }
  return nameservers_;
}

UpstreamAnswer readUpstreamReply(std::span<const std::uint8_t> reply, std::uint16_t id,
                                 ResourceRecordType type) {
  if (reply.size() < Message::headerSize) throw std::runtime_error("the upstream reply is cut short");
  if (read16(reply, 0) != id) throw std::runtime_error("the upstream reply answers another query");
  const auto flags = read16(reply, 2);
  if ((flags & 0x8000) == 0) throw std::runtime_error("the upstream sent a query, not a reply");
  UpstreamAnswer answer{static_cast<ReturnCode>(flags & 0xF), {}};
  const auto questions = read16(reply, 4);
  const auto answers = read16(reply, 6);
  std::size_t at = Message::headerSize;
  for (std::uint16_t index = 0; index < questions; ++index) at = skipName(reply, at) + 4;
  const std::size_t wantedSize = type == ResourceRecordType::host ? 4 : 16;
  for (std::uint16_t index = 0; index < answers; ++index) {
    at = skipName(reply, at);
    const auto recordType = read16(reply, at);
    const auto recordClass = read16(reply, at + 2);
    const auto ttl = read32(reply, at + 4);
    const auto length = read16(reply, at + 8);
    at += 10;
    if (at + length > reply.size()) throw std::runtime_error("the upstream reply is cut short");
    if (recordType == static_cast<std::uint16_t>(type) && recordClass == 1 && length == wantedSize)
      answer.addresses.emplace_back(
          ttl, std::vector<std::uint8_t>(reply.begin() + static_cast<std::ptrdiff_t>(at),
                                         reply.begin() + static_cast<std::ptrdiff_t>(at + length)));
    at += length;
  }
  return answer;
}

ForwardingResolver::ForwardingResolver(std::shared_ptr<HostResolvers> resolvers, std::vector<IPAddress> skip,
                                       std::chrono::milliseconds timeout, int port)
    : resolvers_(std::move(resolvers)), skip_(std::move(skip)), timeout_(timeout), port_(port) {}

std::optional<Message> ForwardingResolver::answer(const Message& query) const {
  if (query.questions.empty()) return std::nullopt;
  const auto& question = query.questions.front();
  if (question.type != ResourceRecordType::host && question.type != ResourceRecordType::host6)
    return DNSServer::replyFrame(query, ReturnCode::notImplemented);

  // An id of our own: a guessed id of the asker's does not let a third party
  // slip a reply in.
  static thread_local std::mt19937 random{std::random_device{}()};
  Message upstreamQuery;
  upstreamQuery.id = static_cast<std::uint16_t>(random());
  upstreamQuery.recursionDesired = true;
  upstreamQuery.questions = {question};
  const auto bytes = upstreamQuery.serialize();

  for (const auto& server : resolvers_->nameservers()) {
    if (std::find(skip_.begin(), skip_.end(), server) != skip_.end()) continue;
    const auto reply = exchange(server, port_, bytes, timeout_);
    if (!reply) continue;
    UpstreamAnswer upstream;
    try {
      upstream = readUpstreamReply(*reply, upstreamQuery.id, question.type);
    } catch (const std::exception&) {
      continue;
    }
    auto message = DNSServer::replyFrame(query, upstream.returnCode);
    message.recursionDesired = query.recursionDesired;
    message.recursionAvailable = true;
    for (const auto& [ttl, address] : upstream.addresses) {
      if (question.type == ResourceRecordType::host)
        message.answers.push_back(std::make_shared<DNSServer::HostRecord<VantrelExtras::IPv4Address>>(
            question.name, ttl, VantrelExtras::IPv4Address(address)));
      else
        message.answers.push_back(std::make_shared<DNSServer::HostRecord<VantrelExtras::IPv6Address>>(
            question.name, ttl, VantrelExtras::IPv6Address(address)));
    }
    return message;
  }
  throw std::runtime_error("no host resolver answered for " + question.name);
}

}  // namespace apiserver
