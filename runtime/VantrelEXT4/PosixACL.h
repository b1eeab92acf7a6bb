// POSIX access control lists in extended attributes. Archives and the
// system calls carry them as "system.posix_acl_access" and
// "system.posix_acl_default" in the kernel's interchange form (version 2,
// every entry 8 bytes); ext4 stores a compact form of its own (version 1,
// entries without an id 4 bytes), which is what the kernel and e2fsck expect
// to find in an image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace VantrelEXT4::EXT4 {

bool isPosixACL(const std::string& fullName);
// Both throw FileXattrsState::Error::invalidXAttr(name) for a value that is
// not a well-formed list of the form they read.
std::vector<std::uint8_t> posixACLToDisk(const std::string& name, std::span<const std::uint8_t> value);
std::vector<std::uint8_t> posixACLFromDisk(const std::string& name, std::span<const std::uint8_t> stored);

}  // namespace VantrelEXT4::EXT4
