// The netlink records name their constants like the socket headers' macros,
// so the session comes before any system header.
#include "VantrelNetlink/NetlinkSession.h"
// clang-format off
#include "vmnet/Bridge.h"
// clang-format on

#include <cerrno>
#include <system_error>

namespace vmnet {

namespace {

bool isExisting(const VantrelNetlink::NetlinkDataError& error) {
  // An error without a code compares unequal to every number, so it is not taken for "exists" and
  // is rethrown by the callers.
  return error.rc() == -EEXIST;
}

// Each step accepts that its result is already there, so the whole sequence can be repeated on a
// finished bridge or run by two processes at once. Nothing is undone when a later step fails; the
// next call continues from what exists.
void configureBridge(const std::string& name, const VantrelExtras::CIDRv4& hostAddress,
                     const std::optional<VantrelExtras::CIDRv6>& hostAddress6) {
  VantrelNetlink::NetlinkSession session(std::make_shared<VantrelNetlink::DefaultNetlinkSocket>());
  try {
    session.linkGet(name);
  } catch (const VantrelNetlink::NetlinkDataError& error) {
    // Only "no such device" leads to making the bridge. Other failures, including those without a
    // code, go up to ensureBridge.
    if (error.rc() != -ENODEV) throw;
    try {
      session.linkAddBridge(name);
    } catch (const VantrelNetlink::NetlinkDataError& raced) {
      if (!isExisting(raced)) throw;
    }
  }
  try {
    session.addressAdd(name, hostAddress);
  } catch (const VantrelNetlink::NetlinkDataError& error) {
    if (!isExisting(error)) throw;
  }
  if (hostAddress6) {
    try {
      session.addressAdd(name, *hostAddress6);
    } catch (const VantrelNetlink::NetlinkDataError& error) {
      if (!isExisting(error)) throw;
    }
  }
  // Done on adopted bridges as well, since whoever made the bridge may not have set it up yet.
  session.linkSet(name, true);
}

}  // namespace

void ensureBridge(const std::string& name, const VantrelExtras::CIDRv4& hostAddress,
                  const std::optional<VantrelExtras::CIDRv6>& hostAddress6) {
  try {
    configureBridge(name, hostAddress, hostAddress6);
  } catch (const VantrelNetlink::NetlinkDataError& error) {
    // Netlink reports errors as negative numbers, so the sign is turned: -EPERM becomes EPERM,
    // which vmnet_network_create tells apart from other failures. EIO stands in when the error has
    // no code.
    throw std::system_error(error.rc() ? -*error.rc() : EIO, std::generic_category(), error.description());
  } catch (const VantrelNetlink::NetlinkSocketError& error) {
    throw std::system_error(error.rc() ? -*error.rc() : EIO, std::generic_category(), error.description());
  }
}

}  // namespace vmnet
