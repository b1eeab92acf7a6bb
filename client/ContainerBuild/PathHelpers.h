// Path texts of the build context: cleaning, components, ancestry and the
// path of an entry relative to the context. All lexical: nothing here looks
// at the file system, except that relative paths are made absolute against
// the current directory.
#pragma once

#include <string>
#include <vector>

namespace ContainerBuild {

// Drops a leading "file://", then one trailing "/" from a text longer than
// one character, then decodes percent escapes (kept as they are when one is
// invalid).
std::string fsCleaned(const std::string& path);

// The parts between "/" without empty ones; "." skipped, ".." removes the
// last part kept so far.
std::vector<std::string> fsComponents(const std::string& path);

// True when `ancestor` is the same location as `path` or one of its
// ancestors, compared by whole components.
bool parentOf(const std::string& ancestor, const std::string& path);

// The components of `path` after those of `base`, joined by "/"; "" for the
// base itself. BuildFSSyncError::pathIsNotChild when `base` is no ancestor.
std::string relativeChildPath(const std::string& path, const std::string& base);

}  // namespace ContainerBuild
