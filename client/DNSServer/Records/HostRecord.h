// An address record, A for an IPv4 address or AAAA for an IPv6 address.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DNSServer/Records/RecordTypes.h"
#include "DNSServer/Records/ResourceRecord.h"
#include "VantrelExtras/IPv4Address.h"
#include "VantrelExtras/IPv6Address.h"

namespace DNSServer {

// How an address kind travels in a record: its byte count, the record type
// that carries it and its bytes in network order.
template <class IP>
struct IPAddressTraits;

template <>
struct IPAddressTraits<VantrelExtras::IPv4Address> {
  // Written as rdlength, so it must equal the length of bytes(). Message::serialize sets aside the
  // same 4 bytes for a host record.
  static constexpr int size = 4;
  static constexpr ResourceRecordType recordType = ResourceRecordType::host;
  static std::array<std::uint8_t, 4> bytes(const VantrelExtras::IPv4Address& ip) {
    return VantrelExtras::IPv4Address::fixedBytes(ip.value);
  }
};

// The zone is not written.
template <>
struct IPAddressTraits<VantrelExtras::IPv6Address> {
  // Matches the 16 bytes Message::serialize sets aside for every record that is not of type host.
  static constexpr int size = 16;
  static constexpr ResourceRecordType recordType = ResourceRecordType::host6;
  static std::array<std::uint8_t, 16> bytes(const VantrelExtras::IPv6Address& ip) {
    return VantrelExtras::IPv6Address::fixedBytes(ip.value);
  }
};

// The primary traits template has no definition, so an address kind without a specialization fails
// this constraint rather than somewhere inside HostRecord.
template <class IP>
concept IPAddressProtocol = requires(const IP& ip) {
  { IPAddressTraits<IP>::size } -> std::convertible_to<int>;
  { IPAddressTraits<IP>::recordType } -> std::convertible_to<ResourceRecordType>;
  IPAddressTraits<IP>::bytes(ip);
  { std::hash<IP>()(ip) } -> std::convertible_to<std::size_t>;
};

// Immutable once built, so one record can be shared between replies. The record type follows from
// the address kind and cannot disagree with it.
template <IPAddressProtocol IP>
class HostRecord final : public ResourceRecord {
 public:
  // The name is stored as given and not checked here; an invalid one shows up when the record is
  // encoded.
  HostRecord(std::string name, std::uint32_t ttl, IP ip,
             ResourceRecordClass recordClass = ResourceRecordClass::internet)
      : name_(std::move(name)), recordClass_(recordClass), ttl_(ttl), ip_(std::move(ip)) {}

  const std::string& name() const override { return name_; }
  ResourceRecordType type() const override { return IPAddressTraits<IP>::recordType; }
  ResourceRecordClass recordClass() const override { return recordClass_; }
  std::uint32_t ttl() const override { return ttl_; }
  const IP& ip() const { return ip_; }

  // Writes at `offset` and returns the offset just past the record. The buffer must already have
  // room: a field that does not fit throws marshalFailure.
  std::size_t appendBuffer(std::vector<std::uint8_t>& buffer, std::size_t offset) const override;

 private:
  std::string name_;
  ResourceRecordClass recordClass_;
  std::uint32_t ttl_;
  IP ip_;
};

// Keeps including files from instantiating the template themselves; they link to the instances in
// HostRecord.cpp.
extern template class HostRecord<VantrelExtras::IPv4Address>;
extern template class HostRecord<VantrelExtras::IPv6Address>;

}  // namespace DNSServer
