/*
 * Checks a configuration against the host it will run on before a sandbox is made from it.
 * validate() goes from plain ranges to the boot loader and its kernel file, then through the
 * device lists, and the first problem ends it with a VZError carrying a readable text. The upper
 * limits for CPUs and memory are asked from the kernel on each call and nothing is cached, so the
 * same configuration can pass on one host and fail on another.
 */
#include "sandbox/VirtualMachineConfiguration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "sandbox/VZError.h"

namespace sandbox {

namespace {

[[noreturn]] void invalid(const std::string& text) {
  throw VZError(VZError::Code::invalidVirtualMachineConfiguration, text);
}

}  // namespace

std::int64_t VZVirtualMachineConfiguration::maximumAllowedCPUCount() {
  // sysconf gives -1 when it cannot tell; the limit is then 1, which keeps the default cpuCount of
  // 1 valid.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

std::uint64_t VZVirtualMachineConfiguration::maximumAllowedMemorySize() {
  // The physical memory the kernel reports moves a little (memory given back
  // to a hypervisor, for example): rounded up to whole gibibytes, a size
  // taken from it a moment earlier still fits.
  constexpr std::uint64_t gibibyte = 1ull << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // Without usable figures the maximum equals the minimum, so exactly 1 MiB is the one size that
  // still passes and the default of 512 MiB is refused.
  if (pages <= 0 || pageSize <= 0) return minimumAllowedMemorySize();
  // Adding one byte less than a gibibyte and clearing the low 30 bits rounds up: 15.7 GiB becomes
  // 16 GiB, while exactly 16 GiB stays 16 GiB.
  return (std::uint64_t(pages) * std::uint64_t(pageSize) + gibibyte - 1) & ~(gibibyte - 1);
}

void VZVirtualMachineConfiguration::validate() const {
  if (cpuCount < minimumAllowedCPUCount() || cpuCount > maximumAllowedCPUCount())
    invalid("the CPU count " + std::to_string(cpuCount) + " is outside " +
            std::to_string(minimumAllowedCPUCount()) + " to " + std::to_string(maximumAllowedCPUCount()));
  if (memorySize < minimumAllowedMemorySize() || memorySize > maximumAllowedMemorySize())
    invalid("the memory size " + std::to_string(memorySize) + " is outside " +
            std::to_string(minimumAllowedMemorySize()) + " to " + std::to_string(maximumAllowedMemorySize()));
  // A size inside the range can still fail here: 1.5 MiB leaves a remainder of 524288 bytes.
  if (memorySize % (1ull << 20) != 0)
    invalid("the memory size " + std::to_string(memorySize) + " is not a whole number of mebibytes");
  if (!bootLoader) invalid("no boot loader");
  const auto& kernel = bootLoader->kernelURL;
  struct stat status {};
  if (::stat(kernel.c_str(), &status) != 0)
    invalid("kernel " + kernel.string() + ": " + std::strerror(errno));
  // stat follows symbolic links, so a link to a regular file passes; a directory or a device node
  // does not.
  if (!S_ISREG(status.st_mode) || status.st_size == 0)
    invalid("kernel " + kernel.string() + " is not a non-empty regular file");
  if (::access(kernel.c_str(), R_OK) != 0) invalid("kernel " + kernel.string() + " is not readable");
  if (socketDevices.size() > 1) invalid("more than one socket device");
  if (entropyDevices.size() > 1) invalid("more than one entropy device");
  if (storageDevices.size() > maximumStorageDevices)
    invalid("more than " + std::to_string(maximumStorageDevices) + " storage devices");
  for (const auto& device : storageDevices)
    if (!device.attachment) invalid("a storage device without an attachment");
  std::set<std::string> tags;
  for (const auto& device : directorySharingDevices) {
    // insert reports false in its second member when the tag is already in the set, so the second
    // device with a tag is the one refused. Empty tags count as equal too.
    if (!tags.insert(device.tag).second) invalid("two directory sharing devices with the tag " + device.tag);
    if (!device.share) invalid("the directory sharing device " + device.tag + " shares nothing");
  }
  for (const auto& device : networkDevices) {
    if (!device.attachment) invalid("a network device without an attachment");
    // The cast yields null for other kinds of attachment, so they pass without a guest address.
    if (dynamic_cast<const VZNATNetworkDeviceAttachment*>(device.attachment.get()) &&
        !device.guest.ipv4Address)
      invalid("a NAT network device needs the guest's IPv4 address");
  }
  if (platform.isNestedVirtualizationEnabled &&
      !VZGenericPlatformConfiguration::isNestedVirtualizationSupported())
    invalid("nested virtualization is not supported on this host");
}

}  // namespace sandbox
