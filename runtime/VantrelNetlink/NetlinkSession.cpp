/*
 * Turns calls about links, addresses and routes into rtnetlink messages, and the replies into
 * results or exceptions. Operations on an existing interface first look up its index with a
 * complete exchange of their own, then fill a fixed body and a list of attributes. buildRequest
 * lays these out in one buffer, send passes it to the shared socket, and receive splits the reply
 * datagrams into messages, leaving attributes to walkAttributes. Changes end in
 * exchangeExpectingNone, which waits for the acknowledgement.
 */
#include "VantrelNetlink/NetlinkSession.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>

namespace VantrelNetlink {

using namespace Constants;
using VantrelExtras::BindError;
using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::hexEncodedString;
using VantrelExtras::IPv4Address;
using VantrelExtras::IPv6Address;
using VantrelExtras::MACAddress;

namespace {

// One datagram has to fit whole, because DefaultNetlinkSocket::recv throws on a truncated one
// instead of returning its beginning.
constexpr std::size_t receiveBufferSize = 65536;
constexpr std::size_t maxAttributeLength = 65532;  // the largest whose padded length fits 16 bits

std::string message(NetlinkSessionError::Case kind, std::ptrdiff_t first, std::ptrdiff_t second) {
  switch (kind) {
    case NetlinkSessionError::Case::unexpectedInfo:
      return "unexpected response information, type = " + std::to_string(first);
    case NetlinkSessionError::Case::unexpectedOffset:
      return "unexpected buffer state, offset = " + std::to_string(first) +
             ", size = " + std::to_string(second);
    case NetlinkSessionError::Case::unexpectedResultSet:
      return "unexpected result set size, count = " + std::to_string(first) +
             ", expected = " + std::to_string(second);
    case NetlinkSessionError::Case::invalidIpAddress:
      return "invalid IP address";
    case NetlinkSessionError::Case::invalidPrefixLength:
      return "invalid prefix length";
    case NetlinkSessionError::Case::unexpectedResidualPackets:
      return "unexpected residual response packets";
  }
  return {};
}

// Adding 3 and clearing the two low bits rounds up to a multiple of 4: 9 becomes 12, and 12 stays
// 12.
std::size_t padded(std::size_t length) {
  return (length + 3) & ~std::size_t(3);
}

// Hex of up to `count` bytes at offset, clipped to the buffer.
std::string dump(const Bytes& buffer, std::ptrdiff_t offset, std::ptrdiff_t count) {
  if (offset < 0 || std::size_t(offset) >= buffer.size() || count <= 0) return {};
  auto available = std::min<std::size_t>(std::size_t(count), buffer.size() - std::size_t(offset));
  return hexEncodedString(std::span(buffer).subspan(std::size_t(offset), available));
}

Bytes u32(std::uint32_t value) {
  Bytes bytes(4);
  VantrelExtras::copyIn(bytes, value, 0);
  return bytes;
}

Bytes i32(std::int32_t value) {
  Bytes bytes(4);
  VantrelExtras::copyIn(bytes, value, 0);
  return bytes;
}

// Moves the caller's offset past the signed 32-bit code that opens both NLMSG_DONE and NLMSG_ERROR
// payloads; callers check beforehand that it lies inside the message.
std::int32_t readCode(const Bytes& buffer, std::ptrdiff_t& offset) {
  std::int32_t code = 0;
  offset = VantrelExtras::FieldReader(buffer, offset, "NetlinkErrorMessage").read("error", code).offset();
  return code;
}

template <class Body>
std::string bodyText(const Body& body) {
  return body.description();
}

}  // namespace

// The text is built once here, so that what(), which must not throw, only hands out a stored
// string.
NetlinkSessionError::NetlinkSessionError(Case kind, std::ptrdiff_t first, std::ptrdiff_t second)
    : case_(kind), first_(first), second_(second), description_(message(kind, first, second)) {}

NetlinkSession::NetlinkSession(std::shared_ptr<NetlinkSocket> socket, std::shared_ptr<spdlog::logger> log)
    : socket_(std::move(socket)), log_(std::move(log)) {
  if (!log_)
    log_ = std::make_shared<spdlog::logger>("com.veduv.vantrel.netlink",
                                            std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

// Goes over the attributes twice: first to check lengths and add up the total, then to write into
// a zeroed buffer of that size. A 6-byte hardware address has length 4 + 6 = 10 and takes up 12
// bytes, the last two being padding.
template <class Body>
Bytes NetlinkSession::buildRequest(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                                   const Body& body, const std::vector<Attribute>& attributes) const {
  std::size_t total = NetlinkMessageHeader::size + Body::size;
  for (const auto& attribute : attributes) {
    auto len = attribute.len.value_or(RTAttribute::size + attribute.value.size());
    // The upper limit keeps the later narrowing to 16 bits lossless. A length shorter than header
    // plus value would let the next attribute overwrite the value's end; a longer one leaves zeros
    // after it.
    if (len > maxAttributeLength || len < RTAttribute::size + attribute.value.size())
      throw BindError::sendMarshalFailure("RTAttribute", attribute.name);
    total += padded(len);
  }

  Bytes request(total, 0);
  NetlinkMessageHeader header(std::uint32_t(total), type, flags, seq, socket_->pid());
  auto offset = header.appendBuffer(request, 0);
  offset = body.appendBuffer(request, offset);
  for (const auto& attribute : attributes) {
    auto len = attribute.len.value_or(RTAttribute::size + attribute.value.size());
    auto start = offset;
    offset = RTAttribute{std::uint16_t(len), attribute.type}.appendBuffer(request, offset);
    auto next = VantrelExtras::copyIn(request, attribute.value, offset);
    if (!next) throw BindError::sendMarshalFailure("RTAttribute", attribute.name);
    // Counts from the attribute's start, not from the value's end, so that the next header falls
    // on a multiple of 4.
    offset = start + std::ptrdiff_t(padded(len));
  }
  // Catches a header or body that wrote more or fewer bytes than its size constant promised,
  // before the request is sent.
  if (offset != std::ptrdiff_t(total)) throw Error::unexpectedOffset(offset, std::ptrdiff_t(total));
  return request;
}

void NetlinkSession::send(const Bytes& request) {
  if (log_->should_log(spdlog::level::trace)) {
    log_->trace("SEND-LENGTH: {}", request.size());
    log_->trace("SEND-DUMP: {}", hexEncodedString(request));
  }
  auto sent = socket_->send(request.data(), request.size(), 0);
  if (sent != std::ptrdiff_t(request.size()))
    log_->warn("sent length {} not equal to packet length {}", sent, request.size());
}

// Steps from header to header while residual counts down the bytes left. With 20 bytes holding
// attributes of length 9 and 8, the steps are 12 and 8, and residual goes 20, 8, 0. It ends below
// zero if the message length leaves out the last attribute's padding.
std::vector<RTAttributeData> NetlinkSession::walkAttributes(const Bytes& buffer, std::ptrdiff_t& offset,
                                                            std::ptrdiff_t messageEnd,
                                                            std::ptrdiff_t received) {
  std::ptrdiff_t residual = messageEnd - offset;
  const bool tracing = log_->should_log(spdlog::level::trace);
  std::vector<RTAttributeData> attributes;
  if (tracing) log_->trace("RECV-RESIDUAL: {}", residual);
  if (residual < 1) return attributes;
  while (true) {
    if (tracing) log_->trace("  RECV-ATTR-DUMP: dump = {}", dump(buffer, offset, RTAttribute::size));
    RTAttribute attribute;
    // The returned position is not taken over: offset stays at the attribute's start, from which
    // the end check, the value and the step are counted.
    attribute.bindBuffer(buffer, offset);
    if (tracing) log_->trace("  RECV-ATTR: len = {} type = {}", attribute.len, attribute.type);
    // A zero length would never move on, and an attribute reaching past its
    // message would read the next message's bytes as its value.
    if (attribute.len == 0 || offset + std::ptrdiff_t(attribute.len) > messageEnd)
      throw Error::unexpectedOffset(offset + std::ptrdiff_t(attribute.len), received);
    RTAttributeData data{attribute, {}};
    // The value follows the 4-byte header, so a length of 10 yields 6 bytes. For lengths 1 to 3
    // the range would run backwards, so data stays empty.
    if (attribute.len > 3) {
      data.data.assign(buffer.begin() + offset + 4, buffer.begin() + offset + attribute.len);
      if (tracing) log_->trace("  RECV-ATTR-DATA-DUMP: dump = {}", hexEncodedString(data.data));
    }
    attributes.push_back(std::move(data));
    auto step = std::ptrdiff_t(padded(attribute.len));
    offset += step;
    residual -= step;
    if (tracing) log_->trace("RECV-RESIDUAL: {}", residual);
    if (residual < 1) return attributes;
  }
}

// Collects the messages of countedType and skips other types, datagram by datagram, until the last
// message read shows that the reply is complete.
template <class Body>
std::vector<std::pair<Body, std::vector<RTAttributeData>>> NetlinkSession::receive(
    std::uint16_t countedType) {
  const bool tracing = log_->should_log(spdlog::level::trace);
  std::vector<std::pair<Body, std::vector<RTAttributeData>>> results;
  bool first = true;
  while (true) {
    Bytes buffer(receiveBufferSize, 0);
    auto received = socket_->recv(buffer.data(), buffer.size(), 0);
    if (tracing) {
      log_->trace("RECV-LENGTH: {}", received);
      log_->trace("RECV-DUMP: {}", dump(buffer, 0, received));
    }
    // An empty read before any data counts as an empty reply; after the first datagram it is
    // passed over, since the reply is still unfinished.
    if (received == 0) {
      if (first) return results;
      continue;
    }
    if (received < 0 || std::size_t(received) > buffer.size()) throw Error::unexpectedOffset(0, received);
    first = false;

    std::ptrdiff_t offset = 0;
    // Declared outside the inner loop because the flags and type of the datagram's last message
    // decide below whether to read on. received is at least 1 here, so it gets filled in.
    NetlinkMessageHeader header(0, 0, 0, 0, 0);
    while (offset < received) {
      const std::ptrdiff_t messageStart = offset;
      if (tracing)
        log_->trace("RECV-HEADER-DUMP:  dump = {}", dump(buffer, offset, NetlinkMessageHeader::size));
      offset = header.bindBuffer(buffer, offset);
      if (tracing) log_->trace("RECV-HEADER: {}", header.description());
      // A length below the header would not move on; one past the buffer cannot be read.
      const auto messageEnd = messageStart + std::ptrdiff_t(header.len);
      // The comparison is with the buffer, not with received: a message that claims more than
      // arrived can pass here, but is rejected by the check after the loop at the latest.
      if (header.len < NetlinkMessageHeader::size || std::size_t(messageEnd) > buffer.size())
        throw Error::unexpectedOffset(messageEnd, received);

      // Parts that a message's length does not cover are not read: they
      // belong to the next message or to nothing.
      auto requireInside = [&](std::size_t partSize) {
        if (offset + std::ptrdiff_t(partSize) > messageEnd)
          throw Error::unexpectedOffset(offset + std::ptrdiff_t(partSize), received);
      };
      if (header.type == NLMSG_DONE) {
        requireInside(sizeof(std::int32_t));
        auto code = readCode(buffer, offset);
        if (tracing) log_->trace("RECV-ERR-CODE: {}", code);
        if (code != 0) throw NetlinkDataError::responseError(code);
      } else if (header.type == NLMSG_ERROR) {
        // NLMSG_ERROR also serves as the acknowledgement: code 0 means success, and a negative
        // code is a negated errno. After the code comes the header of the request being answered,
        // which is shown in the trace.
        requireInside(sizeof(std::int32_t) + NetlinkMessageHeader::size);
        auto code = readCode(buffer, offset);
        if (tracing) {
          log_->trace("RECV-ERR-CODE: {}", code);
          log_->trace("RECV-ERR-HEADER-DUMP:  dump = {}", dump(buffer, offset, NetlinkMessageHeader::size));
        }
        NetlinkMessageHeader echoed(0, 0, 0, 0, 0);
        offset = echoed.bindBuffer(buffer, offset);
        if (tracing) log_->trace("RECV-ERR-HEADER: {}", echoed.description());
        if (code != 0) throw NetlinkDataError::responseError(code);
      }

      if (header.type == countedType) {
        requireInside(Body::size);
        Body body;
        if (tracing) log_->trace("RECV-INFO-DUMP:  dump = {}", dump(buffer, offset, 16));
        offset = body.bindBuffer(buffer, offset);
        if (tracing) log_->trace("RECV-INFO: {}", bodyText(body));
        auto attributes = walkAttributes(buffer, offset, messageEnd, received);
        results.emplace_back(body, std::move(attributes));
      } else {
        // Jumps over whatever is still unread, such as the rest of the request echoed in an error
        // message or a type that was not asked for.
        offset = messageEnd;
      }
    }
    if (offset != received) throw Error::unexpectedOffset(offset, received);
    // A dump sets NLM_F_MULTI on its messages and finishes with NLMSG_DONE: after a datagram of
    // links the loop reads again, and after the one ending in NLMSG_DONE it returns. A single
    // answer lacks the flag and ends the reply at once.
    bool more = (header.flags & NLM_F_MULTI) && header.type != NLMSG_ERROR && header.type != NLMSG_DONE &&
                header.type != NLMSG_OVERRUN;
    if (!more) return results;
  }
}

// The request has to carry NLM_F_ACK: without it the kernel stays silent on success, and receive
// would wait for a datagram that does not come. The acknowledgement adds no result, so a normal
// return means the change was accepted.
template <class Body>
void NetlinkSession::exchangeExpectingNone(const Bytes& request, std::uint16_t countedType) {
  send(request);
  auto results = receive<Body>(countedType);
  if (!results.empty()) throw Error::unexpectedResultSet(std::ptrdiff_t(results.size()), 0);
}

// This is a full exchange on the same socket, so callers must finish it before they send their own
// request.
std::int32_t NetlinkSession::interfaceIndex(const std::string& name) {
  auto links = linkGet(name, false);
  if (links.size() != 1) throw Error::unexpectedResultSet(std::ptrdiff_t(links.size()), 1);
  return links.front().interfaceIndex();
}

std::vector<LinkResponse> NetlinkSession::linkGet(const std::optional<std::string>& interface,
                                                  bool includeStats) {
  InterfaceInfo body{AF_PACKET, 0, 0, 0, IFF_UP, 0xFFFFFFFFu};
  std::vector<Attribute> attributes{
      {"IFLA_EXT_MASK", IFLA_EXT_MASK,
       u32(includeStats ? RTEXT_FILTER_VF : RTEXT_FILTER_VF | RTEXT_FILTER_SKIP_STATS)}};
  std::uint16_t flags = NLM_F_REQUEST | NLM_F_DUMP;
  if (interface) {
    Bytes name(interface->begin(), interface->end());
    // The padding becomes part of the value: "eth0" needs 5 bytes with its zero, grows to 8, and
    // gets an attribute length of 12.
    name.resize(padded(name.size() + 1), 0);  // a zero byte, then zeros to a multiple of 4
    attributes.push_back({"IFLA_IFNAME", IFLA_IFNAME, std::move(name)});
    // No acknowledgement is requested, because receive returns after the single link message and
    // would leave the acknowledgement queued for the next operation.
    flags = NLM_F_REQUEST;
  }
  send(buildRequest(RTM_GETLINK, flags, randomSequenceNumber(), body, attributes));

  std::vector<LinkResponse> links;
  for (auto& [info, attrs] : receive<InterfaceInfo>(RTM_NEWLINK))
    links.emplace_back(info.index, info.flags, info.type, std::move(attrs));
  return links;
}

void NetlinkSession::linkSet(const std::string& interface, bool up, std::optional<std::uint32_t> mtu) {
  auto index = interfaceIndex(interface);
  // The last field is the change mask. With its bits set the kernel applies the flags field even
  // when that is 0, which is how up = false takes the link down.
  InterfaceInfo body{AF_PACKET, 0, 0, index, up ? IFF_UP : 0u, 0xFFFFFFFFu};
  std::vector<Attribute> attributes;
  if (mtu) attributes.push_back({"IFLA_MTU", IFLA_MTU, u32(*mtu)});
  exchangeExpectingNone<InterfaceInfo>(
      buildRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, randomSequenceNumber(), body, attributes),
      RTM_NEWLINK);
}

void NetlinkSession::linkSetAttributes(const std::string& interface,
                                       const std::optional<MACAddress>& macAddress,
                                       const std::optional<std::string>& master) {
  if (!macAddress && !master) return;
  auto index = interfaceIndex(interface);
  std::vector<Attribute> attributes;
  if (macAddress) attributes.push_back({"IFLA_ADDRESS", IFLA_ADDRESS, macAddress->bytes()});
  if (master) attributes.push_back({"IFLA_MASTER", IFLA_MASTER, i32(interfaceIndex(*master))});
  // Flags and change mask are both 0, so the link's up or down state is left as it is.
  InterfaceInfo body{AF_PACKET, 0, 0, index, 0, 0};
  exchangeExpectingNone<InterfaceInfo>(
      buildRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, randomSequenceNumber(), body, attributes),
      RTM_NEWLINK);
}

// Nests the kind inside IFLA_LINKINFO by hand, since buildRequest writes a flat list. The inner
// attribute has length 4 + 6 + 1 = 11 and is padded to 12; the outer one has length 16.
void NetlinkSession::linkAddBridge(const std::string& name) {
  Bytes nameBytes(name.begin(), name.end());
  nameBytes.push_back(0);
  const std::string kind = "bridge";
  Bytes info(RTAttribute::size);
  RTAttribute{std::uint16_t(RTAttribute::size + kind.size() + 1), IFLA_INFO_KIND}.appendBuffer(info, 0);
  info.insert(info.end(), kind.begin(), kind.end());
  info.resize(padded(info.size() + 1), 0);  // the zero byte and the padding of the kind
  std::vector<Attribute> attributes{{"IFLA_IFNAME", IFLA_IFNAME, std::move(nameBytes)},
                                    {"IFLA_INFO_KIND", IFLA_LINKINFO, std::move(info)}};
  // NLM_F_CREATE with NLM_F_EXCL makes the kernel refuse a name already in use instead of changing
  // the existing link.
  exchangeExpectingNone<InterfaceInfo>(
      buildRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE, randomSequenceNumber(),
                   InterfaceInfo{}, attributes),
      RTM_NEWLINK);
}

// Builds the nesting from the inside out, because a header holds the length of its content. For a
// peer named "eth0" with a namespace pid, peer is 16 + 12 + 8 = 36 bytes, data 40 and infoData 44;
// the kind takes 12, so info ends at 56.
void NetlinkSession::linkAddVeth(const std::string& name, const std::string& peerName,
                                 std::optional<std::int32_t> peerNamespacePid) {
  // One attribute: header, value, zero padding to a multiple of 4.
  auto attribute = [](std::uint16_t type, const Bytes& value) {
    Bytes bytes(RTAttribute::size);
    RTAttribute{std::uint16_t(RTAttribute::size + value.size()), type}.appendBuffer(bytes, 0);
    bytes.insert(bytes.end(), value.begin(), value.end());
    bytes.resize(padded(bytes.size()), 0);
    return bytes;
  };
  auto text = [](const std::string& value) {
    Bytes bytes(value.begin(), value.end());
    bytes.push_back(0);
    return bytes;
  };
  // The peer: an interface message of its own with its name and namespace.
  Bytes peer(InterfaceInfo::size);
  InterfaceInfo{}.appendBuffer(peer, 0);
  auto peerNameAttribute = attribute(IFLA_IFNAME, text(peerName));
  peer.insert(peer.end(), peerNameAttribute.begin(), peerNameAttribute.end());
  if (peerNamespacePid) {
    auto ns = attribute(IFLA_NET_NS_PID, u32(std::uint32_t(*peerNamespacePid)));
    peer.insert(peer.end(), ns.begin(), ns.end());
  }
  auto data = attribute(VETH_INFO_PEER, peer);
  Bytes info = attribute(IFLA_INFO_KIND, text("veth"));
  auto infoData = attribute(IFLA_INFO_DATA, data);
  info.insert(info.end(), infoData.begin(), infoData.end());

  std::vector<Attribute> attributes{{"IFLA_IFNAME", IFLA_IFNAME, text(name)},
                                    {"IFLA_LINKINFO", IFLA_LINKINFO, std::move(info)}};
  exchangeExpectingNone<InterfaceInfo>(
      buildRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE, randomSequenceNumber(),
                   InterfaceInfo{}, attributes),
      RTM_NEWLINK);
}

void NetlinkSession::linkDel(const std::string& name) {
  // An unknown name fails in this lookup, before a delete request is built.
  auto index = interfaceIndex(name);
  InterfaceInfo body{AF_UNSPEC, 0, 0, index, 0, 0};
  exchangeExpectingNone<InterfaceInfo>(
      buildRequest(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, randomSequenceNumber(), body, {}), RTM_DELLINK);
}

namespace {
// NLM_F_EXCL turns an address or route that already exists into an error, and NLM_F_ACK supplies
// the answer that exchangeExpectingNone waits for.
constexpr std::uint16_t createFlags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
}

void NetlinkSession::addressAdd(const std::string& interface, const CIDRv4& ipv4Address) {
  auto index = interfaceIndex(interface);
  AddressInfo body{AF_INET, ipv4Address.prefix.length, 0, RT_SCOPE_UNIVERSE, std::uint32_t(index)};
  auto bytes = ipv4Address.address.bytes();
  // The two attributes differ only on point-to-point links, where IFA_ADDRESS is the peer. The
  // sequence number can be 0 because receive does not compare it.
  exchangeExpectingNone<AddressInfo>(
      buildRequest(RTM_NEWADDR, createFlags, 0, body,
                   {{"IFA_LOCAL", IFA_LOCAL, bytes}, {"IFA_ADDRESS", IFA_ADDRESS, bytes}}),
      RTM_NEWADDR);
}

void NetlinkSession::addressAdd(const std::string& interface, const CIDRv6& ipv6Address) {
  auto index = interfaceIndex(interface);
  // IFA_F_NODAD skips duplicate address detection, so the address is usable without first passing
  // through a tentative phase.
  AddressInfo body{AF_INET6, ipv6Address.prefix.length, IFA_F_NODAD | IFA_F_PERMANENT, RT_SCOPE_UNIVERSE,
                   std::uint32_t(index)};
  exchangeExpectingNone<AddressInfo>(
      buildRequest(RTM_NEWADDR, createFlags, 0, body,
                   {{"IFA_ADDRESS", IFA_ADDRESS, ipv6Address.address.bytes()}}),
      RTM_NEWADDR);
}

void NetlinkSession::routeAdd(const std::string& interface, const CIDRv4& dstIpv4Addr,
                              const std::optional<IPv4Address>& srcIpv4Addr) {
  auto index = interfaceIndex(interface);
  // Link scope and the absence of a gateway make this an on-link route: destinations in the prefix
  // are reached directly through the interface.
  RouteInfo body{
      AF_INET, dstIpv4Addr.prefix.length, 0, 0, RT_TABLE_MAIN, RTPROT_KERNEL, RT_SCOPE_LINK, RTN_UNICAST, 0};
  std::vector<Attribute> attributes{{"RTA_DST", RTA_DST, dstIpv4Addr.address.bytes()}};
  if (srcIpv4Addr) attributes.push_back({"RTA_PREFSRC", RTA_PREFSRC, srcIpv4Addr->bytes()});
  attributes.push_back({"RTA_OIF", RTA_OIF, u32(std::uint32_t(index))});
  // AddressInfo would serve only to parse an RTM_NEWROUTE message in the reply, and such a message
  // makes the call throw in any case.
  exchangeExpectingNone<AddressInfo>(
      buildRequest(RTM_NEWROUTE, createFlags, randomSequenceNumber(), body, attributes), RTM_NEWROUTE);
}

void NetlinkSession::routeAdd(const std::string& interface, const CIDRv6& dstIpv6Addr,
                              const std::optional<IPv6Address>& srcIpv6Addr) {
  auto index = interfaceIndex(interface);
  RouteInfo body{
      AF_INET6, dstIpv6Addr.prefix.length, 0, 0, RT_TABLE_MAIN, RTPROT_STATIC, RT_SCOPE_LINK, RTN_UNICAST, 0};
  std::vector<Attribute> attributes{{"RTA_DST", RTA_DST, dstIpv6Addr.address.bytes()}};
  if (srcIpv6Addr) attributes.push_back({"RTA_PREFSRC", RTA_PREFSRC, srcIpv6Addr->bytes()});
  attributes.push_back({"RTA_OIF", RTA_OIF, u32(std::uint32_t(index))});
  exchangeExpectingNone<AddressInfo>(
      buildRequest(RTM_NEWROUTE, createFlags, randomSequenceNumber(), body, attributes), RTM_NEWROUTE);
}

void NetlinkSession::routeAddDefault(const std::string& interface,
                                     const std::optional<IPv4Address>& ipv4Gateway) {
  auto index = interfaceIndex(interface);
  // Prefix length 0 without an RTA_DST attribute matches every destination. With no gateway the
  // scope narrows to link, and packets go straight out of the interface.
  RouteInfo body{
      AF_INET,     0, 0, 0, RT_TABLE_MAIN, RTPROT_BOOT, ipv4Gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK,
      RTN_UNICAST, 0};
  std::vector<Attribute> attributes;
  if (ipv4Gateway) attributes.push_back({"RTA_GATEWAY", RTA_GATEWAY, ipv4Gateway->bytes()});
  attributes.push_back({"RTA_OIF", RTA_OIF, u32(std::uint32_t(index))});
  exchangeExpectingNone<AddressInfo>(
      buildRequest(RTM_NEWROUTE, createFlags, randomSequenceNumber(), body, attributes), RTM_NEWROUTE);
}

void NetlinkSession::routeAddDefault(const std::string& interface, const IPv6Address& ipv6Gateway) {
  auto index = interfaceIndex(interface);
  RouteInfo body{AF_INET6, 0, 0, 0, RT_TABLE_MAIN, RTPROT_BOOT, RT_SCOPE_UNIVERSE, RTN_UNICAST, 0};
  exchangeExpectingNone<AddressInfo>(buildRequest(RTM_NEWROUTE, createFlags, randomSequenceNumber(), body,
                                                  {{"RTA_GATEWAY", RTA_GATEWAY, ipv6Gateway.bytes()},
                                                   {"RTA_OIF", RTA_OIF, u32(std::uint32_t(index))}}),
                                     RTM_NEWROUTE);
}

}  // namespace VantrelNetlink
