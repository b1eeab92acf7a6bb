/*
 * Manages a small shell script that stands for the platform's command line tool, and runs programs
 * as administrator. install() writes the text from wrapperScript() to wrapperPath(), and status()
 * later recognises that file by the marker in its second line. The script picks the version when
 * it runs, so a newly added version is used without writing the script again.
 */
#include "Tarnwick/Backend/ShellCommandInstaller.h"

#include <unicode/utf8.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Tarnwick/Backend/ApplicationPaths.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "Tarnwick/Backend/Quoting.h"
#include "VantrelOS/AtomicFile.h"

namespace fs = std::filesystem;

namespace {

// A wrapper is a few hundred bytes; a larger file is some other program.
constexpr std::uintmax_t wrapperLimit = 64 * 1024;

// U8_NEXT moves offset past the character it reads and sets c negative for an ill-formed sequence.
// Empty text passes.
bool isUTF8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

fs::path ShellCommandInstaller::wrapperPath() {
  return ApplicationPaths::home() / ".local" / "bin" / "container";
}

ShellCommandInstaller::Status ShellCommandInstaller::status() {
  const auto path = wrapperPath();
  std::error_code error;
  if (!fs::exists(path, error)) return Status::notInstalled;
  // The size is checked before the content is read, so a large binary is not loaded just to be
  // searched. A directory at this path has no file size and counts as foreign too.
  const auto size = fs::file_size(path, error);
  if (error || size > wrapperLimit) return Status::foreignBinary;
  std::ifstream file(path, std::ios::binary);
  if (!file) return Status::foreignBinary;
  std::ostringstream content;
  content << file.rdbuf();
  const auto text = content.str();
  if (!isUTF8(text)) return Status::foreignBinary;
  return text.find(marker) != std::string::npos ? Status::installed : Status::foreignBinary;
}

void ShellCommandInstaller::runPrivileged(const std::vector<std::string>& argv) {
  // Also guards argv.front() below, which needs at least one element.
  if (argv.empty()) return;
  if (::geteuid() == 0) {
    PlatformInstaller::runTool(argv.front(), {argv.begin() + 1, argv.end()});
    return;
  }
  PlatformInstaller::runTool("/usr/bin/pkexec", argv);
}

// The version fields are sorted as numbers, so 1.10.0 comes after 1.9.2, where a plain text sort
// would put it first. Versions without an executable bin/container drop out before tail takes the
// last. The exec replaces the shell, so the caller sees the tool's own exit status.
std::string ShellCommandInstaller::wrapperScript(const std::string& baseDirectory) {
  return std::string("#!/bin/sh\n") + "# " + marker +
         " \u2014 runs the container CLI from the newest Narvo-managed platform install\n" +
         "base=" + Quoting::singleQuoted(baseDirectory) + "\n" +
         "v=$(ls \"$base\" 2>/dev/null | sort -t. -k1,1n -k2,2n -k3,3n | while read -r c; do\n"
         "  [ -x \"$base/$c/bin/container\" ] && echo \"$c\"\n"
         "done | tail -1)\n"
         "if [ -z \"$v\" ]; then\n"
         "  echo \"narvo wrapper: no managed container platform under $base \u2014 reinstall from Narvo's "
         "settings\" >&2\n"
         "  exit 1\n"
         "fi\n"
         "export CONTAINER_INSTALL_ROOT=\"$base/$v\"\n"
         "exec \"$base/$v/bin/container\" \"$@\"";
}

void ShellCommandInstaller::install(const std::string& managedRoot) {
  // managedRoot is the directory of one version: "/data/platform/1.3.1" gives the base
  // "/data/platform", whose entries the script lists.
  const auto base = fs::path(managedRoot).parent_path();
  const auto path = wrapperPath();
  fs::create_directories(path.parent_path());
  VantrelOS::replaceFileAtomically(path, wrapperScript(base.string()), {.mode = 0755, .exactMode = true});
}
