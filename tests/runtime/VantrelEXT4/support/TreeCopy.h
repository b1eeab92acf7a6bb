// Copies a directory tree of the host into an EXT4 formatter the way an image
// builder would: entries in name order, parents first, each with its mode,
// owner, times and extended attributes; a file seen again under another name
// becomes a hard link of its first name.
#pragma once

#include <time.h>

#include <filesystem>
#include <string>

#include "VantrelEXT4/Formatter.h"

namespace ext4test {

// The extended attributes of a host file (of a symbolic link itself, not its target).
VantrelEXT4::EXT4::Formatter::Xattrs xattrsOf(const std::filesystem::path& path);

// A host time stamp as the formatter takes it.
VantrelEXT4::Date dateOf(const timespec& time);

// Adds everything below `source` under `destination` in the image.
void copyTree(VantrelEXT4::EXT4::Formatter& formatter, const std::filesystem::path& source,
              const std::string& destination = "/");

}  // namespace ext4test
