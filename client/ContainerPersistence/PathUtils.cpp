/*
 * Turns a snapshot of environment variables into one of three base directories. A caller takes the
 * snapshot with processEnvironment and hands it to basePath, which reads variables only from that
 * map, so a made-up map works as well as the real one. The home directory can still come from the
 * user database when the map has no usable HOME.
 */
#include "ContainerPersistence/PathUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>

#include "ContainerPlugin/Roots.h"
#include "ContainerVersion/CommandLine.h"

extern char** environ;

namespace ContainerPersistence {

Environment processEnvironment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    // The split is at the first equals sign, so "A=b=c" gives A the value "b=c". If a name occurs
    // twice, emplace keeps the first entry.
    env.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return env;
}

namespace PathUtils {

namespace {

std::optional<std::string> nonEmpty(const Environment& env, const std::string& name) {
  auto found = env.find(name);
  if (found == env.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::string homeDirectory(const Environment& env) {
  if (auto home = nonEmpty(env, "HOME")) return *home;
  // getpwuid returns storage that a later call may overwrite; returning a std::string copies the
  // directory out of it.
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

}  // namespace

std::filesystem::path basePath(BaseConfigPath base, const Environment& env) {
  switch (base) {
    case BaseConfigPath::home:
      if (auto configHome = nonEmpty(env, "XDG_CONFIG_HOME"))
        return std::filesystem::path(*configHome) / "container";
      return std::filesystem::path(homeDirectory(env) + "/.config") / "container";
    case BaseConfigPath::appRoot:
      if (auto root = nonEmpty(env, "CONTAINER_APP_ROOT")) return *root;
      return ContainerPlugin::RootRules::applicationDefault(nonEmpty(env, "XDG_DATA_HOME"),
                                                            homeDirectory(env));
    case BaseConfigPath::installRoot:
      if (auto root = nonEmpty(env, "CONTAINER_INSTALL_ROOT")) return *root;
      return ContainerPlugin::RootRules::installDefault(ContainerVersion::CommandLine::executablePath());
  }
  return {};
}

}  // namespace PathUtils

}  // namespace ContainerPersistence
