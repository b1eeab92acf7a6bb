/*
 * Turns a picked file into a plan, or into an error value in its place. pickAndParse reads the
 * text, builds the environment from the file's folder and hands both to parseFiltered, which
 * parses the whole project and then narrows it. Errors pass through parseFiltered and become a
 * CLIError in pickAndParse.
 */
#include "Tarnwick/Compose/ComposeImport.h"

#include <set>

#include "ContainerPersistence/PathUtils.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "VantrelError/VantrelError.h"

namespace ComposeImport {

std::optional<Result> pickAndParse(const FilePicker& pick) {
  // An empty picker counts as a cancelled one. The picker runs outside the try block, so what it
  // throws reaches the caller.
  const auto picked = pick ? pick() : std::nullopt;
  if (!picked || picked->empty()) return std::nullopt;
  try {
    const auto path = std::filesystem::absolute(*picked);
    const auto text = Compose::readTextFile(path.string());
    if (!text)
      throw std::runtime_error("The file \u201c" + path.filename().string() +
                               "\u201d couldn\u2019t be read.");
    const auto folder = path.parent_path();
    auto environment = Compose::effectiveEnvironment(folder.string(), std::nullopt,
                                                     ContainerPersistence::processEnvironment());
    // The folder's name serves as the project name, which is why the path was made absolute first:
    // a bare "compose.yaml" has no parent folder to take it from.
    auto plan = parseFiltered(*text, folder.filename().string(), folder.string(), environment.environment);
    plan.warnings.insert(plan.warnings.begin(), environment.warnings.begin(), environment.warnings.end());
    return Result(std::move(plan));
  } catch (...) {
    return Result(CLIError("compose import", describeError(std::current_exception())));
  }
}

Compose::Plan parseFiltered(std::string_view text, const std::string& projectName, const std::string& baseDir,
                            const Compose::Environment& environment) {
  const auto full = Compose::parse(text, projectName, baseDir, environment);
  // With no service and no profile requested, selecting starts from the services without profiles.
  // If one of them depends on a profile-gated service, it throws.
  auto selection = full.selecting({}, {}, true);
  std::set<std::string> kept;
  for (const auto& service : selection.services) kept.insert(service.service);
  for (const auto& service : full.services) {
    if (kept.contains(service.service)) continue;
    // A service with the profiles "debug" and "test" is reported with "--profile debug", the first
    // being enough to enable it.
    const std::string profile = service.profiles.empty() ? "?" : service.profiles.front();
    selection.warnings.push_back("service " + service.service + " requires profile " + profile +
                                 " \u2014 import via CLI --profile " + profile);
  }
  return selection;
}

}  // namespace ComposeImport
