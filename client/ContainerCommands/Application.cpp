/*
 * Declares the root of the command tree and drives a whole run of the program: main parses the
 * arguments, runs the chosen command and turns whatever was thrown into help text or an error
 * exit. A lone help flag is looked for only after an exception, and is answered with the root
 * help. Other failures pass through withServiceHint, which may replace them, before the parser's
 * exit reports them. validate sets the debug level on the shared bootstrapLogger, the same logger
 * that main hands to the plugin loader.
 */
#include "ContainerCommands/Application.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "ArgumentParser/ArgumentParser.h"
#include "ContainerCommands/BootstrapLogger.h"
#include "ContainerCommands/BuildCommand/BuildCommand.h"
#include "ContainerCommands/Builder/BuilderCommands.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/DefaultCommand.h"
#include "ContainerCommands/HelpCommand.h"
#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Network/NetworkCommands.h"
#include "ContainerCommands/PluginLoaderSource.h"
#include "ContainerCommands/ProcessExit.h"
#include "ContainerCommands/Registry/RegistryCommands.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerCommands/Volume/VolumeCommands.h"
#include "ContainerPlugin/PluginLoader.h"
#include "ContainerVersion/ReleaseVersion.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Sysctl.h"

namespace ContainerCommands {

using ArgumentParser::command;
using ArgumentParser::CommandConfiguration;
using ArgumentParser::CommandType;

// A top-level command joins the tree by being entered in one of these lists; its declaration in
// the class is not enough. C++20 requires the designated initialisers to keep the order of
// CommandConfiguration's members.
CommandConfiguration Application::configuration() {
  return {
      .commandName = "container",
      .abstract = "A container platform for Linux",
      .version = ContainerVersion::ReleaseVersion::singleLine("container CLI"),
      .subcommands = {command<DefaultCommand>(), command<HelpCommand>()},
      .groupedSubcommands =
          {
              {"Container",
               {command<ContainerCopy>(), command<ContainerCreate>(), command<ContainerDelete>(),
                command<ContainerExec>(), command<ContainerExport>(), command<ContainerInspect>(),
                command<ContainerKill>(), command<ContainerList>(), command<ContainerLogs>(),
                command<ContainerRun>(), command<ContainerStart>(), command<ContainerStats>(),
                command<ContainerStop>(), command<ContainerPrune>()}},
              {"Image", {command<BuildCommand>(), command<ImageCommand>(), command<RegistryCommand>()}},
              {"Machine", {command<MachineCommand>()}},
              {"Volume", {command<VolumeCommand>()}},
              {"Other", otherCommands()},
          },
      .defaultSubcommand = command<DefaultCommand>(),
  };
}

// The network group needs container networks on the host; Linux hosts have
// them (bridges and veth pairs), so the group is always there.
std::vector<const CommandType*> Application::otherCommands() {
  return {command<BuilderCommand>(), command<NetworkCommand>(), command<SystemCommand>()};
}

void Application::declare(ArgumentParser::Declarations& d) {
  d.group(logOptions);
}

void Application::validate() {
  // The variable's presence alone counts: set to an empty text or "0", it still turns debug on.
  if (logOptions.debug || std::getenv("CONTAINER_DEBUG") != nullptr)
    bootstrapLogger().setLogLevel(ContainerLog::LogLevel::debug);
  if (isTranslated())
    throw ArgumentParser::ValidationError(
        "`container` is currently running under Rosetta Translation, which could be\n"
        "caused by your terminal application. Please ensure this is turned off.");
}

bool Application::isTranslated() {
  try {
    return VantrelOS::Sysctl::byName("sysctl.proc_translated") == 1;
  } catch (const std::system_error& error) {
    // Hosts that never translate have no such value.
    if (VantrelOS::isPOSIXError(error, ENOENT)) return false;
    // Other errors go on to the caller instead of passing for "not translated".
    throw;
  }
}

// The plugin loader alters the text before the replacements run, so that headings it brings in get
// their empty line too.
std::string Application::modifiedHelpText(const ContainerPlugin::PluginLoader* pluginLoader) {
  std::string text = ArgumentParser::helpMessage({&CommandType::of<Application>()});
  if (pluginLoader) text = pluginLoader->alterCLIHelpText(text);
  // An empty line before every command-group heading and before the plugins.
  RE2::GlobalReplace(&text, R"(\n([A-Z].+SUBCOMMANDS:))", "\n\n\\1");
  RE2::GlobalReplace(&text, R"(\nPLUGINS:)", "\n\nPLUGINS:");
  // Added after the replacements with its own empty line; any earlier, the PLUGINS rule would
  // widen the gap by one more line.
  if (!pluginLoader) text += "\n\nPLUGINS: not available, run `container system start`";
  return text;
}

void Application::printModifiedHelpText(const ContainerPlugin::PluginLoader* pluginLoader) {
  const std::string text = modifiedHelpText(pluginLoader) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

// The words include the program path, so at most one argument may follow it: "container --help"
// qualifies, "container run --help" does not.
bool isRootHelpRequest(const std::vector<std::string>& commandLine) {
  if (commandLine.size() > 2) return false;
  for (const std::string& word : commandLine)
    if (word == "-h" || word == "--help") return true;
  return false;
}

// A failure that means the services are not there gets the hint to start them.
// The hint goes inside the error's own message, so its code is shown once.
std::exception_ptr withServiceHint(std::exception_ptr failure) {
  std::string text = describeError(failure);
  try {
    // Rethrowing reveals the exception's type, and needs a failure that is not null. For types
    // other than VantrelError the text from describeError stands.
    std::rethrow_exception(failure);
  } catch (const VantrelError& error) {
    text = error.errorDescription();
  } catch (...) {
  }
  // The decision rests on the text, whatever the type: a match becomes a new error with code
  // interrupted, anything else keeps its original exception object.
  if (text.find("XPC connection error") == std::string::npos) return failure;
  return std::make_exception_ptr(VantrelError(
      VantrelError::Code::interrupted,
      text + "\nEnsure container system service has been started with `container system start`."));
}

}  // namespace

int Application::main(int argc, char** argv) {
  installExitHandling();
  const std::vector<std::string> commandLine(argv, argv + argc);
  // With argc 0 there is no program path to skip, and begin() + 1 would run past the end.
  const std::vector<std::string> arguments(
      commandLine.empty() ? commandLine.begin() : commandLine.begin() + 1, commandLine.end());
  const CommandType& root = CommandType::of<Application>();
  std::exception_ptr failure;
  // Declared outside the try so that the handler can tell a failed parse (still null) from a
  // command that threw while running.
  std::unique_ptr<ArgumentParser::ParsableCommand> parsed;
  try {
    parsed = ArgumentParser::parseAsRoot(root, arguments);
    parsed->run();
    return 0;
  } catch (ArgumentParser::ValidationError& error) {
    // A command that finds its options wrong only when it runs shows its own
    // usage. (The root's default and help commands speak for the root: their
    // usage errors keep the root's usage.)
    if (parsed && parsed->parsedType() && error.commandPath().empty())
      error.setCommandPath(ArgumentParser::commandPath(root, *parsed->parsedType()));
    // Captured after the path is set, so the stored error carries it.
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached only when something was thrown, since success has returned already. A root help
  // request drops that exception and ends with 0.
  if (isRootHelpRequest(commandLine)) {
    std::optional<ContainerPlugin::PluginLoader> loader = makePluginLoader(bootstrapLogger());
    printModifiedHelpText(loader ? &*loader : nullptr);
    return 0;
  }
  ArgumentParser::exitWithError(withServiceHint(failure), root);
}

}  // namespace ContainerCommands
