// Small text operations on digests and URLs used around the content store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace VantrelOCI {

// "sha256:abc" gives "abc": the text split at ':' (empty pieces dropped)
// yields its second piece when there are exactly two, else stays unchanged.
std::string trimmingDigestPrefix(std::string_view text);

// The plain file-system path of a file URL (no percent-encoding).
std::string absolutePath(const std::filesystem::path& url);

// The first non-empty piece of a URL's absolute text split at ':' (the
// scheme of a URL with one); none when there is no such piece.
std::optional<std::string> domain(std::string_view absoluteURLText);

}  // namespace VantrelOCI
