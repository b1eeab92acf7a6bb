// Making the files of a source tree that tests format into images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ext4test {

inline constexpr std::uint64_t MiB = 1 << 20;

// `size` bytes that compress badly, the same for the same seed.
std::string randomBytes(std::size_t size, unsigned seed);

void writeBytes(const std::filesystem::path& path, const std::string& bytes,
                std::filesystem::perms mode = std::filesystem::perms(0644));

// Sets an extended attribute on `path` itself, not on what a link points to.
void setXattr(const std::filesystem::path& path, const std::string& name, const std::string& value);

}  // namespace ext4test
