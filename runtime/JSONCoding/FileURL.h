// File URLs ("file:///dir/name") for local file locations, with the path
// percent-encoded as URLs need: bytes outside the unreserved characters,
// the sub-delimiters, ":", "@" and "/" are written as %XX.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace JSONCoding {

// "file://" and the percent-encoded path; a relative path is taken against
// the current directory.
std::string fileURLString(const std::filesystem::path& path);

// The path of a "file:" URL with an empty or "localhost" host. Nothing for
// another scheme or host, a query or fragment, a bad percent sequence, an
// encoded NUL, or a path that is not absolute.
std::optional<std::filesystem::path> pathFromFileURL(std::string_view url);

}  // namespace JSONCoding
