// A named volume's files reached through a small helper container: alpine
// with the volume at "/volume", kept alive by a long sleep and labelled
// "com.narvo.volume-browser" so that the container list leaves it out.
#pragma once

#include <string>

struct VolumeBrowser {
  VolumeBrowser() = delete;

  static constexpr const char* label = "com.narvo.volume-browser";
  // The process that opened the helper, "<pid>:<start time in clock ticks>".
  static constexpr const char* ownerLabel = "com.narvo.volume-browser.owner";
  static constexpr const char* mountPoint = "/volume";

  // The image the helpers run: Docker Hub's alpine, tag latest.
  static std::string image();
  // "narvo-volume-<volume>-<six hexadecimal digits>", lower-cased.
  static std::string helperName(const std::string& volumeName);

  // Creates and starts a new helper and returns its id. A helper that was
  // created but could not start is deleted before the failure (a CLIError)
  // is thrown.
  static std::string open(const std::string& volumeName);
  // Deletes the helpers that are not running and those whose opening process
  // is gone (a crash leaves them running their sleep); failures are dropped.
  // The facade does it once, when it first lists containers.
  static void sweepLeftoverHelpers();
  // This process as the owner label names it.
  static std::string ownerOfThisProcess();
};
