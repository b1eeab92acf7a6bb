/*
 * Works out where the config.toml files live, stacks them into one snapshot for decoding, and
 * maintains a read-only copy of the user's file. Loading runs from load through the header's
 * loadAndDecode, which calls layeredSnapshot for the data and decodingFailed to report a decode
 * error. The default search list holds the application root and the install root but not the home
 * file. The user's settings therefore reach a default load only after copyConfigurationToReadOnly
 * has put them under the application root.
 */
#include "ContainerPersistence/ConfigurationLoader.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "VantrelError/VantrelError.h"
#include "VantrelOS/AtomicFile.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/WholeFile.h"

namespace ContainerPersistence::ConfigurationLoader {

namespace {

using PathUtils::BaseConfigPath;

// A file's text, or nothing when there is no file; other failures throw
// std::system_error.
std::optional<std::string> readIfPresent(const std::filesystem::path& path) {
  try {
    return VantrelOS::readWholeFile(path);
  } catch (const std::system_error& error) {
    // Absence is learned from the failed read itself, so a file deleted after an earlier existence
    // test still counts as absent instead of raising an error.
    if (VantrelOS::isPOSIXError(error, ENOENT)) return std::nullopt;
    throw;
  }
}

}  // namespace

std::filesystem::path configurationFile(const std::filesystem::path& base, BaseConfigPath of) {
  switch (of) {
    case BaseConfigPath::home:
      return base / "config.toml";
    case BaseConfigPath::appRoot:
      return base / "config" / "config.toml";
    case BaseConfigPath::installRoot:
      return base / "etc/container" / "config.toml";
  }
  return base;
}

std::filesystem::path configurationFile(BaseConfigPath of) {
  return configurationFile(PathUtils::basePath(of, processEnvironment()), of);
}

// One environment snapshot serves both lookups. The order is significant, because the first file
// that holds a key wins.
std::vector<std::filesystem::path> defaultConfigFiles() {
  auto env = processEnvironment();
  return {
      configurationFile(PathUtils::basePath(BaseConfigPath::appRoot, env), BaseConfigPath::appRoot),
      configurationFile(PathUtils::basePath(BaseConfigPath::installRoot, env), BaseConfigPath::installRoot)};
}

// With no scope, the record's sections are looked up from the root of the files. If no file
// exists, the result is a default record and not an error.
ContainerSystemConfig load(const std::vector<std::filesystem::path>& configurationFiles) {
  return loadAndDecode<ContainerSystemConfig>(configurationFiles, std::nullopt,
                                              "failed to decode configuration");
}

namespace detail {

std::optional<ConfigSnapshot> layeredSnapshot(std::vector<std::filesystem::path> configurationFiles,
                                              const std::optional<ConfigKey>& scope) {
  if (configurationFiles.empty()) configurationFiles = defaultConfigFiles();
  bool anyExists = false;
  // This tests existence, not readability: a file that exists but cannot be read goes on to the
  // loop below and is reported there, instead of being silently replaced by defaults.
  for (const auto& file : configurationFiles) anyExists = anyExists || ::access(file.c_str(), F_OK) == 0;
  if (!anyExists) return std::nullopt;

  ConfigReader reader;
  for (const auto& file : configurationFiles) {
    try {
      // An absent file still contributes an empty layer, so there is one layer per listed file, in
      // list order.
      if (auto text = readIfPresent(file))
        reader.addTOMLLayer(*text, file.string());
      else
        reader.addEmptyLayer();
    } catch (const std::exception& error) {
      // Read and parse failures alike are rewrapped so that the message names the file at fault;
      // the original exception travels along as the cause.
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "failed to load configuration from '" + file.string() + "': " + error.what(),
                         std::current_exception());
    }
  }
  auto snapshot = reader.snapshot();
  return scope ? snapshot.scoped(*scope) : snapshot;
}

void decodingFailed(const std::string& context, std::exception_ptr error) {
  throw VantrelError(VantrelError::Code::invalidArgument, context + ": " + describeError(error), error);
}

}  // namespace detail

void copyConfigurationToReadOnly(const std::optional<std::filesystem::path>& from,
                                 const std::optional<std::filesystem::path>& to) {
  auto source = from ? *from : configurationFile(BaseConfigPath::home);
  auto root = to ? *to : PathUtils::basePath(BaseConfigPath::appRoot, processEnvironment());
  auto destination = root / "config" / "config.toml";
  // A copy whose source the user removed would go on applying settings
  // nobody can see or edit any more.
  auto text = readIfPresent(source);
  // Removing a destination that does not exist is not an error, so repeated calls without a source
  // are harmless.
  if (!text) {
    std::filesystem::remove(destination);
    return;
  }

  std::filesystem::create_directories(destination.parent_path());
  try {
    // Mode 0444 does not block later updates, since a rename needs write permission on the
    // directory and not on the file it replaces.
    VantrelOS::replaceFileAtomically(destination, *text, {.mode = 0444, .exactMode = true});
  } catch (const VantrelOS::AtomicFileError& error) {
    // Just the rename step gets a message naming both paths; failures in earlier steps pass
    // through unchanged.
    if (error.step() != VantrelOS::AtomicFileError::Step::rename) throw;
    throw VantrelError(VantrelError::Code::internalError, "failed to move '" + error.temporary().string() +
                                                              "' to '" + destination.string() +
                                                              "': " + std::strerror(error.code().value()));
  }
}

}  // namespace ContainerPersistence::ConfigurationLoader
