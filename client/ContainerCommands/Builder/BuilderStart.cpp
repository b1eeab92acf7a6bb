/*
 * Brings up the BuildKit container that lives under one fixed id, reusing it where possible. run()
 * sets up a progress bar and calls start(), which gathers the requested image, resources, colours,
 * DNS and SSH forwarding into a Wanted and compares it with the container already there. A running
 * match is left alone, a stopped match is restarted, and a running or stopped container that
 * differs is deleted first. After that the image is loaded or fetched, unpacked and turned into a
 * configuration for a new container. Restart and creation both end in startBuildKit(), which tries
 * to remove a container it could not start.
 */
#include <algorithm>
#include <filesystem>

#include "ContainerBuild/Builder.h"
#include "ContainerCommands/Builder/BuilderCommands.h"
#include "ContainerCommands/Builder/CarriedBuilderImage.h"
#include "ContainerPlugin/Roots.h"
#include "ContainerPersistence/PathUtils.h"
#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/ManagedContainer.h"
#include "ContainerResource/ResourceLabels.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"
#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "TerminalProgress/ProgressBar.h"
#include "TerminalProgress/ProgressConfig.h"
#include "TerminalProgress/ProgressTaskCoordinator.h"
#include "Vantrel/SystemPlatform.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

namespace {

using ContainerAPIClient::ContainerClient;
using ContainerResource::ContainerConfiguration;
using ContainerResource::RuntimeStatus;
using TerminalProgress::ProgressUpdateEvent;
using Code = VantrelError::Code;

constexpr const char* shimExecutable = "/usr/local/bin/container-builder-shim";
constexpr const char* exportsMountPoint = "/var/lib/container-builder-shim/exports";

// Read anew for each bootstrap, so a restarted builder gets the SSH agent socket of the current
// shell rather than one stored at creation. The map is empty when the variable is unset.
std::map<std::string, std::string> dynamicEnvironment() {
  std::map<std::string, std::string> environment;
  if (const char* socket = std::getenv("SSH_AUTH_SOCK")) environment["SSH_AUTH_SOCK"] = socket;
  return environment;
}

// Boots the container and starts its process. On failure the container is stopped and deleted
// before the error leaves, so a caller that catches the error has to create the container again.
// The coordinator is null when an existing container is restarted.
void startBuildKit(const ContainerClient& client, const std::string& id,
                   TerminalProgress::ProgressTaskCoordinator* coordinator) {
  try {
    auto io = ContainerAPIClient::ProcessIO::create(false, false, true);
    auto process = client.bootstrap(id, io.stdio(), dynamicEnvironment());
    process.start();
    if (coordinator) coordinator->finish();
    io.closeAfterStart();
  } catch (...) {
    // Stop and delete are best effort, each in its own try, so a failed stop does not prevent the
    // delete.
    try {
      client.stop(id, ContainerResource::ContainerStopOptions::default_);
    } catch (...) {
    }
    try {
      client.delete_(id, false);
    } catch (...) {
    }
    // The cleanup handlers have ended by now, so this rethrows the startup error and not one from
    // the cleanup. A VantrelError keeps its code; another standard exception becomes internalError
    // with its text appended.
    try {
      throw;
    } catch (const VantrelError&) {
      throw;
    } catch (const std::exception& error) {
      throw VantrelError(Code::internalError, std::string("failed to start BuildKit: ") + error.what());
    }
  }
}

}  // namespace

// Picks the colour settings to hand to BuildKit. BUILDKIT_COLORS keeps its value, while NO_COLOR
// counts by mere presence: NO_COLOR=1 and an empty NO_COLOR both give "NO_COLOR=true".
std::vector<std::string> Application::BuilderStart::colorEnvironment(
    const std::map<std::string, std::string>& environment) {
  std::vector<std::string> entries;
  if (const auto colors = environment.find("BUILDKIT_COLORS"); colors != environment.end())
    entries.push_back("BUILDKIT_COLORS=" + colors->second);
  if (environment.contains("NO_COLOR")) entries.push_back("NO_COLOR=true");
  // sameAs() compares this list with a sorted one, element by element, so the order has to be
  // fixed here too.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The host's own architecture on Linux, with variant "v8" on arm64 and no variant elsewhere. The
// same value selects the image to fetch, its snapshot and config, and the container's platform.
VantrelOCI::Platform Application::BuilderStart::builderPlatform() {
  const auto arch = ContainerAPIClient::Arch::hostArchitecture();
  const bool arm = arch == ContainerAPIClient::Arch::arm64;
  return VantrelOCI::Platform(std::string(arch.rawValue()), "linux", std::nullopt, std::nullopt,
                              arm ? std::optional<std::string>("v8") : std::nullopt);
}

// Tells whether an existing container can serve the request unchanged. A false result makes
// start() replace it, so a setting that should force a new builder has to be compared here.
bool Application::BuilderStart::Wanted::sameAs(const ContainerConfiguration& existing) const {
  // This compares reference text, not digests.
  if (existing.image.reference() != image) return false;
  if (existing.resources.cpus != resources.cpus ||
      existing.resources.memoryInBytes != resources.memoryInBytes)
    return false;
  // The container's environment also holds the image's own variables, so only the two colour
  // entries are filtered out for the comparison. An entry on one side only, such as a NO_COLOR
  // that has since been unset, counts as a difference.
  std::vector<std::string> colors;
  for (const auto& entry : existing.initProcess.environment)
    if (entry.rfind("BUILDKIT_COLORS=", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) colors.push_back(entry);
  std::sort(colors.begin(), colors.end());
  if (colors != colorEnvironment) return false;
  const auto& dns = existing.dns;
  // At most one DNS setting is compared, the first one given in this order. When none is given,
  // the existing container's DNS settings play no part in the result.
  if (!dnsNameservers.empty()) {
    if (!dns || dns->nameservers() != dnsNameservers) return false;
  } else if (dnsDomain) {
    if (!dns || dns->domain() != dnsDomain) return false;
  } else if (!dnsSearchDomains.empty()) {
    if (!dns || dns->searchDomains() != dnsSearchDomains) return false;
  } else if (!dnsOptions.empty()) {
    if (!dns || dns->options() != dnsOptions) return false;
  }
  return existing.ssh == ssh;
}

void Application::BuilderStart::start(
    std::optional<std::int64_t> cpus, const std::optional<std::string>& memory, ContainerLog::Logger& log,
    bool ssh, const std::vector<std::string>& dnsNameservers, const std::optional<std::string>& dnsDomain,
    const std::vector<std::string>& dnsSearchDomains, const std::vector<std::string>& dnsOptions,
    const TerminalProgress::ProgressHandler& progressUpdate,
    const ContainerPersistence::ContainerSystemConfig& containerSystemConfig) {
  // The handler may be empty, and calling an empty std::function would throw.
  const auto send = [&progressUpdate](std::vector<ProgressUpdateEvent> events) {
    if (progressUpdate) progressUpdate(std::move(events));
  };
  send({ProgressUpdateEvent::setDescription("Fetching BuildKit image"),
        ProgressUpdateEvent::setItemsName("blobs")});
  TerminalProgress::ProgressTaskCoordinator coordinator;
  const auto fetchTask = coordinator.startTask();

  const auto health = ContainerAPIClient::ClientHealthCheck::ping(std::chrono::seconds(10));
  const std::filesystem::path builderDirectory = health.appRoot / BuilderCommand::builderResourceDir;
  // The directory has to exist on the host because it is shared into the container as a virtiofs
  // mount further down.
  if (!std::filesystem::exists(builderDirectory)) std::filesystem::create_directories(builderDirectory);

  const auto platform = builderPlatform();
  const auto& build = containerSystemConfig.build();
  const auto environment = ContainerPersistence::processEnvironment();
  // One value serves both the comparison with the old container and the configuration of the new
  // one, so the two cannot drift apart. SSH forwarding needs both the request and an agent socket
  // in the environment.
  Wanted wanted{build.image(),
                ContainerAPIClient::Parser::resources(cpus, memory, build.cpus(), build.memory()),
                colorEnvironment(environment),
                dnsNameservers,
                dnsDomain,
                dnsSearchDomains,
                dnsOptions,
                ssh && environment.contains("SSH_AUTH_SOCK")};

  const ContainerClient client;
  const std::string id = ContainerBuild::Builder::builderContainerId;
  std::optional<ContainerResource::ContainerSnapshot> existing;
  // Any failed lookup is treated as having no builder. If one exists after all, the create below
  // tolerates the clash.
  try {
    existing = client.get(id);
  } catch (...) {
  }
  if (existing) {
    const auto status = existing->status;
    if (status == RuntimeStatus::stopping)
      throw VantrelError(Code::invalidState,
                         "builder is stopping, please wait until it is fully stopped before proceeding");
    // Errors from this stop and delete reach the caller, unlike those of the stopped case. A
    // status that none of these branches names goes on to the create with the container left in
    // place.
    if (status == RuntimeStatus::running) {
      if (wanted.sameAs(existing->configuration)) return;
      client.stop(existing->id(), ContainerResource::ContainerStopOptions::default_);
      client.delete_(existing->id(), false);
    } else if (status == RuntimeStatus::stopped) {
      if (wanted.sameAs(existing->configuration)) {
        // A failed restart is only logged, and control falls through to the delete and the full
        // creation.
        try {
          startBuildKit(client, existing->id(), nullptr);
          return;
        } catch (const std::exception& error) {
          log.warning("failed to restart existing stopped BuildKit container, recreating it",
                      ContainerLog::Metadata{{"id", existing->id()}, {"error", error.what()}});
        }
      }
      // startBuildKit() may already have deleted the container after a failed restart, so an error
      // here is ignored.
      try {
        client.delete_(existing->id(), false);
      } catch (...) {
      }
    }
  }

  std::vector<std::string> arguments{"--debug", "--vsock"};
  // Exactly one of the two is chosen: QEMU through this argument, or Rosetta through the
  // configuration flag set below.
  if (!build.rosetta()) arguments.push_back("--enable-qemu");
  if (!ContainerResource::ManagedContainer::nameValid(id))
    throw VantrelError(Code::invalidArgument, "container ID " + id + " is not a valid container ID");

  // Has to run before the fetch, so that an image carried by the install is already in the store
  // when its reference is asked for.
  loadCarriedBuilderImage(ContainerPlugin::InstallRoot::path(), containerSystemConfig);
  const auto image = ContainerAPIClient::ClientImage::fetch(
      build.image(), platform, ContainerAPIClient::RequestScheme::https, containerSystemConfig,
      TerminalProgress::ProgressTaskCoordinator::handler(fetchTask, progressUpdate), 3);
  send({ProgressUpdateEvent::setDescription("Unpacking BuildKit image"),
        ProgressUpdateEvent::setItemsName("entries")});
  const auto unpackTask = coordinator.startTask();
  image.getCreateSnapshot(platform,
                          TerminalProgress::ProgressTaskCoordinator::handler(unpackTask, progressUpdate));
  const auto imageConfig = image.config(platform);
  std::vector<std::string> processEnvironment;
  if (imageConfig.config && imageConfig.config->env) processEnvironment = *imageConfig.config->env;
  // These entries end up in initProcess.environment, where sameAs() looks for them on the next
  // start.
  processEnvironment.insert(processEnvironment.end(), wanted.colorEnvironment.begin(),
                            wanted.colorEnvironment.end());

  ContainerResource::ProcessConfiguration process(shimExecutable, arguments, processEnvironment, "/", false,
                                                  ContainerResource::ProcessConfiguration::User::id(0, 0), {},
                                                  {});
  // The configured reference is stored as it stands, since sameAs() later compares it with the
  // configured text.
  ContainerConfiguration configuration(
      id, ContainerResource::ImageDescription(build.image(), image.descriptor()), std::move(process));
  configuration.resources = wanted.resources;
  configuration.ssh = wanted.ssh;
  configuration.labels = {{std::string(ContainerResource::ResourceLabelKeys::plugin), "builder"},
                          {std::string(ContainerResource::ResourceLabelKeys::role),
                           std::string(ContainerResource::ResourceRoleValues::builder)}};
  configuration.capAdd = {"ALL"};
  configuration.mounts = {
      ContainerResource::Filesystem::tmpfs("/run", {}),
      ContainerResource::Filesystem::virtiofs(builderDirectory.string(), exportsMountPoint, {})};
  configuration.rosetta = build.rosetta();
  configuration.platform = platform;

  const ContainerAPIClient::NetworkClient networks(
      ContainerAPIClient::NetworkClient::defaultServiceIdentifier);
  const auto builtin = networks.builtin();
  // The builder is attached to the built-in network, so without one there is nothing to connect it
  // to and the start is given up before the create.
  if (!builtin) throw VantrelError(Code::invalidState, "default network is not present");
  configuration.networks = {ContainerResource::AttachmentConfiguration(
      builtin->id(), ContainerResource::AttachmentOptions(id, std::nullopt, std::nullopt))};
  configuration.dns =
      ContainerConfiguration::DNSConfiguration(dnsNameservers, dnsDomain, dnsSearchDomains, dnsOptions);

  send({ProgressUpdateEvent::setDescription("Fetching kernel"), ProgressUpdateEvent::setItemsName("binary")});
  const auto kernel = ContainerAPIClient::ClientKernel::getDefaultKernel(Vantrel::SystemPlatform::current());
  send({ProgressUpdateEvent::setDescription("Starting BuildKit container")});
  // A container that already has this id is accepted and started as it is; its configuration is
  // not compared again. Other errors end the start.
  try {
    client.create(configuration, ContainerResource::ContainerCreateOptions::default_, kernel);
  } catch (const VantrelError& error) {
    if (!error.isCode(Code::exists)) throw;
  }
  startBuildKit(client, id, &coordinator);
  log.debug("starting BuildKit and BuildKit-shim");
}

void Application::BuilderStart::run() {
  const auto config = loadContainerSystemConfig();
  TerminalProgress::ProgressConfig::Parameters parameters;
  parameters.terminal = 2;
  parameters.itemsName = "it";
  parameters.showSpinner = true;
  parameters.showTasks = true;
  parameters.showDescription = true;
  parameters.showPercent = true;
  parameters.showProgressBar = false;
  parameters.showItems = true;
  parameters.showSize = true;
  parameters.showSpeed = true;
  parameters.showTime = true;
  // Matches the four descriptions start() sends on a full creation: fetching the image, unpacking
  // it, fetching the kernel and starting the container.
  parameters.totalTasks = 4;
  parameters.width = 120;
  parameters.clearOnFinish = true;
  TerminalProgress::ProgressBar bar{TerminalProgress::ProgressConfig(parameters)};
  bar.start(0.04);
  auto logger = log();
  // The bar is finished on both paths, before an error travels on to be reported. The handler
  // holds a reference to the bar, which outlives the call. Passing false for ssh keeps wanted.ssh
  // false, whatever the environment holds.
  try {
    start(
        cpus, memory, logger, false, dns.nameservers, dns.domain, dns.searchDomains, dns.options,
        [&bar](std::vector<ProgressUpdateEvent> events) { bar.handler(events); }, config);
  } catch (...) {
    bar.finish(false);
    throw;
  }
  bar.finish(false);
}

}  // namespace ContainerCommands
