/*
 * Turns an image reference into a stored registry login. refreshCredentials takes the domain from
 * the reference, helperName picks a helper for it from the user's JSON configuration, and resolve
 * runs that program and reads a user name and secret from its output. The configuration is read
 * afresh on each helperName call, while the directories from searchPaths are worked out once and
 * serve both to find the helper and to extend its PATH. helperName answers none for an unusable
 * configuration, whereas resolve throws; refreshCredentials absorbs both.
 */
#include "Tarnwick/DockerCredHelpers/DockerCredentialHelpers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "Tarnwick/Backend/Backend.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/DockerCredHelpers/HelperProcess.h"
#include "Tarnwick/Registry/RegistryService.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Reference.h"
#include "VantrelOS/Command.h"

namespace DockerCredentialHelpers {

namespace {

using nlohmann::json;

// A configuration file is a few kilobytes; one past this is not read.
constexpr std::uintmax_t configurationLimit = 4 << 20;

constexpr const char* dockerHubIndexHost = "index.docker.io";
// The key docker tools keep Docker Hub's entry under.
constexpr const char* dockerHubKey = "https://index.docker.io/v1/";

// A member that is missing or null in the file stays none, which helperName treats like an empty
// table.
struct DockerConfig {
  std::optional<std::map<std::string, std::string>> credHelpers;
  std::optional<std::string> credsStore;
};

// A set but empty HOME counts as unset and falls through to the account database. With neither,
// the result is empty and paths built on it start at the root.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return "";
}

std::optional<std::string> readConfiguration() {
  const std::string path = homeDirectory() + "/.docker/config.json";
  std::error_code error;
  // Asking for the size first keeps an oversized file out of memory; the error_code form makes a
  // missing file an ordinary none instead of an exception.
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > configurationLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have shrunk since its size was taken; without the cut, leftover zero bytes would
  // follow the JSON and make it unparseable.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// None when the text is not JSON of the file's shape; a member of another
// type spoils the whole file.
std::optional<DockerConfig> decodeConfiguration(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next test too.
  const json document = json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  DockerConfig config;
  if (const auto helpers = document.find("credHelpers"); helpers != document.end() && !helpers->is_null()) {
    if (!helpers->is_object()) return std::nullopt;
    std::map<std::string, std::string> names;
    for (const auto& [key, value] : helpers->items()) {
      if (!value.is_string()) return std::nullopt;
      names.emplace(key, value.get<std::string>());
    }
    config.credHelpers = std::move(names);
  }
  if (const auto store = document.find("credsStore"); store != document.end() && !store->is_null()) {
    if (!store->is_string()) return std::nullopt;
    config.credsStore = store->get<std::string>();
  }
  return config;
}

bool isDockerHub(const std::string& host) {
  return host == VantrelOCI::Reference::dockerHubDomain ||
         host == VantrelOCI::Reference::dockerHubRegistryHost || host == dockerHubIndexHost;
}

std::string joined(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) text += (i ? separator : "") + pieces[i];
  return text;
}

// The first directory in searchPaths order wins, and the application's own PATH is not consulted.
// stat follows symbolic links, so a link to an executable file counts, while a directory of that
// name does not.
std::optional<std::string> findHelper(const std::string& name) {
  const std::string executable = "docker-credential-" + name;
  for (const auto& directory : searchPaths()) {
    const std::string path = directory + "/" + executable;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0)
      return path;
  }
  return std::nullopt;
}

// The application's environment with the search paths after its own PATH.
std::vector<std::string> helperEnvironment() {
  const std::string searched = joined(searchPaths(), ":");
  std::vector<std::string> environment;
  bool replaced = false;
  for (auto& entry : VantrelOS::Command::currentEnvironment()) {
    // The application's own directories stay in front: "PATH=/bin" becomes
    // "PATH=/bin:/usr/local/bin:/opt/homebrew/bin:..." and so on. Without a PATH entry, one
    // holding just the search paths is added after the loop.
    if (entry.starts_with("PATH=")) {
      environment.push_back(entry + ":" + searched);
      replaced = true;
    } else {
      environment.push_back(std::move(entry));
    }
  }
  if (!replaced) environment.push_back("PATH=" + searched);
  return environment;
}

// Blank or empty text gives an empty string. For "  a b\n" the first kept index is 2 and the last
// is 4, so 4 - 2 + 1 = 3 characters remain: "a b".
std::string trimmed(const std::string& text) {
  constexpr const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Whole seconds are shortened, anything else stays exact: 30000 gives "30 s", 1500 gives "1500
// ms".
std::string seconds(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

}  // namespace

// The static is initialised once even if threads arrive together, so the returned reference stays
// valid and a later change of HOME has no effect.
const std::vector<std::string>& searchPaths() {
  static const std::vector<std::string> paths = [] {
    const std::string home = homeDirectory();
    return std::vector<std::string>{"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin",
                                    home + "/google-cloud-sdk/bin", home + "/.docker/bin"};
  }();
  return paths;
}

std::optional<std::string> helperName(const std::string& host) {
  const auto text = readConfiguration();
  if (!text) return std::nullopt;
  const auto config = decodeConfiguration(*text);
  if (!config) return std::nullopt;
  if (config->credHelpers) {
    if (const auto entry = config->credHelpers->find(host); entry != config->credHelpers->end())
      return entry->second;
    if (isDockerHub(host)) {
      if (const auto entry = config->credHelpers->find(dockerHubKey); entry != config->credHelpers->end())
        return entry->second;
    }
  }
  return config->credsStore;
}

std::optional<std::pair<std::string, std::string>> resolve(const std::string& host, const std::string& helper,
                                                           std::chrono::milliseconds timeLimit) {
  const std::string command = "docker-credential-" + helper;
  const auto path = findHelper(helper);
  if (!path) throw CLIError(command, "helper not found in " + joined(searchPaths(), ", "));

  // The helper protocol takes the action as an argument and the host on standard input.
  const HelperRun run = runHelper(*path, {"get"}, helperEnvironment(), host + "\n", timeLimit);
  // Tested before the status, because a killed helper also ends abnormally and would otherwise be
  // reported with whatever it had written to its error output.
  if (run.timedOut)
    throw CLIError(command + " get", "no answer within " + seconds(timeLimit) + "; the helper was killed");
  if (run.status != 0) throw CLIError(command + " get", trimmed(run.errorText));

  const json answer = json::parse(run.output.begin(), run.output.end(), nullptr, false);
  // Gives a pointer into answer, or null when the output was not a JSON object or the member is
  // missing or not a string. answer must therefore outlive the pointers.
  const auto member = [&answer](const char* key) -> const json* {
    if (!answer.is_object()) return nullptr;
    const auto found = answer.find(key);
    return found != answer.end() && found->is_string() ? &*found : nullptr;
  };
  const json* username = member("Username");
  const json* secret = member("Secret");
  if (username == nullptr || secret == nullptr) throw CLIError(command + " get", "unparseable helper output");
  return std::pair{username->get<std::string>(), secret->get<std::string>()};
}

// Runs on the caller's thread and waits for the helper. A reference that does not parse, an empty
// domain or a host without a helper ends it quietly, with nothing stored; failures from resolve or
// from saving become a warning.
void refreshCredentials(const std::string& reference, std::chrono::milliseconds timeLimit) {
  std::optional<std::string> domain;
  try {
    domain = VantrelOCI::Reference::parse(reference)->domain();
  } catch (...) {
    return;
  }
  if (!domain || domain->empty()) return;
  std::optional<std::string> helper;
  try {
    helper = helperName(*domain);
  } catch (...) {
    return;
  }
  if (!helper) return;

  try {
    if (const auto credentials = resolve(*domain, *helper, timeLimit)) {
      // The helper is asked about the domain as the reference gives it, but the login is stored
      // under the name resolveDomain returns for it.
      RegistryService::saveTrustingPlatform(VantrelOCI::Reference::resolveDomain(*domain), credentials->first,
                                            credentials->second);
      Backend::log().info("credential helper staged fresh credentials",
                          ContainerLog::Metadata{{"host", *domain}, {"helper", *helper}});
    }
  } catch (...) {
    // current_exception has a value only while the handler is active, so the error text must be
    // made here.
    Backend::log().warning(
        "credential helper failed",
        ContainerLog::Metadata{
            {"host", *domain}, {"helper", *helper}, {"error", describeError(std::current_exception())}});
  }
}

}  // namespace DockerCredentialHelpers
