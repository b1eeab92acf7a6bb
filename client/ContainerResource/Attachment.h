// How a container joins a network: the attachment asked for, and the one the
// platform realised with the addresses it assigned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "JSONCoding/JSONCoding.h"
#include "VantrelExtras/CIDR.h"
#include "VantrelExtras/IPv4Address.h"
#include "VantrelExtras/MACAddress.h"

namespace ContainerResource {

// What is asked for on one network. The fields are set by the constructor and can only be read
// through the accessors; nothing is checked here, so an empty hostname or an MTU of 0 is stored as
// given.
class AttachmentOptions {
 public:
  AttachmentOptions(std::string hostname, std::optional<VantrelExtras::MACAddress> macAddress,
                    std::optional<std::uint32_t> mtu)
      : hostname_(std::move(hostname)), macAddress_(macAddress), mtu_(mtu) {}

  const std::string& hostname() const { return hostname_; }
  const std::optional<VantrelExtras::MACAddress>& macAddress() const { return macAddress_; }
  const std::optional<std::uint32_t>& mtu() const { return mtu_; }

 private:
  std::string hostname_;
  std::optional<VantrelExtras::MACAddress> macAddress_;
  // An empty optional means that no MTU was asked for, and the key is then left out of the JSON; 0
  // is a value like any other and is written.
  std::optional<std::uint32_t> mtu_;
};

// Pairs the network to join with the options for joining it. A container's configuration holds a
// list of these under "networks".
class AttachmentConfiguration {
 public:
  AttachmentConfiguration(std::string network, AttachmentOptions options)
      : network_(std::move(network)), options_(std::move(options)) {}

  const std::string& network() const { return network_; }
  const AttachmentOptions& options() const { return options_; }

 private:
  std::string network_;
  AttachmentOptions options_;
};

// The outcome of joining a network. The IPv4 address and gateway must be there, while the IPv6
// address, MAC address, MTU and variant may be missing. The accessors return references into the
// object, so they must not be used after it is gone.
class Attachment {
 public:
  Attachment(std::string network, std::string hostname, VantrelExtras::CIDRv4 ipv4Address,
             VantrelExtras::IPv4Address ipv4Gateway, std::optional<VantrelExtras::CIDRv6> ipv6Address,
             std::optional<VantrelExtras::MACAddress> macAddress, std::optional<std::uint32_t> mtu,
             std::optional<std::string> variant)
      : network_(std::move(network)),
        hostname_(std::move(hostname)),
        ipv4Address_(std::move(ipv4Address)),
        ipv4Gateway_(ipv4Gateway),
        ipv6Address_(std::move(ipv6Address)),
        macAddress_(macAddress),
        mtu_(mtu),
        variant_(std::move(variant)) {}

  const std::string& network() const { return network_; }
  const std::string& hostname() const { return hostname_; }
  // The container's address with its network's prefix length; the host part is kept.
  const VantrelExtras::CIDRv4& ipv4Address() const { return ipv4Address_; }
  const VantrelExtras::IPv4Address& ipv4Gateway() const { return ipv4Gateway_; }
  const std::optional<VantrelExtras::CIDRv6>& ipv6Address() const { return ipv6Address_; }
  const std::optional<VantrelExtras::MACAddress>& macAddress() const { return macAddress_; }
  const std::optional<std::uint32_t>& mtu() const { return mtu_; }
  const std::optional<std::string>& variant() const { return variant_; }

  // The keys of the JSON form; the last two are older names, read only.
  enum class CodingKeys {
    // The values count up from 0 and serve as indexes into the name table behind stringValue, so
    // inserting or reordering keys needs the same change in that table.
    network,
    hostname,
    ipv4Address,
    ipv4Gateway,
    ipv6Address,
    macAddress,
    mtu,
    variant,
    // Decoding asks for this key only after ipv4Address has failed, and for the next one only
    // after ipv4Gateway has.
    address,
    gateway
  };

 private:
  std::string network_;
  std::string hostname_;
  VantrelExtras::CIDRv4 ipv4Address_;
  VantrelExtras::IPv4Address ipv4Gateway_;
  std::optional<VantrelExtras::CIDRv6> ipv6Address_;
  std::optional<VantrelExtras::MACAddress> macAddress_;
  std::optional<std::uint32_t> mtu_;
  std::optional<std::string> variant_;
};

// The view refers to a string literal and stays valid for the whole run. The key is not
// range-checked, so an integer cast to the enum must be one of the declared values.
std::string_view stringValue(Attachment::CodingKeys key);

}  // namespace ContainerResource

// A specialisation has to be declared before the first code that would instantiate the template
// for this type, so files that encode or decode these records must include this header.
template <>
struct JSONCoding::Coding<ContainerResource::AttachmentOptions> {
  static void encode(Encoder& e, const ContainerResource::AttachmentOptions& value);
  static ContainerResource::AttachmentOptions decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::AttachmentConfiguration> {
  static void encode(Encoder& e, const ContainerResource::AttachmentConfiguration& value);
  static ContainerResource::AttachmentConfiguration decode(const Decoder& d);
};

// The IPv4 address and gateway fall back to the older keys "address" and
// "gateway" when the current ones cannot be read; those are never written.
template <>
struct JSONCoding::Coding<ContainerResource::Attachment> {
  static void encode(Encoder& e, const ContainerResource::Attachment& value);
  static ContainerResource::Attachment decode(const Decoder& d);
};
