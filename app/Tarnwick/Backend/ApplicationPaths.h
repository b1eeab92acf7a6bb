// Where the application keeps its files on a Linux desktop, worked out from
// the environment at every call.
#pragma once

#include <filesystem>

namespace ApplicationPaths {

// $XDG_DATA_HOME, else ~/.local/share: what the application calls its
// Application Support directory.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configHome();
// The user's home directory: $HOME, else the password database's entry.
std::filesystem::path home();
// $TMPDIR, else /tmp.
std::filesystem::path temporaryDirectory();
// A directory only this user may enter: $XDG_RUNTIME_DIR when it is an
// absolute path, else /tmp/narvo-<uid>, created with mode 0700 and refused
// (std::system_error) when another user owns it or others may enter it.
std::filesystem::path privateRuntimeDirectory();
// The running program's executable.
std::filesystem::path executablePath();
// The application's resources: "share/narvo" beside the directory holding
// the executable (<prefix>/bin/narvo has <prefix>/share/narvo).
std::filesystem::path resourceDirectory();

}  // namespace ApplicationPaths
