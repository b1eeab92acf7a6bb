// Where service sockets live: the per-user runtime directory.
#pragma once

#include <filesystem>
#include <string_view>

namespace xpc {

// $XDG_RUNTIME_DIR when set; otherwise /tmp/narvo-<euid>, created with mode
// 0700 when `create` is true. The fallback must be a real directory (not a
// link) owned by this user with no access for others, else this throws
// std::runtime_error: a directory someone else made is never used.
std::filesystem::path runtimeDirectory(bool create);

// The socket file of a named service; std::invalid_argument for a name that
// is empty, ".", "..", holds "/" or NUL, or makes the path too long for a
// socket address.
std::filesystem::path serviceSocketPath(std::string_view serviceName, bool createDirectory);

}  // namespace xpc
