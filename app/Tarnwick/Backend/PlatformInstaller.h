// The application's own install of the pinned platform release, made
// without administrator rights under the user's data directory: the release
// archive is downloaded, checked against its pinned SHA-256, expanded beside
// the managed root and put in place in one rename. Also the download and
// tool runs it is made of.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnwick/Backend/PlatformVersion.h"

struct PlatformInstaller {
  PlatformInstaller() = delete;

  // 1.3.1, the release the application is built for.
  static const PlatformVersion& pinned();
  // $XDG_DATA_HOME (or ~/.local/share) followed by
  // "dev.orvend.narvo/platform/1.3.1".
  static std::string managedRoot();

  // Where the release comes from and the digest it must have.
  struct Release {
    std::string url;
    std::string sha256;  // lower-case hexadecimal

    // The build's settings: the download location (NARVO_PLATFORM_DOWNLOAD_URL
    // replaces its prefix) followed by "1.3.1/container-1.3.1-<arch>.tar.gz",
    // and the digest pinned in the build.
    static Release pinnedRelease();
  };
  // The name of the release archive for this host, "container-1.3.1-<arch>.tar.gz".
  static std::string archiveName();

  // A stage text and the fraction done, when known. Called from the
  // installing thread.
  using Progress = std::function<void(const std::string& message, std::optional<double> fraction)>;

  // Installs `release` at managedRoot(). The previous managed install stays
  // in place until the new one is complete; every failure leaves it as it was.
  static void install(const Progress& progress);
  static void install(const Progress& progress, const Release& release);

  // The fraction done and the total MiB (both absent while the length is
  // unknown), and the MiB received.
  using DownloadReport =
      std::function<void(std::optional<double> fraction, double receivedMiB, std::optional<double> totalMiB)>;
  // Streams an HTTP(S) GET into `destination`; any status but 200 is a
  // CLIError "platform install" "download failed: HTTP <status>" and writes
  // nothing. A body that ends before its announced length fails.
  static void downloadWithProgress(const std::string& url, const std::filesystem::path& destination,
                                   const DownloadReport& report);

  // Runs the tool with its arguments (no shell), its output and error into
  // one temporary file, its input from /dev/null. Returns the output; a
  // status other than 0 is a CLIError of the command line, the trimmed
  // output and the status.
  static std::string runTool(const std::string& tool, const std::vector<std::string>& arguments);
  // The same with the given environment ("NAME=value" entries) in place of
  // the application's.
  static std::string runTool(const std::string& tool, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment);

  // Removes the managed install and empties the version cache; the removal's
  // error (also when there is nothing to remove) leaves the cache alone.
  static void removeManaged();
};
