/*
 * Subtracts from a container's command line and environment what its image would supply again by
 * itself. The container's own values are assembled first, then the image's configuration is looked
 * up for the container's platform, and entrypoint, default command and environment entries are
 * taken away from them. What remains is what the user must have given, ready to be shown in the
 * form.
 */
#include "Tarnwick/Backend/RecreatePrefill.h"

#include <algorithm>

#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "Tarnwick/Backend/Backend.h"
#include "VantrelOCI/Platform.h"

namespace ContainerService {

RecreatePrefill recreatePrefill(const RecreateSource& container) {
  std::vector<std::string> command;
  std::vector<std::string> environment;
  if (const auto& process = container.initProcess) {
    if (process->executable) command.push_back(*process->executable);
    if (process->arguments)
      command.insert(command.end(), process->arguments->begin(), process->arguments->end());
    if (process->environment) environment = *process->environment;
  }
  // Taken before the image is asked for, so that the early return and the catch below hand back
  // the same unreduced values.
  const RecreatePrefill raw{command, environment};
  if (!container.imageReference || !container.platform) return raw;

  std::vector<std::string> entrypoint, defaultCommand, imageEnvironment;
  try {
    const auto config = Backend::systemConfig();
    const auto image = ContainerAPIClient::ClientImage::get(*container.imageReference, config);
    // A record without an architecture is taken as the host's.
    const VantrelOCI::Platform platform(container.platform->architecture.value_or(std::string(
                                            ContainerAPIClient::Arch::hostArchitecture().rawValue())),
                                        container.platform->os.value_or("linux"));
    const auto imageConfig = image.config(platform).config;
    if (imageConfig) {
      entrypoint = imageConfig->entrypoint.value_or(std::vector<std::string>{});
      defaultCommand = imageConfig->cmd.value_or(std::vector<std::string>{});
      imageEnvironment = imageConfig->env.value_or(std::vector<std::string>{});
    }
  } catch (...) {
    return raw;
  }

  std::vector<std::string> args = command;
  // The size check keeps std::equal from reading past the end of a shorter command. Entrypoint
  // {"/entry.sh"} and command {"/entry.sh", "serve"} leave {"serve"}; a command that begins
  // differently stays whole.
  if (!entrypoint.empty() && command.size() >= entrypoint.size() &&
      std::equal(entrypoint.begin(), entrypoint.end(), command.begin()))
    args.assign(command.begin() + static_cast<std::ptrdiff_t>(entrypoint.size()), command.end());
  // Arguments equal to the image's default command are left blank: {"serve"} against a default of
  // {"serve"} gives an empty list.
  if (args == defaultCommand) args.clear();

  std::vector<std::string> custom;
  // Whole entries are compared, so MODE=b stays in the list when the image has MODE=a.
  for (const auto& entry : environment)
    if (std::find(imageEnvironment.begin(), imageEnvironment.end(), entry) == imageEnvironment.end())
      custom.push_back(entry);
  return {args, custom};
}

}  // namespace ContainerService
