// Byte counts as people read them, in the style of file sizes: decimal
// units of 1000 ("bytes", "KB", "MB", "GB", "TB", "PB", "EB"), whole
// kilobytes, megabytes to one decimal and larger units to two, trailing
// zeros dropped ("950 bytes", "1 byte", "13 KB", "1.5 MB", "2.25 GB").
#pragma once

#include <cstdint>
#include <string>

namespace ContainerCommands {

// "Zero KB" for 0, as the file style names nothing. Counts above the signed
// 64-bit range are shown as its largest value.
std::string formatByteCount(std::uint64_t bytes);

}  // namespace ContainerCommands
