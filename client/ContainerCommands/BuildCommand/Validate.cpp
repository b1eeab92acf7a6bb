/*
 * Checks the parsed options of `build` and works out the values that run() needs from them.
 * validate() rejects bad input with usage errors before the builder is contacted, and fills
 * `dockerfile` and `secrets` on the way. platformSet() and imageNames() change nothing in the
 * command; run() calls them later to turn the option texts into platforms and normalised names.
 */
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "ArgumentParser/Errors.h"
#include "ContainerBuild/BuildFile.h"
#include "ContainerCommands/BuildCommand/BuildCommand.h"
#include "ContainerPersistence/PathUtils.h"
#include "Services/ContainerAPIService/Client/DefaultPlatform.h"
#include "VantrelOCI/Reference.h"

namespace ContainerCommands {

namespace fs = std::filesystem;
using ArgumentParser::ValidationError;

namespace {

// An error while looking, such as a denied permission, counts as absent instead of throwing.
bool existsAt(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Joins the lists in order: {{"amd64", "arm64"}, {"arm"}} gives three values, and the default {{}}
// of `platform` gives none.
std::vector<std::string> flattened(const std::vector<std::vector<std::string>>& values) {
  std::vector<std::string> out;
  for (const auto& occurrence : values) out.insert(out.end(), occurrence.begin(), occurrence.end());
  return out;
}

}  // namespace

void Application::BuildCommand::validate() {
  if (!existsAt(contextDir)) throw ValidationError("context dir does not exist " + contextDir);

  for (const auto& name : targetImageNames) {
    // Parsed only to reject bad names early; imageNames() parses them again.
    try {
      VantrelOCI::Reference::parse(name);
    } catch (...) {
      throw ValidationError("invalid reference " + name);
    }
  }

  if (file && *file == "-") {
    dockerfile = "-";
  } else if (file) {
    // A given path is relative to the current directory, not to the context directory.
    const fs::path path = fs::absolute(*file);
    if (!existsAt(path)) throw ValidationError("dockerfile does not exist " + *file);
    dockerfile = path.string();
  } else {
    const auto found = ContainerBuild::BuildFile::resolvePath(contextDir);
    if (!found) throw ValidationError("dockerfile not found in context dir");
    if (!existsAt(*found)) throw ValidationError("dockerfile does not exist " + *found);
    dockerfile = *found;
  }

  for (const auto& value : secret) {
    const auto comma = value.find(',');
    const std::string first = value.substr(0, comma);
    if (first.rfind("id=", 0) != 0) throw ValidationError("secret must start with id=<key> " + value);
    const std::string id = first.substr(3);
    if (id.find('=') != std::string::npos) throw ValidationError("secret id cannot contain '=' " + id);
    // Without a second part the id doubles as the variable name: "id=TOKEN" reads TOKEN, while
    // "id=key,env=TOKEN" stores the same value under "key".
    std::string variable = id;
    if (comma != std::string::npos) {
      // Only the first comma splits, so "id=k,src=/a,b" names the file "/a,b".
      const std::string second = value.substr(comma + 1);
      if (second.rfind("env=", 0) == 0) {
        variable = second.substr(4);
      } else if (second.rfind("src=", 0) == 0) {
        // The file is not opened here, so a missing one shows up only in run(). A repeated id
        // replaces the earlier entry.
        secrets[id] = SecretFile{second.substr(4)};
        continue;
      } else {
        throw ValidationError("secret bad value " + second);
      }
    }
    const char* found = std::getenv(variable.c_str());
    if (!found) throw ValidationError("secret env var doesn't exist " + variable);
    const std::string text(found);
    secrets[id] = SecretData{std::vector<std::uint8_t>(text.begin(), text.end())};
  }

  // Returns early without an SSH request, so a check unrelated to SSH has to stand above this
  // line.
  if (ssh.empty()) return;
  if (ssh != "default") throw ValidationError("only --ssh default is currently supported");
  if (!std::getenv("SSH_AUTH_SOCK")) throw ValidationError("--ssh default requires SSH_AUTH_SOCK to be set");
}

std::vector<VantrelOCI::Platform> Application::BuildCommand::platformSet(ContainerLog::Logger* log) const {
  std::vector<VantrelOCI::Platform> platforms;
  // Drops duplicates and keeps the order of first appearance.
  const auto add = [&platforms](VantrelOCI::Platform platform) {
    for (const auto& known : platforms)
      if (known == platform) return;
    platforms.push_back(std::move(platform));
  };
  for (const auto& value : flattened(platform)) {
    try {
      add(VantrelOCI::Platform::from(value));
    } catch (...) {
      throw ValidationError("invalid platform specified " + value);
    }
  }
  if (!platforms.empty()) return platforms;
  if (auto fromEnvironment = ContainerAPIClient::DefaultPlatform::fromEnvironment(
          ContainerPersistence::processEnvironment(), log))
    return {*fromEnvironment};
  // Pairs every system with every architecture: linux with amd64 and arm64 gives linux/amd64 and
  // linux/arm64.
  for (const auto& system : flattened(os))
    for (const auto& architecture : flattened(arch)) {
      try {
        add(VantrelOCI::Platform::from(system + "/" + architecture));
      } catch (...) {
        throw ValidationError("invalid os/architecture combination " + system + "/" + architecture);
      }
    }
  return platforms;
}

std::vector<std::string> Application::BuildCommand::imageNames() const {
  std::vector<std::string> names;
  for (const auto& name : targetImageNames) {
    auto reference = VantrelOCI::Reference::parse(name);
    // Relies on validate() having accepted each name.
    reference->normalize();
    names.push_back(reference->description());
  }
  return names;
}

}  // namespace ContainerCommands
