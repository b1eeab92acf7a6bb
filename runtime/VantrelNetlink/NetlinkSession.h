// Configures Linux links, addresses and routes over routing netlink: each
// operation builds one request of exactly computed length, sends it and reads
// the reply datagrams until the reply is complete. One operation at a time
// per socket, since replies are not matched to requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VantrelExtras/CIDR.h"
#include "VantrelExtras/MACAddress.h"
#include "VantrelNetlink/NetlinkMessages.h"
#include "VantrelNetlink/NetlinkSocket.h"

namespace spdlog {
class logger;
}

namespace VantrelNetlink {

class NetlinkSessionError : public std::exception {
 public:
  enum class Case {
    unexpectedInfo,
    unexpectedOffset,
    unexpectedResultSet,
    invalidIpAddress,
    invalidPrefixLength,
    unexpectedResidualPackets,
  };

  static NetlinkSessionError unexpectedInfo(std::uint16_t type) { return {Case::unexpectedInfo, type, 0}; }
  static NetlinkSessionError unexpectedOffset(std::ptrdiff_t offset, std::ptrdiff_t size) {
    return {Case::unexpectedOffset, offset, size};
  }
  static NetlinkSessionError unexpectedResultSet(std::ptrdiff_t count, std::ptrdiff_t expected) {
    return {Case::unexpectedResultSet, count, expected};
  }
  static NetlinkSessionError invalidIpAddress() { return {Case::invalidIpAddress, 0, 0}; }
  static NetlinkSessionError invalidPrefixLength() { return {Case::invalidPrefixLength, 0, 0}; }
  static NetlinkSessionError unexpectedResidualPackets() { return {Case::unexpectedResidualPackets, 0, 0}; }

  Case kind() const { return case_; }
  // The payload values in order (type; offset and size; count and expected).
  std::ptrdiff_t first() const { return first_; }
  std::ptrdiff_t second() const { return second_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const NetlinkSessionError& a, const NetlinkSessionError& b) {
    return a.case_ == b.case_ && a.first_ == b.first_ && a.second_ == b.second_;
  }

 private:
  NetlinkSessionError(Case kind, std::ptrdiff_t first, std::ptrdiff_t second);
  Case case_;
  std::ptrdiff_t first_;
  std::ptrdiff_t second_;
  std::string description_;
};

class NetlinkSession {
 public:
  using Error = NetlinkSessionError;

  // Without a logger, one labelled "com.veduv.vantrel.netlink" is made.
  explicit NetlinkSession(std::shared_ptr<NetlinkSocket> socket,
                          std::shared_ptr<spdlog::logger> log = nullptr);

  // Every link, or only the named one, in reply order.
  std::vector<LinkResponse> linkGet(const std::optional<std::string>& interface = std::nullopt,
                                    bool includeStats = false);
  void linkSet(const std::string& interface, bool up, std::optional<std::uint32_t> mtu = std::nullopt);
  // Sends nothing when neither a hardware address nor a master is given.
  void linkSetAttributes(const std::string& interface,
                         const std::optional<VantrelExtras::MACAddress>& macAddress = std::nullopt,
                         const std::optional<std::string>& master = std::nullopt);
  void linkAddBridge(const std::string& name);
  // A veth pair: `name` here and `peerName` in the network namespace of the
  // process `peerNamespacePid` (here too when none is given).
  void linkAddVeth(const std::string& name, const std::string& peerName,
                   std::optional<std::int32_t> peerNamespacePid = std::nullopt);
  void linkDel(const std::string& name);
  void addressAdd(const std::string& interface, const VantrelExtras::CIDRv4& ipv4Address);
  void addressAdd(const std::string& interface, const VantrelExtras::CIDRv6& ipv6Address);
  void routeAdd(const std::string& interface, const VantrelExtras::CIDRv4& dstIpv4Addr,
                const std::optional<VantrelExtras::IPv4Address>& srcIpv4Addr = std::nullopt);
  void routeAdd(const std::string& interface, const VantrelExtras::CIDRv6& dstIpv6Addr,
                const std::optional<VantrelExtras::IPv6Address>& srcIpv6Addr = std::nullopt);
  void routeAddDefault(const std::string& interface,
                       const std::optional<VantrelExtras::IPv4Address>& ipv4Gateway);
  void routeAddDefault(const std::string& interface, const VantrelExtras::IPv6Address& ipv6Gateway);

  const std::shared_ptr<NetlinkSocket>& socket() const { return socket_; }
  const std::shared_ptr<spdlog::logger>& log() const { return log_; }

  // One attribute of a request: its value and the length written in its header
  // (4 + the value's size unless given).
  struct Attribute {
    const char* name;
    std::uint16_t type;
    Bytes value;
    std::optional<std::size_t> len = std::nullopt;
  };

 private:
  std::int32_t interfaceIndex(const std::string& name);
  template <class Body>
  Bytes buildRequest(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, const Body& body,
                     const std::vector<Attribute>& attributes) const;
  void send(const Bytes& request);
  template <class Body>
  std::vector<std::pair<Body, std::vector<RTAttributeData>>> receive(std::uint16_t countedType);
  // The attributes from offset up to the message's end; offset ends after the last.
  std::vector<RTAttributeData> walkAttributes(const Bytes& buffer, std::ptrdiff_t& offset,
                                              std::ptrdiff_t messageEnd, std::ptrdiff_t received);
  // Sends the request and requires a reply without any message of that type.
  template <class Body>
  void exchangeExpectingNone(const Bytes& request, std::uint16_t countedType);

  std::shared_ptr<NetlinkSocket> socket_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace VantrelNetlink
