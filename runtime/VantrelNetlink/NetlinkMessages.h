// The wire records of routing netlink: the message header, the link, address
// and route bodies, route attributes, link statistics, and the constants the
// session writes. Multi-byte fields are in the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "VantrelExtras/ByteBinding.h"

namespace VantrelNetlink {

using VantrelExtras::Bytes;

namespace Constants {
// Also carries acknowledgements: an error number of 0 in its body means success, so the type alone
// does not tell a failure.
inline constexpr std::uint16_t NLMSG_ERROR = 2;
// Ends a reply made of several messages; a reader of a dump goes on receiving until it arrives.
inline constexpr std::uint16_t NLMSG_DONE = 3;
inline constexpr std::uint16_t NLMSG_OVERRUN = 4;
inline constexpr std::uint16_t RTM_NEWLINK = 16;
inline constexpr std::uint16_t RTM_DELLINK = 17;
inline constexpr std::uint16_t RTM_GETLINK = 18;
inline constexpr std::uint16_t RTM_NEWADDR = 20;
inline constexpr std::uint16_t RTM_NEWROUTE = 24;

// Flag bits of the message header's flags field, combined with |.
inline constexpr std::uint16_t NLM_F_REQUEST = 0x1;
inline constexpr std::uint16_t NLM_F_MULTI = 0x2;
// Asks for an answer even on success, which comes as an NLMSG_ERROR message with error number 0.
inline constexpr std::uint16_t NLM_F_ACK = 0x4;
inline constexpr std::uint16_t NLM_F_DUMP = 0x300;  // NLM_F_ROOT | NLM_F_MATCH
// Shares its bit with half of NLM_F_DUMP. Bits from 0x100 up are read by request type: 0x200 means
// "fail if it exists" in a request that creates, but selects entries in one that gets.
inline constexpr std::uint16_t NLM_F_EXCL = 0x200;
inline constexpr std::uint16_t NLM_F_CREATE = 0x400;

// Linux's address family numbers; AF_INET6 in particular has other values on other systems.
inline constexpr std::uint8_t AF_UNSPEC = 0;
inline constexpr std::uint8_t AF_INET = 2;
inline constexpr std::uint8_t AF_INET6 = 10;
inline constexpr std::uint8_t AF_PACKET = 17;

// Attribute numbers have meaning only within their enclosing record: 1 is IFLA_ADDRESS in a link
// message, IFLA_INFO_KIND inside IFLA_LINKINFO, IFA_ADDRESS in an address message and RTA_DST in a
// route message.
inline constexpr std::uint16_t IFLA_ADDRESS = 1;
inline constexpr std::uint16_t IFLA_IFNAME = 3;
inline constexpr std::uint16_t IFLA_MTU = 4;
inline constexpr std::uint16_t IFLA_MASTER = 10;
inline constexpr std::uint16_t IFLA_LINKINFO = 18;
inline constexpr std::uint16_t IFLA_STATS64 = 23;
inline constexpr std::uint16_t IFLA_EXT_MASK = 29;
// This and IFLA_INFO_DATA are nested inside IFLA_LINKINFO, not placed beside it.
inline constexpr std::uint16_t IFLA_INFO_KIND = 1;
inline constexpr std::uint16_t IFLA_INFO_DATA = 2;
inline constexpr std::uint16_t IFLA_NET_NS_PID = 19;
// Nested inside IFLA_INFO_DATA of a veth link; its data starts with an InterfaceInfo record, and
// the peer's own attributes follow.
inline constexpr std::uint16_t VETH_INFO_PEER = 1;
// The RTEXT values are bits for the data of IFLA_EXT_MASK, not attribute numbers.
inline constexpr std::uint32_t RTEXT_FILTER_VF = 1;
// Asks the kernel to omit statistics, in which case getStatistics() finds no attribute and returns
// none.
inline constexpr std::uint32_t RTEXT_FILTER_SKIP_STATS = 8;
inline constexpr std::uint32_t IFF_UP = 0x1;

// On a point-to-point link this is the peer's address and IFA_LOCAL the interface's own; on a
// broadcast link the two are the same.
inline constexpr std::uint16_t IFA_ADDRESS = 1;
inline constexpr std::uint16_t IFA_LOCAL = 2;
// Skips IPv6 duplicate address detection, so the address is usable without that wait.
inline constexpr std::uint8_t IFA_F_NODAD = 0x02;
inline constexpr std::uint8_t IFA_F_PERMANENT = 0x80;

inline constexpr std::uint16_t RTA_DST = 1;
// The data is the index of the outgoing interface, not its name.
inline constexpr std::uint16_t RTA_OIF = 4;
inline constexpr std::uint16_t RTA_GATEWAY = 5;
inline constexpr std::uint16_t RTA_PREFSRC = 7;
inline constexpr std::uint8_t RT_TABLE_MAIN = 254;
inline constexpr std::uint8_t RTPROT_KERNEL = 2;
inline constexpr std::uint8_t RTPROT_BOOT = 3;
inline constexpr std::uint8_t RTPROT_STATIC = 4;
// Scopes narrow as the number grows: 0 is for destinations anywhere, 253 for those directly on the
// link.
inline constexpr std::uint8_t RT_SCOPE_UNIVERSE = 0;
inline constexpr std::uint8_t RT_SCOPE_LINK = 253;
inline constexpr std::uint8_t RTN_UNICAST = 1;
}  // namespace Constants

// A sequence number drawn uniformly from 0 to 4294967294.
std::uint32_t randomSequenceNumber();

// The record that starts each netlink message. size is the encoded length, the sum of the field
// widths, and must change with the fields.
struct NetlinkMessageHeader {
  static constexpr std::size_t size = 16;
  // Counts the whole message, these 16 bytes included: a header with only an InterfaceInfo after
  // it has len 32.
  std::uint32_t len = 0;
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  // The kernel copies a request's number into its replies, which lets a reader match the two.
  std::uint32_t seq = 0;
  // A netlink port number, not necessarily a process id; 0 stands for the kernel.
  std::uint32_t pid = 0;

  // All zero but a random `seq`.
  NetlinkMessageHeader();
  // Takes seq as given and draws no random number, so a header with known contents can be built.
  NetlinkMessageHeader(std::uint32_t len, std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                       std::uint32_t pid)
      : len(len), type(type), flags(flags), seq(seq), pid(pid) {}

  std::ptrdiff_t appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const;
  std::ptrdiff_t bindBuffer(const Bytes& bytes, std::ptrdiff_t offset);
  std::string description() const;

  friend bool operator==(const NetlinkMessageHeader&, const NetlinkMessageHeader&) = default;
};

// The fixed body of link messages; route attributes follow it.
struct InterfaceInfo {
  static constexpr std::size_t size = 16;
  std::uint8_t family = 0;
  std::uint8_t _pad = 0;
  std::uint16_t type = 0;
  std::int32_t index = 0;
  std::uint32_t flags = 0;
  // Selects which bits of flags the kernel applies. To bring a link up, set IFF_UP in both: flags
  // 1 with change 1 leaves the other flags alone.
  std::uint32_t change = 0;

  std::ptrdiff_t appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const;
  std::ptrdiff_t bindBuffer(const Bytes& bytes, std::ptrdiff_t offset);
  std::string description() const;

  friend bool operator==(const InterfaceInfo&, const InterfaceInfo&) = default;
};

// The fixed body of address messages. The address itself is not here but in the IFA attributes
// that follow.
struct AddressInfo {
  static constexpr std::size_t size = 8;
  std::uint8_t family = 0;
  std::uint8_t prefixLength = 0;
  std::uint8_t flags = 0;
  std::uint8_t scope = 0;
  // The same interface number as InterfaceInfo's index, but unsigned here and signed there, so
  // passing one to the other needs a conversion.
  std::uint32_t index = 0;

  std::ptrdiff_t appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const;
  std::ptrdiff_t bindBuffer(const Bytes& bytes, std::ptrdiff_t offset);
  std::string description() const;

  friend bool operator==(const AddressInfo&, const AddressInfo&) = default;
};

// Only ever sent, so it is only encoded.
struct RouteInfo {
  static constexpr std::size_t size = 12;
  std::uint8_t family = 0;
  // The number of leading destination bits that must match; 0 matches every destination, which
  // makes a default route.
  std::uint8_t dstLen = 0;
  std::uint8_t srcLen = 0;
  std::uint8_t tos = 0;
  // One byte wide, so it can name tables up to 255 only.
  std::uint8_t table = 0;
  std::uint8_t proto = 0;
  std::uint8_t scope = 0;
  std::uint8_t type = 0;
  std::uint32_t flags = 0;

  std::ptrdiff_t appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const;
};

// The header before each attribute's data. The data ends at len, but the next attribute starts at
// paddedLen(): 5 bytes of data give len 4 + 5 = 9, and the next header follows at 12.
struct RTAttribute {
  static constexpr std::size_t size = 4;
  std::uint16_t len = 0;  // header included, padding excluded
  std::uint16_t type = 0;

  // len rounded up to a multiple of 4.
  std::uint16_t paddedLen() const { return std::uint16_t((len + 3) & ~3); }

  std::ptrdiff_t appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const;
  std::ptrdiff_t bindBuffer(const Bytes& bytes, std::ptrdiff_t offset);

  friend bool operator==(const RTAttribute&, const RTAttribute&) = default;
};

// An attribute with its data, which starts after the header: getStatistics() decodes it from
// offset 0.
struct RTAttributeData {
  RTAttribute attribute;
  Bytes data;
};

// A counter added here must also enter the field list in the source file and raise size by 8;
// otherwise it is neither sent nor read.
struct LinkStatistics64 {
  static constexpr std::size_t size = 184;
  std::uint64_t rxPackets = 0, txPackets = 0, rxBytes = 0, txBytes = 0, rxErrors = 0, txErrors = 0,
                rxDropped = 0, txDropped = 0, multicast = 0, collisions = 0, rxLengthErrors = 0,
                rxOverErrors = 0, rxCrcErrors = 0, rxFrameErrors = 0, rxFifoErrors = 0, rxMissedErrors = 0,
                txAbortedErrors = 0, txCarrierErrors = 0, txFifoErrors = 0, txHeartbeatErrors = 0,
                txWindowErrors = 0, rxCompressed = 0, txCompressed = 0;

  std::ptrdiff_t appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const;
  std::ptrdiff_t bindBuffer(const Bytes& bytes, std::ptrdiff_t offset);

  friend bool operator==(const LinkStatistics64&, const LinkStatistics64&) = default;
};

// One link as reported, unchanged after construction. The attributes stay in the order given, and
// the lookups return the first of a type, so later duplicates are ignored.
class LinkResponse {
 public:
  LinkResponse(std::int32_t interfaceIndex, std::uint32_t interfaceFlags, std::uint16_t interfaceType,
               std::vector<RTAttributeData> attrDatas)
      : interfaceIndex_(interfaceIndex),
        interfaceFlags_(interfaceFlags),
        interfaceType_(interfaceType),
        attrDatas_(std::move(attrDatas)) {}

  std::int32_t interfaceIndex() const { return interfaceIndex_; }
  std::uint32_t interfaceFlags() const { return interfaceFlags_; }
  std::uint16_t interfaceType() const { return interfaceType_; }
  // Refers into this object, so it must not be kept beyond the response's life.
  const std::vector<RTAttributeData>& attrDatas() const { return attrDatas_; }

  bool isLoopback() const { return interfaceFlags_ & 0x8; }
  // Either flag bit rules the link out whatever its type: type 1 with flags 0x1 gives true, and
  // with flags 0x11 gives false.
  bool isEthernet() const { return !(interfaceFlags_ & (0x8 | 0x10)) && interfaceType_ == 1; }
  // The link-layer address attribute's data, if any.
  std::optional<Bytes> address() const;
  // The 64-bit statistics attribute decoded; throws BindError when too short.
  std::optional<LinkStatistics64> getStatistics() const;

 private:
  std::int32_t interfaceIndex_;
  std::uint32_t interfaceFlags_;
  std::uint16_t interfaceType_;
  std::vector<RTAttributeData> attrDatas_;
};

// Made only through the two factories, which keeps a present rc for response errors and an absent
// one for the unsupported platform.
class NetlinkDataError : public std::exception {
 public:
  static NetlinkDataError responseError(std::int32_t rc) { return NetlinkDataError(rc); }
  static NetlinkDataError unsupportedPlatform() { return NetlinkDataError(std::nullopt); }

  // The kernel's negative error number; none for unsupportedPlatform.
  std::optional<std::int32_t> rc() const { return rc_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // Comparing rc alone is enough, as the description is derived from it; two unsupportedPlatform
  // errors are equal.
  friend bool operator==(const NetlinkDataError& a, const NetlinkDataError& b) { return a.rc_ == b.rc_; }

 private:
  explicit NetlinkDataError(std::optional<std::int32_t> rc);
  std::optional<std::int32_t> rc_;
  std::string description_;
};

}  // namespace VantrelNetlink
