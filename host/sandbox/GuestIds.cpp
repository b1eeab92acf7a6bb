/*
 * Chooses the host ids that stand for a guest's, from the platform user's lines in the subordinate
 * id files or else from a fixed base. platformDefault reads the files, rangeFor searches each
 * text, and fromFiles combines the two results.
 */
#include <optional>
#include <sstream>

#include "VantrelOS/WholeFile.h"
#include "sandbox/Settings.h"

namespace sandbox {

namespace {

constexpr const char* platformUser = "narvo";
constexpr std::uint32_t idsPerSandbox = 65536;
constexpr std::uint64_t fixedBase = 0x70000000;

// The first "narvo:<first>:<count>" line with room for a guest's ids.
std::optional<std::uint64_t> rangeFor(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, first, count;
    if (!std::getline(fields, name, ':') || !std::getline(fields, first, ':') || !std::getline(fields, count))
      continue;
    if (name != platformUser) continue;
    try {
      const auto base = std::stoull(first);
      // A line granting 65535 ids is one short and is passed over; the search also goes on after a
      // number that stoull rejects.
      if (std::stoull(count) >= idsPerSandbox && base > 0 && base + idsPerSandbox <= 0xFFFFFFFFull)
        return base;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::string readIfPresent(const char* path) {
  try {
    return VantrelOS::readWholeFile(path);
  } catch (const std::exception&) {
    // A file that cannot be read counts as empty, which leads to the fixed base.
    return {};
  }
}

}  // namespace

GuestIds GuestIds::fromFiles(const std::string& subuidText, const std::string& subgidText) {
  GuestIds ids;
  const auto uids = rangeFor(subuidText);
  const auto gids = rangeFor(subgidText);
  // Both ranges or neither: a uid range without a gid range puts both on the fixed base.
  ids.uidBase = uid_t(uids && gids ? *uids : fixedBase);
  ids.gidBase = gid_t(uids && gids ? *gids : fixedBase);
  ids.count = idsPerSandbox;
  return ids;
}

GuestIds GuestIds::platformDefault() {
  return fromFiles(readIfPresent("/etc/subuid"), readIfPresent("/etc/subgid"));
}

}  // namespace sandbox
