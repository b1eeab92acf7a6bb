/*
 * Builds machine settings from optional values, host figures and key=value text, and reports bad
 * input in words a user can act on. The constructor fills in absent values and then validates, and
 * with() ends in that same constructor, so overrides meet the same limits as direct arguments. One
 * table of keys drives the help text, the check for unknown keys and the list of valid ones. Host
 * figures come from sysconf and pass through the HostDefaults rules. Kernel files are checked by
 * validateKernelPath alone, which neither the constructor nor with() calls.
 */
#include "ContainerPersistence/MachineConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/ByteUnits.h"

namespace ContainerPersistence {

namespace {

// Declared noreturn because parseHomeMount and parseBool end in a call to it with no return
// statement after.
[[noreturn]] void invalid(std::string message) {
  throw VantrelError(VantrelError::Code::invalidArgument, message);
}

// sysconf gives -1 when it cannot tell; the fallback of 1 then becomes 4 in machineCPUs.
std::int64_t hostProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? count : 1;
}

// Gives 0 when either figure is unavailable, which machineMemory raises to 1 GiB. Both factors are
// widened first so the product is computed in unsigned 64-bit arithmetic.
std::uint64_t hostPhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

namespace HostDefaults {

// Integer division, then the floor: 16 processors give 8, while 6 give 3 and so 4.
std::int64_t machineCPUs(std::int64_t processorCount) {
  return std::max<std::int64_t>(processorCount / 2, 4);
}

MemorySize machineMemory(std::uint64_t physicalMemoryBytes) {
  // The floor is applied before dividing into whole gibibytes, so the count is at least 1: 15.5
  // GiB halves to 7.75 and gives "7gb", and 0 gives "1gb".
  std::uint64_t gibibytes = std::max(physicalMemoryBytes / 2, VantrelExtras::gib(1)) / VantrelExtras::gib(1);
  return MemorySize(std::to_string(gibibytes) + "gb");
}

}  // namespace HostDefaults

// Row order is the order of the help lines. Each key also needs its own branch in with(); a row
// without one would pass the unknown-key check and then have no effect.
const std::array<MachineConfig::SettableKey, 5> MachineConfig::settableKeys{{
    {"cpus", "<number>", "Number of virtual CPUs"},
    {"memory", "<size>", "Memory allocation (e.g., 2G, 1G). Default: half of system memory"},
    {"home-mount", "<string>", "User home directory mount option (ro, rw, none). Default: rw"},
    {"virtualization", "<bool>",
     "Enable nested virtualization (true|false). Requires Veduv Silicon M3+ and macOS 15+ and kernel with "
     "CONFIG_KVM=y."},
    {"kernel", "<path>", "Path to a custom kernel binary. Empty value resets to the system default."},
}};

// The host is asked only when the CPU count or memory is absent; value_or would work out the
// default even when it is not used. An absent kernel path stays absent.
MachineConfig::MachineConfig(std::optional<std::int64_t> cpus, std::optional<MemorySize> memory,
                             std::optional<HomeMountOption> homeMount, std::optional<bool> virtualization,
                             std::optional<std::filesystem::path> kernelPath)
    : cpus_(cpus ? *cpus : defaultCPUs()),
      memory_(memory ? *memory : defaultMemory()),
      homeMount_(homeMount.value_or(defaultHomeMount)),
      virtualization_(virtualization.value_or(false)),
      kernelPath_(std::move(kernelPath)) {
  validate();
}

const MachineConfig& MachineConfig::defaultConfig() {
  // Built on the first call, so the host figures it holds stay as they were then.
  static const MachineConfig settings;
  return settings;
}

std::int64_t MachineConfig::defaultCPUs() {
  return HostDefaults::machineCPUs(hostProcessorCount());
}

MemorySize MachineConfig::defaultMemory() {
  return HostDefaults::machineMemory(hostPhysicalMemory());
}

std::string MachineConfig::helpText() {
  std::string text;
  for (const auto& row : settableKeys) {
    if (!text.empty()) text += '\n';
    std::string left = std::string(row.key) + "=" + std::string(row.valueName);
    text += left;
    // Descriptions start 24 characters in: "cpus=<number>" is 13 long and gets 11 spaces. A left
    // part of 23 or more still gets one space.
    text.append(left.size() < 23 ? 24 - left.size() : 1, ' ');
    text += row.description;
  }
  return text;
}

void MachineConfig::validate() const {
  if (cpus_ < 1)
    invalid("invalid CPU count '" + std::to_string(cpus_) + "'. Must be a positive integer (e.g., 4).");
  // Compares rounded bytes, so the unit does not matter: "1024mb" passes just as "1gb" does, and
  // "512mb" fails.
  double bytes = std::round(memory_.measurement().valueIn(InformationUnit::bytes));
  if (!(bytes >= static_cast<double>(VantrelExtras::gib(1))))
    invalid("invalid memory value '" + memory_.formatted() + "'. Must be greater than 1gb.");
}

// A negative number parses here; as a CPU count it is refused later by validate().
std::int64_t MachineConfig::parseInt(const std::string& value, std::string_view key) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // This check is what stops "+-5": from_chars starts after the plus and would accept -5.
  bool wellFormed = !digits.empty() &&
                    std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::int64_t number = 0;
  if (wellFormed) {
    // from_chars takes a leading "-" but not a "+".
    const char* begin = value.data() + (value.front() == '+' ? 1 : 0);
    auto [end, error] = std::from_chars(begin, value.data() + value.size(), number);
    // A number beyond 64 bits is well formed up to here, and from_chars reports it as an error.
    wellFormed = error == std::errc() && end == value.data() + value.size();
  }
  if (!wellFormed) invalid("failed to parse " + value + " for " + std::string(key));
  return number;
}

MachineConfig::HomeMountOption MachineConfig::parseHomeMount(const std::string& value) {
  if (auto option = JSONCoding::Coding<HomeMountOption>::fromName(value)) return *option;
  invalid("invalid home mount option '" + value + "'. Valid options: ro, rw, none");
}

// Takes "t" and "F" as well, since Parsers::parseBool ignores case and knows the one-letter forms.
bool MachineConfig::parseBool(const std::string& value, std::string_view key) {
  if (auto flag = Parsers::parseBool(value)) return *flag;
  invalid("invalid value '" + value + "' for " + std::string(key) + ". Expected 'true' or 'false'.");
}

MachineConfig MachineConfig::with(const std::map<std::string, std::string>& overrides) const {
  // Unknown keys are gathered before any value is parsed, so one error names them all, in sorted
  // order.
  std::set<std::string> unknown;
  for (const auto& entry : overrides) {
    const std::string& key = entry.first;
    bool known = std::any_of(settableKeys.begin(), settableKeys.end(),
                             [&](const auto& row) { return row.key == key; });
    if (!known) unknown.insert(key);
  }
  if (!unknown.empty()) {
    std::string unknownText;
    for (const auto& key : unknown) unknownText += (unknownText.empty() ? "" : ", ") + key;
    std::string validText;
    for (const auto& row : settableKeys) validText += (validText.empty() ? "" : ", ") + std::string(row.key);
    invalid("unknown fields '" + unknownText + "'. Valid: " + validText);
  }

  // Null means the key was not given, which differs from an empty value: an empty "kernel" clears
  // the path, while an empty "cpus" fails to parse.
  auto given = [&](const char* key) -> const std::string* {
    auto found = overrides.find(key);
    return found == overrides.end() ? nullptr : &found->second;
  };
  // Starts from this object's values, not the defaults, so keys left out keep their current
  // setting.
  std::int64_t cpus = cpus_;
  MemorySize memory = memory_;
  HomeMountOption homeMount = homeMount_;
  bool virtualization = virtualization_;
  std::optional<std::filesystem::path> kernelPath = kernelPath_;
  if (const auto* value = given("cpus")) cpus = parseInt(*value, "cpus");
  // A malformed size leaves as Measurement::ParseError, not as VantrelError.
  if (const auto* value = given("memory")) memory = MemorySize(*value);
  if (const auto* value = given("home-mount")) homeMount = parseHomeMount(*value);
  if (const auto* value = given("virtualization")) virtualization = parseBool(*value, "virtualization");
  if (const auto* value = given("kernel")) {
    if (value->empty())
      kernelPath.reset();
    else
      kernelPath = std::filesystem::path(*value);
  }
  // The constructor validates the combined result: a "cpus" of 0 parses above and throws here.
  return MachineConfig(cpus, memory, homeMount, virtualization, kernelPath);
}

// Trailing slashes are cut because stat fails on a regular file named with one; the size test
// keeps "/" itself.
std::filesystem::path MachineConfig::validateKernelPath(const std::string& path) {
  // An empty path names the working directory, as a file URL made from it does.
  std::string absolute =
      (path.empty() ? std::filesystem::current_path() : std::filesystem::absolute(path)).string();
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();

  struct stat target {};
  // stat follows symbolic links, so the directory test sees what a link points to. Any stat
  // failure is reported as not found, even one caused by permissions on a parent directory.
  if (::stat(absolute.c_str(), &target) != 0) invalid("kernel binary not found at '" + absolute + "'");
  if (S_ISDIR(target.st_mode)) invalid("kernel path '" + absolute + "' is a directory, expected a file");
  if (::access(absolute.c_str(), R_OK) != 0) invalid("kernel binary at '" + absolute + "' is not readable");
  struct stat own {};
  if (::lstat(absolute.c_str(), &own) != 0)
    throw std::system_error(errno, std::generic_category(), "failed to read attributes of " + absolute);
  if (own.st_size == 0) invalid("kernel binary at '" + absolute + "' is empty");
  return absolute;
}

}  // namespace ContainerPersistence
