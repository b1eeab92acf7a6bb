// The netlink records name their constants like the socket headers' macros,
// so the session comes before any system header.
#include "VantrelNetlink/NetlinkSession.h"
// clang-format off
#include "sandbox/GuestNetwork.h"
// clang-format on

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "VantrelOS/UniqueDescriptor.h"

namespace sandbox {

namespace {

using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::MACAddress;
using VantrelNetlink::DefaultNetlinkSocket;
using VantrelNetlink::NetlinkDataError;
using VantrelNetlink::NetlinkSession;
using VantrelNetlink::NetlinkSocketError;

NetlinkSession session() {
  // A netlink socket belongs to the network namespace its thread is in when the socket is made, so
  // the place of this call decides which side the session configures.
  return NetlinkSession(std::make_shared<DefaultNetlinkSocket>());
}

// Runs the work with netlink errors turned into system errors.
template <class Work>
void translated(const Work& work) {
  try {
    work();
  } catch (const NetlinkDataError& error) {
    // The kernel reports errors negated, so an rc of -17 becomes error 17 (EEXIST); an error
    // without an rc becomes EIO.
    throw std::system_error(error.rc() ? -*error.rc() : EIO, std::generic_category(), error.description());
  } catch (const NetlinkSocketError& error) {
    throw std::system_error(error.rc() ? -*error.rc() : EIO, std::generic_category(), error.description());
  }
}

void configureGuestEnd(NetlinkSession& guest, const VethPlan& plan, bool withDefaultRoutes) {
  const auto& settings = plan.settings;
  const auto& bytes = plan.macAddress.bytes();
  guest.linkSetAttributes(plan.guestName, MACAddress(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  // The link goes up before the routes are added, because the kernel refuses a route through a
  // link that is down.
  guest.linkSet(plan.guestName, true, settings.mtu);
  if (settings.ipv4Address) guest.addressAdd(plan.guestName, *settings.ipv4Address);
  if (settings.ipv6Address) guest.addressAdd(plan.guestName, *settings.ipv6Address);
  if (!withDefaultRoutes) return;
  if (settings.ipv4Gateway) {
    // The kernel refuses a default route whose gateway it cannot reach directly. With a /24
    // address, a gateway in the same /24 needs nothing more. With a /32 address any other gateway
    // lies outside, so a /32 route to it goes in first, with the interface's address, when there
    // is one, as its source.
    if (!settings.ipv4Address || !settings.ipv4Address->contains(*settings.ipv4Gateway))
      guest.routeAdd(plan.guestName, CIDRv4(*settings.ipv4Gateway, VantrelExtras::Prefix(32)),
                     settings.ipv4Address ? std::optional(settings.ipv4Address->address) : std::nullopt);
    guest.routeAddDefault(plan.guestName, *settings.ipv4Gateway);
  }
  if (settings.ipv6Gateway) {
    // The same for IPv6 with a /128 route. The families are handled apart, so a guest may have a
    // gateway in one, both or neither.
    if (!settings.ipv6Address || !settings.ipv6Address->contains(*settings.ipv6Gateway))
      guest.routeAdd(plan.guestName, CIDRv6(*settings.ipv6Gateway, VantrelExtras::Prefix(128)),
                     settings.ipv6Address ? std::optional(settings.ipv6Address->address) : std::nullopt);
    guest.routeAddDefault(plan.guestName, *settings.ipv6Gateway);
  }
}

}  // namespace

void attachInterfaces(pid_t pid, const std::vector<VethPlan>& plans) {
  if (plans.empty()) return;
  translated([&] {
    auto host = session();
    for (const auto& plan : plans) {
      // Run from the caller's namespace, with the guest end placed in the sandbox's through its
      // pid. A throw part-way leaves the pairs made so far, which removeHostLinks can take away.
      host.linkAddVeth(plan.hostName, plan.guestName, pid);
      host.linkSetAttributes(plan.hostName, std::nullopt, plan.bridge);
      host.linkSet(plan.hostName, true, plan.settings.mtu);
    }
  });

  // The guest ends are set up from a thread that has entered the sandbox's
  // network namespace; the thread and its namespace switch end together.
  VantrelOS::UniqueDescriptor namespaceFile(
      ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!namespaceFile.valid())
    throw std::system_error(errno, std::generic_category(), "sandbox network namespace");
  std::exception_ptr failure;
  // setns moves only the calling thread, so the caller keeps its own network. The join comes
  // before failure is read, so no lock is needed and the captured locals outlive the thread.
  std::thread([&] {
    try {
      if (::setns(namespaceFile.get(), CLONE_NEWNET) != 0)
        throw std::system_error(errno, std::generic_category(), "entering the sandbox network namespace");
      translated([&] {
        auto guest = session();
        // Only the plan at index 0 gets default routes, so the order of the plans matters.
        for (std::size_t index = 0; index < plans.size(); ++index)
          configureGuestEnd(guest, plans[index], index == 0);
      });
    } catch (...) {
      // An exception that left the thread's function would end the process, so it is carried to
      // the caller and thrown again there.
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

void removeHostLinks(const std::vector<std::string>& names) {
  if (names.empty()) return;
  try {
    auto host = session();
    for (const auto& name : names) {
      // Caught for each name, so that one missing link does not keep the rest from being removed;
      // the outer catch covers a session that cannot be opened.
      try {
        host.linkDel(name);
      } catch (const std::exception&) {
        // Gone with the sandbox's namespace, or never made.
      }
    }
  } catch (const std::exception&) {
  }
}

}  // namespace sandbox
