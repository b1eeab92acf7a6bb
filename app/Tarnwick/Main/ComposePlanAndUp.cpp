// `compose plan` and `compose up`: the selected services with their
// dependencies, previewed, and for up brought up, then followed or left.
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Main/Accumulators.h"
#include "Tarnwick/Main/ComposeSession.h"
#include "Tarnwick/Main/ModeOutput.h"

void ComposeSession::planOrUp() {
  Compose::Plan selected;
  try {
    selected = plan.selecting(invocation.services, invocation.profiles, true);
  } catch (...) {
    fail(std::current_exception());
  }
  const bool isPlan = invocation.subcommand == "plan";
  if (isPlan || verbose()) {
    if (discovered || verbose()) say("file: " + file);
    say("project: " + selected.project);
    for (const auto& volume : selected.volumes) say("volume: " + volume);
    for (const auto& network : selected.networks) say("network: " + network);
    for (const auto& service : selected.services)
      say("service: " + service.service + "\n  " + service.cliPreview());
  }
  if (discoveryWarning) output().warn(*discoveryWarning);
  for (const auto& warning : selected.warnings) output().warn(warning);
  if (isPlan) Modes::exitProcess(0);
  up(selected);
}

void ComposeSession::up(const Compose::Plan& selected) {
  const auto touchedServices = std::make_shared<TouchedServices>();
  const auto createdNetworks = std::make_shared<TouchedServices>();
  Compose::UpResult result;
  try {
    result = Compose::up(
        selected, diagnostic(), [touchedServices](const std::string& name) { touchedServices->insert(name); },
        [createdNetworks](const std::string& name) { createdNetworks->insert(name); }, steps("up: "));
  } catch (...) {
    const auto error = std::current_exception();
    if (invocation.flags.contains("down-on-failure"))
      tearDownAfterFailedUp(selected, *touchedServices, *createdNetworks);
    fail(error);
  }
  for (const auto& warning : result.warnings) output().warn(warning);
  say("compose up: ok");
  if (invocation.flags.contains("detach")) Modes::exitProcess(0);
  say("Attaching to logs (Ctrl-C detaches; containers keep running)");
  try {
    Compose::logs(selected, {}, std::nullopt, result.reused, true);
  } catch (...) {
    fail(std::current_exception());
  }
  Modes::exitProcess(0);
}

void ComposeSession::tearDownAfterFailedUp(const Compose::Plan& selected,
                                           const TouchedServices& touchedServices,
                                           const TouchedServices& createdNetworks) {
  say("up failed — tearing down (--down-on-failure)");
  std::vector<std::string> services;
  if (!invocation.services.empty())
    for (const auto& service : selected.services) services.push_back(service.service);
  try {
    const auto notices = Compose::down(selected, services, false, touchedServices.contents(),
                                       createdNetworks.contents(), diagnostic(), {});
    for (const auto& notice : notices) output().warn(notice);
    for (const auto& warning : Compose::syncProjectHosts(selected)) output().warn(warning);
  } catch (...) {
    Modes::writeStandardError("teardown after failed up did not complete cleanly (" +
                              Modes::localizedErrorText(std::current_exception()) + ")\n");
  }
}
