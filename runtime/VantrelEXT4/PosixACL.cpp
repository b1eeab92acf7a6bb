/*
 * Converts POSIX ACL attribute values between the form the xattr calls exchange and the shorter
 * form ext4 stores. Both start with a 4-byte version, followed by entries of tag, permissions and
 * id; the stored form leaves the id out where the tag has none. Each direction builds a new
 * vector, keeps the entries' order and throws invalidXAttr on a wrong version, length or tag.
 */
#include "VantrelEXT4/PosixACL.h"

#include "VantrelEXT4/LittleEndian.h"
#include "VantrelEXT4/Xattrs.h"

namespace VantrelEXT4::EXT4 {

namespace {

constexpr std::uint32_t interchangeVersion = 2;
constexpr std::uint32_t diskVersion = 1;
constexpr std::uint32_t undefinedId = 0xFFFFFFFF;

// Tags are compared whole, not as bit sets, so 0x03 counts as unknown.
enum Tag : std::uint16_t {
  userObject = 0x01,
  user = 0x02,
  groupObject = 0x04,
  group = 0x08,
  mask = 0x10,
  other = 0x20,
};

// Entries of the named user and group tags carry an id; the others do not.
bool hasId(std::uint16_t tag) {
  return tag == user || tag == group;
}
bool isKnown(std::uint16_t tag) {
  return tag == userObject || tag == user || tag == groupObject || tag == group || tag == mask ||
         tag == other;
}

std::uint16_t load16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return loadLittleEndian<std::uint16_t>(bytes.subspan(at));
}
std::uint32_t load32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return loadLittleEndian<std::uint32_t>(bytes.subspan(at));
}

}  // namespace

bool isPosixACL(const std::string& fullName) {
  return fullName == "system.posix_acl_access" || fullName == "system.posix_acl_default";
}

std::vector<std::uint8_t> posixACLToDisk(const std::string& name, std::span<const std::uint8_t> value) {
  // The length test comes first so that load32 has its four bytes. A header without entries
  // passes.
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || load32(value, 0) != interchangeVersion)
    throw FileXattrsState::Error::invalidXAttr(name);
  std::vector<std::uint8_t> stored;
  appendLittleEndian<std::uint32_t>(stored, diskVersion);
  for (std::size_t at = 4; at < value.size(); at += 8) {
    const std::uint16_t tag = load16(value, at);
    if (!isKnown(tag)) throw FileXattrsState::Error::invalidXAttr(name);
    appendLittleEndian<std::uint16_t>(stored, tag);
    appendLittleEndian<std::uint16_t>(stored, load16(value, at + 2));
    // The id field of other tags is dropped: five entries, one of them a named user, shrink from
    // 44 bytes to 28.
    if (hasId(tag)) appendLittleEndian<std::uint32_t>(stored, load32(value, at + 4));
  }
  return stored;
}

std::vector<std::uint8_t> posixACLFromDisk(const std::string& name, std::span<const std::uint8_t> stored) {
  if (stored.size() < 4 || load32(stored, 0) != diskVersion) throw FileXattrsState::Error::invalidXAttr(name);
  std::vector<std::uint8_t> value;
  appendLittleEndian<std::uint32_t>(value, interchangeVersion);
  // Entries are 4 or 8 bytes long, so the total length can't be checked up front; each round tests
  // what is left before reading it.
  for (std::size_t at = 4; at < stored.size();) {
    if (stored.size() - at < 4) throw FileXattrsState::Error::invalidXAttr(name);
    const std::uint16_t tag = load16(stored, at);
    if (!isKnown(tag) || (hasId(tag) && stored.size() - at < 8))
      throw FileXattrsState::Error::invalidXAttr(name);
    appendLittleEndian<std::uint16_t>(value, tag);
    appendLittleEndian<std::uint16_t>(value, load16(stored, at + 2));
    // The exchanged form has an id field in every entry, so tags without an id get undefinedId
    // there.
    appendLittleEndian<std::uint32_t>(value, hasId(tag) ? load32(stored, at + 4) : undefinedId);
    at += hasId(tag) ? 8 : 4;
  }
  return value;
}

}  // namespace VantrelEXT4::EXT4
