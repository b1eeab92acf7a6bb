/*
 * Checks what network interfaces report and the devices they produce. A minimal implementation
 * shows which values the base interface supplies by itself. The NAT and vmnet-backed kinds are
 * then turned into devices through `device()`, which pairs an attachment and a hardware address
 * with the settings meant for the guest. Constructing an interface with unusable values succeeds;
 * the error comes only when a device is requested.
 */
#include <gtest/gtest.h>

#include "VMTestSupport.h"
#include "Vantrel/NATInterface.h"
#include "Vantrel/NATNetworkInterface.h"

using VantrelExtras::CIDRv4;
using VantrelExtras::IPv4Address;
using VantrelExtras::MACAddress;

namespace {

// An interface that gives only what the protocol requires.
class MinimalInterface : public Vantrel::Interface {
 public:
  CIDRv4 ipv4Address() const override { return CIDRv4("10.0.0.2/24"); }
  std::optional<IPv4Address> ipv4Gateway() const override { return std::nullopt; }
  std::optional<MACAddress> macAddress() const override { return std::nullopt; }
};

TEST(InterfaceTest, ProtocolDefaults) {
  MinimalInterface interface;
  EXPECT_EQ(interface.mtu(), 1500u);
  EXPECT_FALSE(interface.ipv6Address());
  EXPECT_FALSE(interface.ipv6Gateway());
}

TEST(InterfaceTest, NATDevicesCarryTheHardwareAddressAndTheGuestSettings) {
  Vantrel::NATInterface interface(CIDRv4("192.168.64.5/24"), IPv4Address("192.168.64.1"),
                                  VantrelExtras::CIDRv6("fd00::5/64"), VantrelExtras::IPv6Address("fd00::1"),
                                  MACAddress("02:00:00:00:00:01"), 1400);
  // Two calls on one interface: the hardware address stays as configured, but each device gets an
  // attachment object of its own.
  auto first = interface.device();
  auto second = interface.device();
  EXPECT_EQ(first.macAddress.string(), "02:00:00:00:00:01");
  EXPECT_EQ(second.macAddress, first.macAddress);
  EXPECT_NE(first.attachment, second.attachment);
  EXPECT_TRUE(std::dynamic_pointer_cast<sandbox::VZNATNetworkDeviceAttachment>(first.attachment));
  EXPECT_EQ(first.guest.ipv4Address, CIDRv4("192.168.64.5/24"));
  EXPECT_EQ(first.guest.ipv4Gateway, IPv4Address("192.168.64.1"));
  EXPECT_EQ(first.guest.ipv6Address, VantrelExtras::CIDRv6("fd00::5/64"));
  EXPECT_EQ(first.guest.mtu, 1400u);

  // With no address set, each call to `device()` picks a new one and does not keep it, so a caller
  // that needs a stable address has to set it.
  interface.setMacAddress(std::nullopt);
  auto chosenA = interface.device().macAddress;
  auto chosenB = interface.device().macAddress;
  EXPECT_NE(chosenA, chosenB);
  // In the first byte, bit 0 marks multicast and bit 1 local administration. 0x02 & 0x03 gives
  // 0x02 and passes; 0x01 would give 0x01 and fail.
  EXPECT_EQ(chosenA.bytes()[0] & 0x03, 0x02) << "unicast and locally administered";
}

TEST(InterfaceTest, RefusedHardwareAddressesAndMissingNetworks) {
  // The first byte 0x01 has the multicast bit set, which a device's own address may not have.
  Vantrel::NATInterface multicast(CIDRv4("10.0.0.2/24"), std::nullopt, std::nullopt, std::nullopt,
                                  MACAddress("01:00:5e:00:00:01"));
  EXPECT_VANTREL_ERROR(multicast.device(), invalidArgument, "invalid mac address 01:00:5e:00:00:01");

  Vantrel::NATNetworkInterface withoutNetwork(CIDRv4("10.0.0.2/24"), IPv4Address("10.0.0.1"), std::nullopt,
                                              1500);
  EXPECT_FALSE(withoutNetwork.ipv6Address());
  EXPECT_VANTREL_ERROR(withoutNetwork.device(), invalidArgument, "interface has no vmnet network reference");

  auto network = std::make_shared<vmnet::vmnet_network>();
  network->bridgeName = "nvtest";
  Vantrel::NATNetworkInterface onNetwork(CIDRv4("10.0.0.2/24"), IPv4Address("10.0.0.1"), network,
                                         std::nullopt, 9000);
  auto device = onNetwork.device();
  auto attachment = std::dynamic_pointer_cast<sandbox::VZVmnetNetworkDeviceAttachment>(device.attachment);
  ASSERT_TRUE(attachment);
  // The attachment must hold the very network object passed in, as this compares pointers, not
  // contents.
  EXPECT_EQ(attachment->network(), network);
  EXPECT_EQ(device.guest.mtu, 9000u);
}

}  // namespace
