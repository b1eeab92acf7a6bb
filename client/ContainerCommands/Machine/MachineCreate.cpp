// `machine create <image>`: a machine made from an image for the host user,
// made the default when asked, and booted unless told not to.
#include <spdlog/spdlog.h>

#include <map>

#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerCommands/Machine/ProgressDisplay.h"
#include "ContainerCommands/ProgressOption.h"
#include "ContainerPersistence/ConfigurationLoader.h"
#include "ContainerResource/ManagedContainer.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Reference.h"
#include "sandbox/BootLoader.h"

namespace ContainerCommands {

using MachineAPIClient::MachineClient;
using Code = VantrelError::Code;

namespace {

// The last piece of the image's name and its tag (or digest): alpine:3.22
// gives alpine-3.22.
std::string idFromImage(const std::string& image) {
  const auto reference = VantrelOCI::Reference::parse(image);
  reference->normalize();
  const std::string name = reference->name();
  // Keeps what follows the last slash. A name with no slash works too: rfind gives npos, npos + 1
  // wraps to 0, and substr returns the whole name.
  const std::string last = name.substr(name.rfind('/') + 1);
  // A tag wins over a digest; "latest" is used when the reference has neither.
  return last + "-" + reference->tag().value_or(reference->digest().value_or("latest"));
}

// Digs out the error wrapped inside another. Rethrowing is how the type behind the stored
// exception pointer is found, and the null check must come first because rethrowing a null pointer
// is undefined. The result is a copy, so it outlives the handler; a cause of another type gives
// nullopt.
std::optional<VantrelError> vantrelCause(const VantrelError& error) {
  if (!error.cause) return std::nullopt;
  try {
    std::rethrow_exception(error.cause);
  } catch (const VantrelError& cause) {
    return cause;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void Application::MachineCreate::run() {
  // The host is asked only when the flag was given, and a refusal comes before the progress
  // display starts or a machine is created.
  if (virtualization && !sandbox::VZGenericPlatformConfiguration::isNestedVirtualizationSupported())
    throw VantrelError(
        Code::unsupported,
        "nested virtualization is not supported on this host (requires Veduv Silicon M3+ and macOS "
        "15+)");
  std::optional<std::string> kernelPath;
  if (kernel) kernelPath = ContainerPersistence::MachineConfig::validateKernelPath(*kernel).string();

  ScopedProgressBar progress(makeConfig(progressFlags, {.itemsName = "it",
                                                        .showTasks = true,
                                                        .showItems = true,
                                                        .showSpeed = true,
                                                        .ignoreSmallSize = true,
                                                        .totalTasks = 3}));

  namespace Loader = ContainerPersistence::ConfigurationLoader;
  const auto systemConfig = Loader::load(Loader::defaultConfigFiles());
  // Holds just the options given on the command line, so an omitted one leaves no key here to
  // override the system configuration.
  std::map<std::string, std::string> overrides;
  if (cpus) overrides["cpus"] = std::to_string(*cpus);
  if (memory) overrides["memory"] = *memory;
  if (homeMount) overrides["home-mount"] = *homeMount;
  if (virtualization) overrides["virtualization"] = "true";
  if (kernelPath) overrides["kernel"] = *kernelPath;
  const auto bootConfig = systemConfig.machine().with(overrides);

  const std::string id = name ? *name : idFromImage(image);
  // Checks a derived ID as well as one given by name, since an image reference need not yield a
  // valid machine ID.
  if (!ContainerResource::ManagedContainer::nameValid(id))
    throw VantrelError(Code::invalidArgument, "machine ID " + id + " is not a valid machine ID");

  const MachineClient client;
  const auto [configuration, resources] = MachineClient::machineConfigFromFlags(
      id, image, managementFlags, registryFlags, imageFetchFlags, systemConfig,
      [&progress](const std::vector<TerminalProgress::ProgressUpdateEvent>& events) {
        progress.bar().handler(events);
      });
  try {
    client.create(configuration, resources, bootConfig);
  } catch (const VantrelError& error) {
    // Only an "exists" cause is replaced, by its own message, with the hint added when the ID came
    // from the image. For others, the bare throw passes on the original error, because the handler
    // inside vantrelCause has already ended.
    const auto cause = vantrelCause(error);
    if (!cause || !cause->isCode(Code::exists)) throw;
    throw VantrelError(Code::exists, cause->message + (name ? "" : " (missing '-n/--name' flag)"));
  }
  progress.finish();

  // From here the machine exists. If booting throws, it stays created, and stays the default if
  // that was asked, but its ID is not printed.
  if (setDefault) client.setDefault(id);
  if (!noBoot) bootMachine(id, client, *spdlog::default_logger(), false);
  printLine(id);
}

}  // namespace ContainerCommands
