// A directory named by a fresh UUID directly under the temporary directory.
#pragma once

#include <filesystem>

namespace VantrelExtras {

// The path <temporary directory>/<UUID in upper case>. With `create` the
// directory (and any missing parent) is made, and a failure throws
// std::filesystem::filesystem_error; without it nothing is touched.
std::filesystem::path uniqueTemporaryDirectory(bool create);

}  // namespace VantrelExtras
