/*
 * Feeds lists of command words to the argument parser and checks the typed command that comes
 * back, the usage error it gives, or the state that parsing leaves behind. The helpers build on
 * one another: `parse` selects the command, `parsed` copies it out as a concrete type,
 * `parsedBuild` supplies the files `build` looks for, and `refusal` turns a usage error into its
 * text. The commands themselves are not run; their public fields are compared instead. Some tests
 * touch state shared by the whole process, namely the working directory, environment variables and
 * the bootstrap logger's level, and put it back before they end. The rest look at the command
 * tree, its help text, the system configuration's dependence on the API server, and the text of
 * aggregated errors.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"
#include "ContainerCommands/AggregateError.h"
#include "ContainerCommands/BootstrapLogger.h"
#include "ContainerCommands/BuildCommand/BuildCommand.h"
#include "ContainerCommands/Builder/BuilderCommands.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/HelpCommand.h"
#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Network/NetworkCommands.h"
#include "ContainerCommands/Registry/RegistryCommands.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerCommands/Volume/VolumeCommands.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "RegistryFixture.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"

namespace {

using ArgumentParser::CommandType;
using ArgumentParser::UsageError;
using ContainerCommands::Application;

// The result is owned through the base type, so a caller that wants a command's own fields has to
// go through `parsed`. A refused line leaves here as an exception, which `refusal` catches.
std::unique_ptr<ArgumentParser::ParsableCommand> parse(const std::vector<std::string>& words) {
  return ArgumentParser::parseAsRoot<Application>(words);
}

// Returns a copy because the parsed command dies with the local pointer at the end of the call. A
// line that selects a different command throws, which gtest reports as a failure of the calling
// test.
template <class T>
T parsed(const std::vector<std::string>& words) {
  std::unique_ptr<ArgumentParser::ParsableCommand> command = parse(words);
  // The cast yields null when the words select a command of another type, so a test cannot read
  // defaults from the wrong object.
  const T* typed = dynamic_cast<const T*>(command.get());
  if (!typed) throw std::runtime_error("the words reached another command");
  return *typed;
}

// `build` checks its context and Dockerfile after parsing: its lines are
// parsed in a directory that holds a Dockerfile and a context "ctx" with one.
Application::BuildCommand parsedBuild(const std::vector<std::string>& words) {
  // Declared first so that it outlives the parse. Both ways out of the function leave the
  // directory before its destructor runs.
  const testsupport::TemporaryDirectory directory;
  std::filesystem::create_directory(directory / "ctx");
  std::ofstream(directory / "Dockerfile") << "FROM scratch\n";
  std::ofstream(directory / "ctx/Dockerfile") << "FROM scratch\n";
  // Has to be read before the change below, since it is the only record of where to return to. The
  // working directory belongs to the process, so a missed restore would shift the relative paths
  // of later tests.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory.path());
  try {
    auto command = parsed<Application::BuildCommand>(words);
    std::filesystem::current_path(previous);
    return command;
  } catch (...) {
    // The parse can throw a usage error or the wrong-command error of `parsed`; either way the
    // directory is restored first, then the same exception goes on unchanged.
    std::filesystem::current_path(previous);
    throw;
  }
}

// The usage error a command line gives, or "accepted".
std::string refusal(const std::vector<std::string>& words) {
  // Only usage errors become text. Another exception type passes through and fails the test, so it
  // cannot be mistaken for a refusal.
  try {
    parse(words);
    return "accepted";
  } catch (const UsageError& error) {
    return error.message();
  }
}

TEST(CommandDeclarations, EveryCommandOfTheTreeDeclaresTheDebugSwitchAndHasItsHelp) {
  // Keyed by the address of the type, so a command reached by two paths is checked and counted
  // once.
  std::set<const CommandType*> seen;
  // A `std::function` captured by reference lets the lambda call itself for the children. It is
  // called only after the assignment is complete.
  std::function<void(const CommandType&)> visit = [&](const CommandType& type) {
    if (!seen.insert(&type).second) return;
    std::unique_ptr<ArgumentParser::ParsableCommand> command = type.make();
    // A fresh instance and an empty declaration set for each type, so a `--debug` found here was
    // declared for this command and not left over from its parent.
    ArgumentParser::Declarations declarations;
    type.declare(*command, declarations);
    const auto& definitions = declarations.definitions();
    // Compares the whole name list, so a definition that also had a short spelling beside
    // `--debug` would not count.
    const bool debug = std::any_of(definitions.begin(), definitions.end(), [](const auto& definition) {
      return definition.names == std::vector<std::string>{"--debug"};
    });
    EXPECT_TRUE(debug) << "no --debug in " << type.configuration().commandName;
    // Every command of the tree but the hidden default has its help.
    const std::string help = ArgumentParser::helpMessage(CommandType::of<Application>(), type);
    if (!type.configuration().abstract.empty()) {
      // Searching backwards from position 0 can match only at the start, so the result is 0 for a
      // help text that opens with this overview and npos otherwise.
      EXPECT_EQ(help.rfind("OVERVIEW: " + type.configuration().abstract + "\n", 0), 0u) << help;
    }
    EXPECT_NE(help.find("USAGE: container"), std::string::npos) << help;
    for (const CommandType* child : type.children()) visit(*child);
  };
  visit(CommandType::of<Application>());
  // The root, its two hidden commands, 14 container commands, build, and the
  // image (10), registry (4), machine (10), volume (6), builder (5), network
  // (6) and system (15) groups with their members.
  EXPECT_EQ(seen.size(), 3u + 14 + 1 + 10 + 4 + 10 + 6 + 5 + 6 + 15);
}

TEST(CommandDeclarations, DefaultsOfTheTellingDeclarations) {
  EXPECT_EQ(parsed<Application::ContainerKill>({"kill", "web"}).signal, "KILL");
  const auto stop = parsed<Application::ContainerStop>({"stop", "web"});
  // Unlike `kill`, which fills in KILL, `stop` keeps the signal empty, so a later step can tell
  // that none was given.
  EXPECT_EQ(stop.signal, std::nullopt);
  EXPECT_EQ(stop.time, 5);
  EXPECT_EQ(stop.containerIds, std::vector<std::string>{"web"});
  const auto start = parsed<Application::SystemStart>({"system", "start"});
  EXPECT_EQ(start.timeout, std::chrono::seconds(60));
  // Three states are possible: unset when neither switch is given, as here, and true or false when
  // one of them is.
  EXPECT_EQ(start.kernelInstall, std::nullopt);
  EXPECT_EQ(start.logRoot, std::nullopt);
  EXPECT_EQ(parsed<Application::SystemStatus>({"system", "status"}).prefix, "com.veduv.container.");
  EXPECT_EQ(parsed<Application::SystemLogs>({"s", "logs"}).last, "5m");
  EXPECT_EQ(parsed<Application::KernelSet>({"system", "kernel", "set"}).arch,
            ContainerAPIClient::Arch::hostArchitecture().rawValue());
  EXPECT_EQ(parsed<Application::NetworkCreate>({"network", "create", "n1"}).plugin,
            "container-network-vmnet");
  EXPECT_EQ(parsed<Application::ContainerList>({"ls"}).format, ContainerCommands::ListFormat::table);
  EXPECT_EQ(parsed<Application::PropertyList>({"system", "property", "ls"}).format,
            Application::PropertyList::ListOutputFormat::toml);
  EXPECT_EQ(parsed<Application::MachineList>({"m", "ls"}).format,
            Application::MachineCommand::ListFormat::table);
  EXPECT_EQ(parsed<Application::RegistryLogin>({"registry", "login", "example.com"}).username, "");
  EXPECT_EQ(parsed<Application::BuilderStatus>({"builder", "status"}).format,
            ContainerCommands::ListFormat::table);

  const auto build = parsedBuild({"build"});
  EXPECT_EQ(build.contextDir, ".");
  EXPECT_EQ(build.vsockPort, 8088u);
  EXPECT_EQ(build.output, std::vector<std::string>{"type=oci"});
  // The outer list has one entry per use of the option and the inner list the comma-separated
  // values of that use. The default is therefore one entry holding "linux", while `platform` below
  // defaults to one entry that is empty.
  EXPECT_EQ(build.os, (std::vector<std::vector<std::string>>{{"linux"}}));
  EXPECT_EQ(build.platform, (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(build.arch, (std::vector<std::vector<std::string>>{
                            {std::string(ContainerAPIClient::Arch::hostArchitecture().rawValue())}}));
  EXPECT_EQ(build.progress, Application::BuildCommand::ProgressType::auto_);
  // Only the file name is compared, because the directory part depends on the temporary directory
  // the line was parsed in.
  EXPECT_EQ(std::filesystem::path(build.dockerfile).filename(), "Dockerfile");
}

TEST(CommandDeclarations, TwoBuildCommandsCarryDifferentDefaultTags) {
  const auto first = parsedBuild({"build"});
  const auto second = parsedBuild({"build"});
  // These stop the test before the indexing below if a list is empty, where `[0]` would be
  // undefined.
  ASSERT_EQ(first.targetImageNames.size(), 1u);
  ASSERT_EQ(second.targetImageNames.size(), 1u);
  EXPECT_NE(first.targetImageNames[0], second.targetImageNames[0]);
  EXPECT_EQ(first.targetImageNames[0].size(), 36u);
  // Upper-case letters matter because image repository names may not contain them, and this
  // default has to serve as one.
  EXPECT_TRUE(std::none_of(first.targetImageNames[0].begin(), first.targetImageNames[0].end(),
                           [](char c) { return c >= 'A' && c <= 'Z'; }));
  // A given tag replaces the default.
  EXPECT_EQ(parsedBuild({"build", "-t", "a:1", "--tag", "b:2"}).targetImageNames,
            (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(CommandDeclarations, ValuesAreConvertedAsTheyAreParsed) {
  EXPECT_EQ(parsed<Application::ContainerLogs>({"logs", "-n", "20", "web"}).numLines, 20);
  // The option has only its short spelling; the long one, which the field's name suggests, is
  // refused as unknown.
  EXPECT_EQ(refusal({"logs", "--num-lines", "20", "web"}), "Unknown option '--num-lines'");

  const auto network = parsed<Application::NetworkCreate>(
      {"network", "create", "--internal", "--subnet", "10.1.0.0/24", "--subnet-v6", "fd00::/64", "n1"});
  EXPECT_TRUE(network.hostOnly);
  ASSERT_TRUE(network.ipv4Subnet.has_value());
  EXPECT_EQ(network.ipv4Subnet->description(), "10.1.0.0/24");
  ASSERT_TRUE(network.ipv6Subnet.has_value());
  EXPECT_EQ(network.ipv6Subnet->description(), "fd00::/64");
  EXPECT_EQ(network.name, "n1");
  // Looks for a part of the message only. An IPv4 prefix has at most 32 bits, so /33 fails while
  // the value is converted, during parsing and before a command exists.
  EXPECT_NE(refusal({"network", "create", "--subnet", "10.1.0.0/33", "n1"})
                .find("The value '10.1.0.0/33' is invalid"),
            std::string::npos);

  EXPECT_EQ(parsed<Application::SystemStart>({"system", "start", "--timeout", "5"}).timeout,
            std::chrono::seconds(5));
  EXPECT_EQ(refusal({"system", "start", "--timeout", "abc"}), "Invalid timeout value: abc");
  // Fractions of a second count (the start command's own rule); numbers that
  // are no duration do not.
  EXPECT_EQ(parsed<Application::SystemStart>({"system", "start", "--timeout", "2.5"}).timeout,
            std::chrono::milliseconds(2500));
  EXPECT_EQ(refusal({"system", "start", "--timeout", "inf"}), "Invalid timeout value: inf");
  // Unlike "inf", 1e300 is a finite double, but it is far beyond what a duration can hold, so
  // being finite is not enough to be accepted.
  EXPECT_EQ(refusal({"system", "start", "--timeout", "1e300"}), "Invalid timeout value: 1e300");

  // The two switches write the same field and the last one on the line wins: enable then disable
  // gives false, and the reverse order below gives true.
  EXPECT_EQ(parsed<Application::SystemStart>(
                {"system", "start", "--enable-kernel-install", "--disable-kernel-install"})
                .kernelInstall,
            false);
  EXPECT_EQ(parsed<Application::SystemStart>(
                {"system", "start", "--disable-kernel-install", "--enable-kernel-install"})
                .kernelInstall,
            true);

  // Shows both levels at once: "amd64,,arm64" is split into two values with the empty middle piece
  // dropped, and the second use of the option starts a list of its own. The trailing word becomes
  // the context directory, which is why the helper creates "ctx".
  const auto build =
      parsedBuild({"build", "-a", "amd64,,arm64", "--arch", "riscv64", "ctx"});
  EXPECT_EQ(build.arch, (std::vector<std::vector<std::string>>{{"amd64", "arm64"}, {"riscv64"}}));
  EXPECT_EQ(build.contextDir, "ctx");
  // Goes through `refusal` without a prepared directory. The bad value is reported while the words
  // are converted, which comes before `build` looks for its context and Dockerfile.
  EXPECT_EQ(refusal({"build", "--progress", "fancy"}),
            "The value 'fancy' is invalid for '--progress <type>'");
  EXPECT_EQ(refusal({"ls", "--format", "xml"}), "The value 'xml' is invalid for '--format <format>'");
  EXPECT_EQ(refusal({"system", "property", "list", "--format", "yaml"}),
            "The value 'yaml' is invalid for '--format <format>'");
  // The accepted formats belong to each command: toml is the default for the property list but is
  // refused here.
  EXPECT_EQ(refusal({"machine", "list", "--format", "toml"}),
            "The value 'toml' is invalid for '--format <format>'");
}

TEST(CommandDeclarations, PathsAreMadeAbsoluteAgainstTheWorkingDirectory) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  // "out/.." cancels out when the path is made absolute, so the result is the working directory
  // plus "fs.tar".
  EXPECT_EQ(parsed<Application::ContainerExport>({"export", "-o", "out/../fs.tar", "web"}).output,
            cwd / "fs.tar");
  // An absolute path stays as typed.
  EXPECT_EQ(parsed<Application::ImageSave>({"image", "save", "--output", "/tmp/./a.tar", "alpine"}).output,
            std::filesystem::path("/tmp/./a.tar"));
  EXPECT_EQ(parsed<Application::ImageLoad>({"image", "load", "-i", "a.tar"}).input, cwd / "a.tar");
  const auto start = parsed<Application::SystemStart>({"system", "start", "-a", "data/", "--log-root", ""});
  // The trailing slash is gone as well; `std::filesystem::path` would otherwise compare "data/"
  // and "data" as different.
  EXPECT_EQ(start.appRoot, cwd / "data");
  // An empty value stays an empty path and does not become the working directory. The optional
  // does hold a value here, which sets it apart from the unset log root in the defaults test.
  EXPECT_EQ(start.logRoot, std::filesystem::path());
}

TEST(CommandDeclarations, ProcessArgumentsArePassedThroughVerbatim) {
  // Option parsing ends at the container's ID: `-i` before it sets a flag, while `-la` and even
  // the `--` after it reach the process untouched.
  const auto exec = parsed<Application::ContainerExec>({"exec", "-i", "web", "ls", "-la", "--", "/"});
  EXPECT_TRUE(exec.processFlags.interactive);
  EXPECT_EQ(exec.containerId, "web");
  EXPECT_EQ(exec.arguments, (std::vector<std::string>{"ls", "-la", "--", "/"}));
  // No command is the command's own refusal, after it knows the container runs.
  EXPECT_TRUE(parsed<Application::ContainerExec>({"exec", "web"}).arguments.empty());

  // The same rule with the image as the boundary. `-c` belongs to `sh`, and "echo hi" stays one
  // argument because nothing is split again.
  const auto run = parsed<Application::ContainerRun>({"run", "--rm", "-d", "alpine", "sh", "-c", "echo hi"});
  EXPECT_TRUE(run.managementFlags.remove);
  EXPECT_TRUE(run.managementFlags.detach);
  EXPECT_EQ(run.arguments, (std::vector<std::string>{"sh", "-c", "echo hi"}));
  EXPECT_TRUE(parsed<Application::ContainerCreate>({"create", "alpine"}).arguments.empty());

  // Here the first plain word is the executable, so `-n m1` before it names the machine and `-a`
  // after it goes to `uname`.
  const auto machine = parsed<Application::MachineRun>({"machine", "run", "-n", "m1", "uname", "-a"});
  EXPECT_EQ(machine.name, "m1");
  EXPECT_EQ(machine.executable, "uname");
  EXPECT_EQ(machine.arguments, std::vector<std::string>{"-a"});
  EXPECT_EQ(parsed<Application::MachineRun>({"machine", "run"}).executable, std::nullopt);
}

TEST(CommandDeclarations, HiddenGroupsStillParse) {
  EXPECT_EQ(
      parsed<Application::MachineStop>({"machine", "stop", "--progress", "none"}).progressFlags.progress,
      ContainerAPIClient::Flags::Progress::ProgressType::none);
  // Hidden means left out of the help only: `--progress` was accepted just above, and `--cache-in`
  // is accepted below although the help of `build` does not show it.
  const std::string help = ArgumentParser::helpMessage(CommandType::of<Application>(),
                                                       CommandType::of<Application::MachineStop>());
  EXPECT_EQ(help.find("--progress"), std::string::npos) << help;
  EXPECT_EQ(ArgumentParser::helpMessage(CommandType::of<Application>(),
                                        CommandType::of<Application::BuildCommand>())
                .find("--cache-in"),
            std::string::npos);
  EXPECT_EQ(parsedBuild({"build", "--cache-in", "x"}).cacheIn,
            std::vector<std::string>{"x"});
}

TEST(RootCommand, HelpPathsResolveByNameOrAlias) {
  using ContainerCommands::HelpCommand;
  // Results are compared by address, which works because `CommandType::of` gives the same object
  // for a type each time. An empty path stands for the root.
  EXPECT_EQ(HelpCommand::resolveSubcommand({}), &CommandType::of<Application>());
  EXPECT_EQ(HelpCommand::resolveSubcommand({"list"}), &CommandType::of<Application::ContainerList>());
  EXPECT_EQ(HelpCommand::resolveSubcommand({"image", "ls"}), &CommandType::of<Application::ImageList>());
  EXPECT_EQ(HelpCommand::resolveSubcommand({"s", "dns", "rm"}), &CommandType::of<Application::DNSDelete>());
  EXPECT_EQ(HelpCommand::resolveSubcommand({"v", "prune"}),
            &CommandType::of<Application::VolumeCommand::VolumePrune>());
  // Names are matched with their case, and a word that matches nothing gives null instead of the
  // nearest group.
  EXPECT_EQ(HelpCommand::resolveSubcommand({"LIST"}), nullptr);
  EXPECT_EQ(HelpCommand::resolveSubcommand({"image", "nope"}), nullptr);
  // `list` has no subcommands, so a second word cannot resolve, even one that is an alias of
  // `list` itself.
  EXPECT_EQ(HelpCommand::resolveSubcommand({"list", "ls"}), nullptr);
}

TEST(RootCommand, DebugFromTheOptionOrAnyValueOfTheEnvironmentVariable) {
  // Parsing changes the level of this shared logger as a side effect. The test sets the level and
  // clears the variable first, so that the first check does not depend on the tests before it.
  ContainerLog::Logger& logger = ContainerCommands::bootstrapLogger();
  logger.setLogLevel(ContainerLog::LogLevel::info);
  ::unsetenv("CONTAINER_DEBUG");
  parse({"list"});
  EXPECT_EQ(logger.logLevel(), ContainerLog::LogLevel::info);
  parse({"--debug", "list"});
  EXPECT_EQ(logger.logLevel(), ContainerLog::LogLevel::debug);
  // Without this reset the level would still be debug from the option, and the check of the
  // environment variable would pass whatever the variable did.
  logger.setLogLevel(ContainerLog::LogLevel::info);
  ::setenv("CONTAINER_DEBUG", "", 1);
  parse({"list"});
  ::unsetenv("CONTAINER_DEBUG");
  EXPECT_EQ(logger.logLevel(), ContainerLog::LogLevel::debug);
  // Later tests in the process use the same logger, so its level is put back.
  logger.setLogLevel(ContainerLog::LogLevel::info);
}

TEST(RootCommand, ThisHostRunsUntranslated) {
  // Linux has no translation value at all, which counts as not translated.
  EXPECT_FALSE(Application::isTranslated());
}

TEST(RootCommand, CommandLoggersFollowTheDebugSwitch) {
  EXPECT_EQ(parsed<Application::ContainerList>({"ls"}).log().logLevel(), ContainerLog::LogLevel::info);
  // The switch is given after the subcommand here and before it in the test above; both places are
  // accepted.
  const auto debug = parsed<Application::ContainerList>({"ls", "--debug"});
  EXPECT_EQ(debug.log().label(), "container");
  EXPECT_EQ(debug.log().logLevel(), ContainerLog::LogLevel::debug);
}

TEST(RootCommand, TheSystemConfigurationNeedsTheAPIServer) {
  testsupport::TemporaryDirectory runtime;
  // Points the runtime directory at an empty one, so a server already running for the user is not
  // found there. It is declared after the directory and so is undone before the directory is
  // removed.
  testsupport::ScopedEnvironmentVariable runtimeVariable("XDG_RUNTIME_DIR", runtime.path().string());
  try {
    Application::loadContainerSystemConfig();
    // Reached only if the load returns. The expected path is the exception below, whose message
    // has to name the failed connection.
    FAIL() << "loaded a configuration without the API server";
  } catch (const VantrelError& error) {
    EXPECT_NE(error.message.find("XPC connection error"), std::string::npos) << error.description();
  }
}

TEST(AggregateError, ListsEveryMemberOnALineOfItsOwn) {
  const ContainerCommands::AggregateError two({
      std::make_exception_ptr(VantrelError(VantrelError::Code::notFound, "container a not found")),
      std::make_exception_ptr(std::runtime_error("connection lost")),
  });
  // A `VantrelError` contributes its code and quoted message, another exception its plain `what()`
  // text. Members keep their order, with a newline between them and none at the end.
  EXPECT_EQ(two.description(), "notFound: \"container a not found\"\nconnection lost");
  EXPECT_STREQ(two.what(), two.description().c_str());
  EXPECT_EQ(two.errors().size(), 2u);
  EXPECT_EQ(ContainerCommands::AggregateError({}).description(), "");
}

}  // namespace
