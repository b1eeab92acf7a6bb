// Finding the container platform installs on this machine, reading their
// versions, choosing the one the application drives, and the process's
// start-up (logging and the platform's install root).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tarnwick/Backend/PlatformVersion.h"
#include "Tarnwick/Backend/ResolvedBinary.h"

struct ContainerBinary {
  ContainerBinary() = delete;

  struct Resolved {
    ResolvedBinary binary;
  };
  struct Incompatible {
    std::vector<ResolvedBinary> installs;
  };
  struct NotFound {};
  using Resolution = std::variant<Resolved, Incompatible, NotFound>;

  // A place an install may be, in order of preference.
  struct Candidate {
    std::string root;
    ResolvedBinary::Source source;
  };

  // The user default "containerInstallRoot" (when not empty), the managed
  // install, /usr/local, the two Homebrew places and the install the
  // application ships ("vendor" in its resources).
  static std::vector<Candidate> candidates();

  // The usable installs of candidates(), in order, each with its version.
  static std::vector<ResolvedBinary> installs();
  // The same over given candidates: those whose API server is an executable
  // file, the first of each API server path only.
  static std::vector<ResolvedBinary> installs(const std::vector<Candidate>& candidates);

  // The version of one API server, read once per path and then kept.
  static std::optional<PlatformVersion> probeVersion(const std::string& apiserverPath);

  // The exact pinned release first, else the first install of unknown
  // version or of the pinned major version.
  static Resolution choose(const std::vector<ResolvedBinary>& installs);

  // What the user reads when the resolution is not `Resolved` (else "").
  static std::string unavailableMessage(const Resolution& resolution);

  // The process's first step: logging from NARVO_LOG_LEVEL, then, unless
  // CONTAINER_INSTALL_ROOT is set (even empty), the chosen install's root in
  // that variable.
  static void bootstrapEnvironment();

  // Versions by API server path; a key with no version was probed and gave
  // none. Guarded by cacheLock().
  static std::map<std::string, std::optional<PlatformVersion>>& versionCache();
  static std::mutex& cacheLock();
  // Empties the cache under its lock, so the next listing probes again.
  static void clearVersionCache();

  // Where the platform's public releases are listed (the not-found message).
  static const char* releasesPage();

 private:
  static std::optional<PlatformVersion> readVersion(const std::string& apiserverPath);
  static void bootstrapLogging();
};
