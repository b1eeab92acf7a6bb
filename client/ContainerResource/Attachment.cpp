/*
 * Turns the attachment records into JSON and back. Each encode writes the fields in order, and
 * each decode reads them into locals and then calls the record's constructor, since the records
 * have no setters. A configuration's nested options go through their own coding. Only the realised
 * attachment takes its key names from an enum; the two request records spell theirs as literals,
 * so a key renamed there must change in both encode and decode.
 */
#include "ContainerResource/Attachment.h"

#include <array>

namespace ContainerResource {

// Uses the enum value as an index, so the names must stand in the order in which CodingKeys
// declares them: ipv4Address is 2 and yields the third name, gateway is 9 and yields the last. A
// key added to the enum needs its name at the same position and a larger array size.
std::string_view stringValue(Attachment::CodingKeys key) {
  static constexpr std::array<std::string_view, 10> names{
      "network",    "hostname", "ipv4Address", "ipv4Gateway", "ipv6Address",
      "macAddress", "mtu",      "variant",     "address",     "gateway"};
  return names[static_cast<std::size_t>(key)];
}

}  // namespace ContainerResource

namespace JSONCoding {

using ContainerResource::Attachment;
using ContainerResource::AttachmentConfiguration;
using ContainerResource::AttachmentOptions;
using Key = Attachment::CodingKeys;

namespace {

std::string_view key(Key k) {
  return ContainerResource::stringValue(k);
}

// The value under `current`; when that cannot be read for any reason, the
// value under `older`, whose failure is then the one reported.
template <class T>
T decodeWithFallback(const Decoder& d, Key current, Key older) {
  // A missing key and a malformed value are treated alike: a bad "ipv4Address" beside a good
  // "address" gives the value of "address", with no sign of the first failure.
  try {
    return d.decode<T>(key(current));
  } catch (const std::exception&) {
    return d.decode<T>(key(older));
  }
}

}  // namespace

void Coding<AttachmentOptions>::encode(Encoder& e, const AttachmentOptions& value) {
  e.encode("hostname", value.hostname());
  e.encodeIfPresent("macAddress", value.macAddress());
  e.encodeIfPresent("mtu", value.mtu());
}

AttachmentOptions Coding<AttachmentOptions>::decode(const Decoder& d) {
  d.requireObject();
  auto hostname = d.decode<std::string>("hostname");
  auto macAddress = d.decodeIfPresent<VantrelExtras::MACAddress>("macAddress");
  auto mtu = d.decodeIfPresent<std::uint32_t>("mtu");
  return AttachmentOptions(std::move(hostname), macAddress, mtu);
}

void Coding<AttachmentConfiguration>::encode(Encoder& e, const AttachmentConfiguration& value) {
  e.encode("network", value.network());
  e.encode("options", value.options());
}

AttachmentConfiguration Coding<AttachmentConfiguration>::decode(const Decoder& d) {
  d.requireObject();
  auto network = d.decode<std::string>("network");
  return AttachmentConfiguration(std::move(network), d.decode<AttachmentOptions>("options"));
}

void Coding<Attachment>::encode(Encoder& e, const Attachment& value) {
  e.encode(key(Key::network), value.network());
  e.encode(key(Key::hostname), value.hostname());
  e.encode(key(Key::ipv4Address), value.ipv4Address());
  e.encode(key(Key::ipv4Gateway), value.ipv4Gateway());
  e.encodeIfPresent(key(Key::ipv6Address), value.ipv6Address());
  e.encodeIfPresent(key(Key::macAddress), value.macAddress());
  e.encodeIfPresent(key(Key::mtu), value.mtu());
  e.encodeIfPresent(key(Key::variant), value.variant());
}

Attachment Coding<Attachment>::decode(const Decoder& d) {
  d.requireObject();
  auto network = d.decode<std::string>(key(Key::network));
  auto hostname = d.decode<std::string>(key(Key::hostname));
  // Address and gateway fall back separately, so one record may mix a current key with an older
  // one.
  auto ipv4Address = decodeWithFallback<VantrelExtras::CIDRv4>(d, Key::ipv4Address, Key::address);
  auto ipv4Gateway = decodeWithFallback<VantrelExtras::IPv4Address>(d, Key::ipv4Gateway, Key::gateway);
  auto ipv6Address = d.decodeIfPresent<VantrelExtras::CIDRv6>(key(Key::ipv6Address));
  auto macAddress = d.decodeIfPresent<VantrelExtras::MACAddress>(key(Key::macAddress));
  auto mtu = d.decodeIfPresent<std::uint32_t>(key(Key::mtu));
  auto variant = d.decodeIfPresent<std::string>(key(Key::variant));
  return Attachment(std::move(network), std::move(hostname), std::move(ipv4Address), ipv4Gateway,
                    std::move(ipv6Address), macAddress, mtu, std::move(variant));
}

}  // namespace JSONCoding
