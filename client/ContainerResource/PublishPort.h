// Host port ranges and Unix-domain sockets published from a container.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelExtras/IPAddress.h"

namespace ContainerResource {

enum class PublishProtocol { tcp, udp };

std::string_view rawValue(PublishProtocol proto);
// Exactly "tcp" or "udp".
std::optional<PublishProtocol> publishProtocolFromRawValue(std::string_view text);
// "tcp" or "udp" in any letter case.
std::optional<PublishProtocol> publishProtocol(std::string_view text);

// A run of `count` consecutive ports, from `hostPort` on the host and from
// `containerPort` in the container; both runs end at 65535 at the latest.
class PublishPort {
 public:
  // VantrelError invalidArgument "invalid port and count: <port>, <count>"
  // when either run is empty or passes 65535 (the host port is checked first).
  PublishPort(VantrelExtras::IPAddress hostAddress, std::uint16_t hostPort, std::uint16_t containerPort,
              PublishProtocol proto, std::uint16_t count);

  const VantrelExtras::IPAddress& hostAddress() const { return hostAddress_; }
  std::uint16_t hostPort() const { return hostPort_; }
  std::uint16_t containerPort() const { return containerPort_; }
  PublishProtocol proto() const { return proto_; }
  std::uint16_t count() const { return count_; }

 private:
  VantrelExtras::IPAddress hostAddress_;
  std::uint16_t hostPort_;
  std::uint16_t containerPort_;
  PublishProtocol proto_;
  std::uint16_t count_;
};

// Whether two ranges share a host port under the same protocol, whatever
// their host addresses.
bool hasOverlaps(const std::vector<PublishPort>& ports);

struct PublishSocket {
  std::filesystem::path containerPath;
  std::filesystem::path hostPath;
  std::optional<std::uint16_t> permissions;

  // VantrelError invalidArgument "containerPath must be absolute: <path>" or
  // "hostPath must be absolute: <path>"; members set later are not checked.
  PublishSocket(std::filesystem::path containerPath, std::filesystem::path hostPath,
                std::optional<std::uint16_t> permissions);
};

}  // namespace ContainerResource

template <>
struct JSONCoding::Coding<ContainerResource::PublishProtocol>
    : JSONCoding::EnumCoding<ContainerResource::PublishProtocol> {
  using T = ContainerResource::PublishProtocol;
  static constexpr std::string_view typeName = "PublishProtocol";
  static constexpr std::array cases{std::pair{T::tcp, std::string_view("tcp")},
                                    std::pair{T::udp, std::string_view("udp")}};
};

// Reading checks the range as the constructor does and lets its VantrelError out.
template <>
struct JSONCoding::Coding<ContainerResource::PublishPort> {
  static void encode(Encoder& e, const ContainerResource::PublishPort& value);
  static ContainerResource::PublishPort decode(const Decoder& d);
};

// Paths travel as plain text; reading also takes "file:" URLs with an empty
// or "localhost" host.
template <>
struct JSONCoding::Coding<ContainerResource::PublishSocket> {
  static void encode(Encoder& e, const ContainerResource::PublishSocket& value);
  static ContainerResource::PublishSocket decode(const Decoder& d);
};
