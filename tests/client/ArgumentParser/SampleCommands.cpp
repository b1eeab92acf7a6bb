/*
 * Defines the names, help texts and arguments of the sample command tree. Each command's
 * configuration() places it in the tree and its declare() binds its fields to options and
 * arguments, with the logging group reused throughout. Root ties the tree together by listing the
 * other commands and naming Fallback as its default. The help tests compare these strings
 * literally, so an edit here changes their expected screens.
 */
#include "SampleCommands.h"

namespace sample {

using ArgumentParser::ArrayParsing;
using ArgumentParser::command;
using ArgumentParser::CommandConfiguration;
using ArgumentParser::Declarations;
using ArgumentParser::Name;

void Logging::declare(Declarations& d) {
  d.flag(debug, "debug", {.help = "Enable debug output"});
}

CommandConfiguration Fallback::configuration() {
  // Without a commandName, its usage line shows just the root's name.
  return {.shouldDisplay = false};
}

void Fallback::declare(Declarations& d) {
  // Hidden here, so --debug is missing from this command's help although the group is declared.
  d.group(logOptions, {.hidden = true});
  d.argument(remaining, "remaining", {.required = false, .parsing = ArrayParsing::captureForPassthrough});
}

CommandConfiguration Run::configuration() {
  return {.commandName = "run", .abstract = "Run a container"};
}

void Run::declare(Declarations& d) {
  // The title gives these options a section of their own in the help, while the untitled logging
  // group falls under the general options.
  d.group(options, {.title = "Run options"});
  d.group(logOptions);
  d.argument(image, "image", {.help = "Image name"});
  d.argument(arguments, "arguments",
             {.help = "Container init process arguments",
              .required = false,
              .parsing = ArrayParsing::captureForPassthrough});
}

CommandConfiguration List::configuration() {
  return {.commandName = "list", .abstract = "List containers", .aliases = {"ls"}};
}

void List::declare(Declarations& d) {
  d.flag(all, "all", {.names = Name::shortAndLong(), .help = "Show stopped containers as well"});
  d.option(format, "format", {.help = "Format of the output"});
  d.flag(quiet, "quiet", {.names = Name::shortAndLong(), .help = "Only output the container ID"});
  d.group(logOptions);
}

CommandConfiguration Delete::configuration() {
  return {.commandName = "delete", .abstract = "Delete one or more containers", .aliases = {"rm"}};
}

void Delete::declare(Declarations& d) {
  d.flag(force, "force", {.names = Name::shortAndLong(), .help = "Delete running containers too"});
  d.group(logOptions);
  // The name is turned into `<container-ids>` for display, and the newline in the discussion
  // starts a new indented help line.
  d.argument(containerIds, "containerIds",
             {.help = "Container IDs",
              .discussion = "IDs are matched exactly.\nRunning containers need --force.",
              .required = false});
}

CommandConfiguration Inspect::configuration() {
  return {.commandName = "inspect", .abstract = "Display information about one or more containers"};
}

void Inspect::declare(Declarations& d) {
  d.group(logOptions);
  // Unlike in Delete, required is not switched off, so at least one ID is expected.
  d.argument(containerIds, "containerIds", {.help = "Container IDs"});
}

CommandConfiguration ImageList::configuration() {
  return {.commandName = "list", .abstract = "List images", .aliases = {"ls"}};
}

void ImageList::declare(Declarations& d) {
  d.group(logOptions);
}

CommandConfiguration Image::configuration() {
  return {.commandName = "image",
          .abstract = "Manage images",
          .subcommands = {command<ImageList>()},
          .aliases = {"i"}};
}

void Image::declare(Declarations& d) {
  d.group(logOptions);
}

// Fallback is listed as an ungrouped subcommand and also named as the default. The group titles
// become the headings CONTAINER SUBCOMMANDS and IMAGE SUBCOMMANDS, with the commands in the order
// given here.
CommandConfiguration Root::configuration() {
  return {.commandName = "container",
          .abstract = "A container platform",
          .version = "container CLI version 1.0",
          .subcommands = {command<Fallback>()},
          .groupedSubcommands = {{"Container",
                                  {command<Run>(), command<List>(), command<Delete>(), command<Inspect>()}},
                                 {"Image", {command<Image>()}}},
          .defaultSubcommand = command<Fallback>()};
}

void Root::declare(Declarations& d) {
  d.group(logOptions);
}

// Returns a reference to a function-local static, so validate() can write it and a test can read
// it after the parsed command is gone. It keeps its value until the next validate().
bool& Root::validatedWithDebug() {
  static bool value = false;
  return value;
}

void Root::validate() {
  validatedWithDebug() = logOptions.debug;
}

}  // namespace sample
