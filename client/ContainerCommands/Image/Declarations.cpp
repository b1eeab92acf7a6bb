/*
 * Describes the image commands to the argument parser. Each configuration() gives a command's
 * name, summary and aliases, and each declare() ties option names to the struct fields that run()
 * later reads, with a key string equal to the field's name. d.group() pulls in the options of a
 * nested struct, so shared sets such as logOptions are described in one place. Rules that span
 * several options are not expressed here; the commands check those themselves, as
 * ImageDelete::validate() and ImageList::run() do.
 */
#include "ArgumentParser/Declarations.h"

#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/OptionValues.h"

namespace ContainerCommands {

using ArgumentParser::command;
using ArgumentParser::CommandConfiguration;
using ArgumentParser::Declarations;
using ArgumentParser::Name;

// The parent lists its children by type, so a new image command has to be added to subcommands to
// be found under `image`. Aliases work at both levels: HelpCommand matches each word against a
// name or an alias, so `help i ls` resolves to the same command as `help image list`.
CommandConfiguration Application::ImageCommand::configuration() {
  return {.commandName = "image",
          .abstract = "Manage images",
          .subcommands = {command<ImageDelete>(), command<ImageInspect>(), command<ImageList>(),
                          command<ImageLoad>(), command<ImagePrune>(), command<ImagePull>(),
                          command<ImagePush>(), command<ImageSave>(), command<ImageTag>()},
          .aliases = {"i"}};
}

void Application::ImageCommand::declare(Declarations& d) {
  d.group(logOptions);
}

// Leaves out logOptions, because ImageDelete::declare() adds them next to this group; declaring
// them here too would describe them twice for `image delete`.
void Application::RemoveImageOptions::declare(Declarations& d) {
  d.flag(all, "all", {.names = Name::shortAndLong(), .help = "Delete all images"});
  // Forgives only names that were not found. A deletion that fails still makes the command fail.
  d.flag(force, "force",
         {.names = Name::shortAndLong(), .help = "Ignore errors for images that are not found"});
  // Optional for the parser, since `image delete --all` comes without names. That either names or
  // --all must be present is checked by DeleteImageImplementation::validate().
  d.argument(images, "images", {.required = false});
}

CommandConfiguration Application::ImageDelete::configuration() {
  return {.commandName = "delete", .abstract = "Delete one or more images", .aliases = {"rm"}};
}

void Application::ImageDelete::declare(Declarations& d) {
  d.group(options);
  d.group(logOptions);
}

CommandConfiguration Application::ImageInspect::configuration() {
  return {.commandName = "inspect", .abstract = "Display information about one or more images"};
}

// Repeated names are accepted here; run() folds them together before it asks for the images.
void Application::ImageInspect::declare(Declarations& d) {
  d.group(logOptions);
  d.argument(images, "images", {.help = "Images to inspect"});
}

CommandConfiguration Application::ImageList::configuration() {
  return {.commandName = "list", .abstract = "List images", .aliases = {"ls"}};
}

// The parser takes --quiet and --verbose together; run() rejects the pair with invalidArgument.
// Both shape only the table format: with `--format json --quiet` the full records are still
// printed.
void Application::ImageList::declare(Declarations& d) {
  d.option(format, "format", {.help = "Format of the output"});
  d.flag(quiet, "quiet", {.names = Name::shortAndLong(), .help = "Only output the image name"});
  d.flag(verbose, "verbose", {.names = Name::shortAndLong(), .help = "Verbose output"});
  d.group(logOptions);
}

CommandConfiguration Application::ImageLoad::configuration() {
  return {.commandName = "load", .abstract = "Load images from an OCI compatible tar archive"};
}

void Application::ImageLoad::declare(Declarations& d) {
  // Leaving the option out is meaningful: input stays empty and run() stages standard input
  // instead. Whether the file exists is checked in run(), which logs the path and exits with code
  // 1.
  d.option(input, "input",
           {.names = Name::shortAndLong(),
            .help = "Path to the image tar archive",
            .completion = ArgumentParser::Completion::file,
            .transform = OptionValues::absolutePath});
  // Handed on to ClientImage::load(). Members the load rejected come back in its result, and run()
  // logs them as a warning.
  d.flag(force, "force",
         {.names = Name::shortAndLong(), .help = "Load images even if the archive contains invalid files"});
  d.group(logOptions);
}

CommandConfiguration Application::ImagePrune::configuration() {
  return {.commandName = "prune", .abstract = "Remove unused or all images"};
}

void Application::ImagePrune::declare(Declarations& d) {
  d.group(logOptions);
  // Switches the selection rule in run(): without it an image must lack a usable tag to be
  // removed, with it an image must not be in use by a container.
  d.flag(all, "all",
         {.names = Name::shortAndLong(), .help = "Remove all unused images, not just dangling ones"});
}

CommandConfiguration Application::ImagePull::configuration() {
  return {.commandName = "pull", .abstract = "Pull an image"};
}

// Arch, os and platform land in three separate optionals, and one that was not given stays empty.
// The precedence named in the help text is not applied here, so code that reads these fields has
// to look at platform first.
void Application::ImagePull::declare(Declarations& d) {
  d.group(registry);
  d.group(progressFlags);
  d.group(imageFetchFlags);
  d.option(arch, "arch",
           {.names = Name::shortAndLong(), .help = "Limit the pull to the specified architecture"});
  d.option(os, "os", {.help = "Limit the pull to the specified OS"});
  d.option(
      platform, "platform",
      {.help = "Limit the pull to the specified platform (format: os/arch[/variant], takes precedence over "
               "--os and --arch) [environment: CONTAINER_DEFAULT_PLATFORM]"});
  d.group(logOptions);
  d.argument(reference, "reference");
}

CommandConfiguration Application::ImagePush::configuration() {
  return {.commandName = "push", .abstract = "Push an image"};
}

// Mirrors the options of ImagePull except for imageFetchFlags, which ImagePush does not have. A
// change to the wording or names of the platform options belongs in both, and in ImageSave.
void Application::ImagePush::declare(Declarations& d) {
  d.group(registry);
  d.group(progressFlags);
  d.option(arch, "arch",
           {.names = Name::shortAndLong(), .help = "Limit the push to the specified architecture"});
  d.option(os, "os", {.help = "Limit the push to the specified OS"});
  d.option(
      platform, "platform",
      {.help = "Limit the push to the specified platform (format: os/arch[/variant], takes precedence over "
               "--os and --arch) [environment: CONTAINER_DEFAULT_PLATFORM]"});
  d.group(logOptions);
  d.argument(reference, "reference");
}

CommandConfiguration Application::ImageSave::configuration() {
  return {.commandName = "save", .abstract = "Save one or more images as an OCI compatible tar archive"};
}

void Application::ImageSave::declare(Declarations& d) {
  d.option(arch, "arch", {.names = Name::shortAndLong(), .help = "Architecture for the saved image"});
  // Has no short form, unlike arch: -o belongs to --output below, and two options of one command
  // cannot share a letter.
  d.option(os, "os", {.help = "OS for the saved image"});
  // When it is not given, output stays empty, which stands for standard output. The transform
  // turns a relative path into an absolute one during parsing.
  d.option(output, "output",
           {.names = Name::shortAndLong(),
            .help = "Pathname for the saved image",
            .completion = ArgumentParser::Completion::file,
            .transform = OptionValues::absolutePath});
  d.option(platform, "platform",
           {.help = "Platform for the saved image (format: os/arch[/variant], takes precedence over --os and "
                    "--arch) [environment: CONTAINER_DEFAULT_PLATFORM]"});
  d.group(logOptions);
  d.argument(references, "references");
}

CommandConfiguration Application::ImageTag::configuration() {
  return {.commandName = "tag", .abstract = "Create a new reference for an existing image"};
}

// Both are positional, so their order here matters: in `image tag a b`, a is the existing image
// and b the new reference. Swapping the two lines would swap their meaning.
void Application::ImageTag::declare(Declarations& d) {
  d.argument(source, "source", {.help = "The existing image reference (format: image-name[:tag])"});
  d.argument(target, "target", {.help = "The new image reference"});
  d.group(logOptions);
}

}  // namespace ContainerCommands
