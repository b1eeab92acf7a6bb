// `build`: an image from a Dockerfile or Containerfile and a context
// directory, built in the builder container.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ArgumentParser/ArgumentValue.h"
#include "ContainerCommands/Application.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "Services/ContainerAPIService/Client/Flags/DNS.h"
#include "VantrelOCI/Platform.h"

namespace ContainerBuild {
class Builder;
}
namespace TerminalProgress {
class ProgressBar;
}

namespace ContainerCommands {

struct Application::BuildCommand : AsyncLoggableCommand {
  enum class ProgressType { auto_, plain, tty };  // `auto` is a keyword here

  // A build secret: its value itself, or the host path of a file holding it.
  struct SecretData {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const SecretData&, const SecretData&) = default;
  };
  struct SecretFile {
    std::string path;
    friend bool operator==(const SecretFile&, const SecretFile&) = default;
  };
  using SecretType = std::variant<SecretData, SecretFile>;

  // The split options take several values per occurrence ("amd64,arm64").
  std::vector<std::vector<std::string>> arch;
  std::vector<std::string> buildArg{};
  std::vector<std::string> cacheIn{};
  std::vector<std::string> cacheOut{};
  std::optional<std::int64_t> cpus{};
  std::optional<std::string> file{};
  // Not an option: the resolved Dockerfile path, "-" for standard input.
  std::string dockerfile = "-";
  std::vector<std::string> label{};
  std::optional<std::string> memory{};
  bool noCache = false;
  std::vector<std::string> output{"type=oci"};
  std::vector<std::vector<std::string>> os{{"linux"}};
  // One empty list: no platform.
  std::vector<std::vector<std::string>> platform{{}};
  ProgressType progress = ProgressType::auto_;
  bool quiet = false;
  std::vector<std::string> secret{};
  // Not an option: the secrets by id.
  std::map<std::string, SecretType> secrets{};
  std::string ssh{};
  // A new lower-case UUID unless given.
  std::vector<std::string> targetImageNames;
  std::string target{};
  std::uint32_t vsockPort = 8088;
  Flags::DNS dns{};
  std::string contextDir = ".";
  bool pull = false;

  BuildCommand();
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  // Checks the context, image names, Dockerfile, secrets and SSH request;
  // fills `dockerfile` and `secrets`. Usage errors.
  void validate();
  void run() override;

  // The platforms to build for: --platform, else the environment's default
  // platform, else every --os with every --arch. Usage errors for values
  // that do not parse.
  std::vector<VantrelOCI::Platform> platformSet(ContainerLog::Logger* log) const;
  // The image names in their normalised text form.
  std::vector<std::string> imageNames() const;

  // Starts the builder and connects to it; retries with a restart of the
  // builder until it answers or 300 seconds have passed.
  std::unique_ptr<ContainerBuild::Builder> connect(
      ContainerLog::Logger& logger, TerminalProgress::ProgressBar& bar,
      const ContainerPersistence::ContainerSystemConfig& config) const;
};

}  // namespace ContainerCommands

// The progress type is named in the option's own help.
template <>
struct ArgumentParser::ArgumentValue<ContainerCommands::Application::BuildCommand::ProgressType> {
  using ProgressType = ContainerCommands::Application::BuildCommand::ProgressType;
  static std::optional<ProgressType> parse(std::string_view text) {
    if (text == "auto") return ProgressType::auto_;
    if (text == "plain") return ProgressType::plain;
    if (text == "tty") return ProgressType::tty;
    return std::nullopt;
  }
  static std::string text(ProgressType type) {
    return type == ProgressType::plain ? "plain" : type == ProgressType::tty ? "tty" : "auto";
  }
};
