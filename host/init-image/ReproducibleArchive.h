// Archives whose bytes depend on their members' paths and contents only:
// members in path order, owner and group 0, no dates, permissions 0755 for
// directories and executables and 0644 for other files, and a gzip stream
// without a name or date. The same files give the same archive, and so the
// same digests, on every build.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "init-image/RootFilesystem.h"

namespace initimage {

// A ustar archive of the members at `out`.
void writeTar(const std::map<std::string, Member>& members, const std::filesystem::path& out);
// The same for everything below `directory`, named relative to it.
void writeTarOfDirectory(const std::filesystem::path& directory, const std::filesystem::path& out);
void gzipFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace initimage
