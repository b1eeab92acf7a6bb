// The `image` group (alias i) and its nine commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ContainerCommands/Application.h"
#include "ContainerCommands/Output/ListFormat.h"
#include "Services/ContainerAPIService/Client/Flags/ImageFetch.h"
#include "Services/ContainerAPIService/Client/Flags/Progress.h"
#include "Services/ContainerAPIService/Client/Flags/Registry.h"

namespace ContainerCommands {

// Only gathers the image commands; run alone it shows its help.
struct Application::ImageCommand : AsyncLoggableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
};

// The options of `image delete`.
struct Application::RemoveImageOptions {
  bool all = false;
  bool force = false;
  std::vector<std::string> images{};

  void declare(ArgumentParser::Declarations& d);
};

// `image delete` (rm).
struct Application::ImageDelete : AsyncLoggableCommand {
  RemoveImageOptions options{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void validate() const;
  void run() override;
};

// The work of `image delete`, which other commands may share.
struct Application::DeleteImageImplementation {
  DeleteImageImplementation() = delete;

  // Names and --all exclude each other, and one of them is needed
  // (VantrelError invalidArgument).
  static void validate(const RemoveImageOptions& options);
  // Deletes the images one after the other, never the builder or init
  // image, then removes the content no image uses. Prints each deleted
  // reference; logs each failure and the space freed. Fails at the end with
  // internalError "failed to delete one or more images: [...]" naming what
  // was not found (unless forced) and what could not be deleted.
  static void removeImage(const RemoveImageOptions& options,
                          const ContainerPersistence::ContainerSystemConfig& containerSystemConfig,
                          ContainerLog::Logger& log);
};

struct Application::ImageInspect : AsyncLoggableCommand {
  std::vector<std::string> images{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `image list` (ls).
struct Application::ImageList : AsyncLoggableCommand {
  ListFormat format = ListFormat::table;
  bool quiet = false;
  bool verbose = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ImageLoad : AsyncLoggableCommand {
  // Absolute once parsed; none: standard input.
  std::optional<std::filesystem::path> input{};
  bool force = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ImagePrune : AsyncLoggableCommand {
  bool all = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ImagePull : AsyncLoggableCommand {
  ImagePull() = default;
  // For code that runs a pull without parsing a command line: every other
  // option keeps its default, --debug is off.
  ImagePull(std::optional<std::string> platform, std::string scheme, std::string reference)
      : registry{.scheme = std::move(scheme)},
        platform(std::move(platform)),
        reference(std::move(reference)) {}

  Flags::Registry registry{};
  Flags::Progress progressFlags{};
  Flags::ImageFetch imageFetchFlags{};
  std::optional<std::string> arch{};
  std::optional<std::string> os{};
  std::optional<std::string> platform{};
  std::string reference{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ImagePush : AsyncLoggableCommand {
  Flags::Registry registry{};
  Flags::Progress progressFlags{};
  std::optional<std::string> arch{};
  std::optional<std::string> os{};
  std::optional<std::string> platform{};
  std::string reference{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ImageSave : AsyncLoggableCommand {
  std::optional<std::string> arch{};
  std::optional<std::string> os{};
  // Absolute once parsed; none: standard output.
  std::optional<std::filesystem::path> output{};
  std::optional<std::string> platform{};
  std::vector<std::string> references{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ImageTag : AsyncLoggableCommand {
  std::string source{};
  std::string target{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

}  // namespace ContainerCommands
