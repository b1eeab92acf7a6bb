/*
 * Fills the five capability sets of a guest process, either one by one or from a single list, and
 * turns them into the OCI form. The two shared presets are built through the same constructors as
 * a caller's own sets, and toOCI() reads the sets without changing them. What stays empty here is
 * absent there, not an empty list.
 */
#include "Vantrel/LinuxCapabilities.h"

namespace Vantrel {

using VantrelOS::CapabilityName;

LinuxCapabilities::LinuxCapabilities(std::vector<CapabilityName> bounding,
                                     std::vector<CapabilityName> effective,
                                     std::vector<CapabilityName> inheritable,
                                     std::vector<CapabilityName> permitted,
                                     std::vector<CapabilityName> ambient)
    : bounding(std::move(bounding)),
      effective(std::move(effective)),
      inheritable(std::move(inheritable)),
      permitted(std::move(permitted)),
      ambient(std::move(ambient)) {}

LinuxCapabilities::LinuxCapabilities(const std::vector<CapabilityName>& capabilities)
    : bounding(capabilities), effective(capabilities), permitted(capabilities) {}

const LinuxCapabilities& LinuxCapabilities::defaultOCICapabilities() {
  // Built once, on the first call, even when several threads call together; callers share the one
  // object.
  static const LinuxCapabilities capabilities(std::vector<CapabilityName>{
      CapabilityName::chown, CapabilityName::dacOverride, CapabilityName::fsetid, CapabilityName::fowner,
      CapabilityName::mknod, CapabilityName::netRaw, CapabilityName::setgid, CapabilityName::setuid,
      CapabilityName::setfcap, CapabilityName::setpcap, CapabilityName::netBindService,
      CapabilityName::sysChroot, CapabilityName::kill, CapabilityName::auditWrite});
  return capabilities;
}

const LinuxCapabilities& LinuxCapabilities::allCapabilities() {
  static const LinuxCapabilities capabilities = [] {
    const auto all = CapabilityName::allCases();
    // The one-list constructor would leave inheritable and ambient empty, so each set is passed.
    return LinuxCapabilities(all, all, all, all, all);
  }();
  return capabilities;
}

namespace {

std::optional<std::vector<std::string>> names(const std::vector<CapabilityName>& set) {
  if (set.empty()) return std::nullopt;
  std::vector<std::string> result;
  result.reserve(set.size());
  for (const auto capability : set) result.push_back(capability.description());
  return result;
}

}  // namespace

VantrelOCI::LinuxCapabilities LinuxCapabilities::toOCI() const {
  // Filled by position with values of one type, so a swapped pair would compile unnoticed.
  return {names(bounding), names(effective), names(inheritable), names(permitted), names(ambient)};
}

}  // namespace Vantrel
