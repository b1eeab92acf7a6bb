/*
 * Joins a fresh random UUID to the system's temporary directory, so callers get distinct paths
 * without coordinating names.
 */
#include "VantrelExtras/UniqueTemporaryDirectory.h"

#include "VantrelExtras/UUIDText.h"

namespace VantrelExtras {

std::filesystem::path uniqueTemporaryDirectory(bool create) {
  auto directory = std::filesystem::temp_directory_path() / randomUUIDText();
  if (create) std::filesystem::create_directories(directory);
  return directory;
}

}  // namespace VantrelExtras
