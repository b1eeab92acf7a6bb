/*
 * Translates capability names and capability set names to small numbers and back. A number is the
 * position of the name in one of two constant tables, so parsing is a search and description is an
 * index. Parsing ignores case and throws CapabilityParsingError with the text as the caller wrote
 * it.
 */
#include "VantrelOS/Linux/Capabilities.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace VantrelOS {

namespace {

// The order is the numbering: each position equals the Linux kernel's number for that capability,
// for example CAP_CHOWN 0 and CAP_SYS_ADMIN 21. Inserting or sorting entries would renumber those
// after them, so new ones go at the end.
constexpr std::array<std::string_view, 41> kCapabilityNames = {
    "CAP_CHOWN",
    "CAP_DAC_OVERRIDE",
    "CAP_DAC_READ_SEARCH",
    "CAP_FOWNER",
    "CAP_FSETID",
    "CAP_KILL",
    "CAP_SETGID",
    "CAP_SETUID",
    "CAP_SETPCAP",
    "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE",
    "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN",
    "CAP_NET_RAW",
    "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",
    "CAP_SYS_MODULE",
    "CAP_SYS_RAWIO",
    "CAP_SYS_CHROOT",
    "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",
    "CAP_SYS_ADMIN",
    "CAP_SYS_BOOT",
    "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",
    "CAP_SYS_TTY_CONFIG",
    "CAP_MKNOD",
    "CAP_LEASE",
    "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL",
    "CAP_SETFCAP",
    "CAP_MAC_OVERRIDE",
    "CAP_MAC_ADMIN",
    "CAP_SYSLOG",
    "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND",
    "CAP_AUDIT_READ",
    "CAP_PERFMON",
    "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};

constexpr std::array<std::string_view, 5> kSetNames = {"bounding", "effective", "inheritable", "permitted",
                                                       "ambient"};

std::string transformed(std::string text, int (*convert)(int)) {
  // The character goes through unsigned char because toupper and tolower are undefined for
  // negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [convert](unsigned char c) { return static_cast<char>(convert(c)); });
  return text;
}

std::uint8_t capabilityNumber(const std::string& rawValue) {
  // Upper-casing comes first so that the prefix test also accepts "cap_". "net_admin" becomes
  // "NET_ADMIN", then "CAP_NET_ADMIN", and yields 12. An empty string becomes "CAP_", which
  // matches nothing and throws.
  std::string name = transformed(rawValue, ::toupper);
  if (!name.starts_with("CAP_")) name = "CAP_" + name;
  const auto found = std::find(kCapabilityNames.begin(), kCapabilityNames.end(), name);
  if (found == kCapabilityNames.end())
    throw CapabilityParsingError(CapabilityParsingError::Case::invalidCapabilityName, rawValue);
  return static_cast<std::uint8_t>(found - kCapabilityNames.begin());
}

std::uint8_t setNumber(const std::string& rawValue) {
  const std::string name = transformed(rawValue, ::tolower);
  const auto found = std::find(kSetNames.begin(), kSetNames.end(), name);
  if (found == kSetNames.end())
    throw CapabilityParsingError(CapabilityParsingError::Case::invalidCapabilitySet, rawValue);
  return static_cast<std::uint8_t>(found - kSetNames.begin());
}

}  // namespace

// The description reads text_ because text has already been moved from, so text_ must stay
// declared before description_ in the class.
CapabilityParsingError::CapabilityParsingError(Case value, std::string text)
    : case_(value),
      text_(std::move(text)),
      description_((value == Case::invalidCapabilitySet ? "invalid CapabilitySet value '"
                                                        : "invalid CapabilityName '") +
                   text_ + "'") {}

CapabilityName::CapabilityName(const std::string& rawValue) : value_(capabilityNumber(rawValue)) {}

std::vector<CapabilityName> CapabilityName::allCases() {
  std::vector<CapabilityName> all;
  for (std::uint8_t n = 0; n < kCapabilityNames.size(); ++n) all.push_back(CapabilityName(n));
  return all;
}

std::string CapabilityName::description() const {
  // The index is not checked here, so value_ has to be below the table's size.
  return std::string(kCapabilityNames[value_]);
}

CapabilitySet::CapabilitySet(const std::string& rawValue) : value_(setNumber(rawValue)) {}

std::string CapabilitySet::description() const {
  return std::string(kSetNames[value_]);
}

}  // namespace VantrelOS
