// `system status`: whether the API server is registered with launchd and
// answers, with its roots and version when it does.
#include <chrono>
#include <optional>
#include <string>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerPlugin/ServiceManager.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"

namespace ContainerCommands {

namespace {

// One record serves both outcomes. Every member has a default, so a caller may name only `status`:
// the other strings then go out empty and logRoot as absent.
struct PrintableStatus {
  std::string status{};
  std::string appRoot{};
  std::string installRoot{};
  std::optional<std::string> logRoot{};
  std::string apiServerVersion{};
  std::string apiServerCommit{};
  std::string apiServerBuild{};
  std::string apiServerAppName{};
};

}  // namespace

}  // namespace ContainerCommands

// The specialization cannot be written inside ContainerCommands, so that namespace is closed above
// and reopened below. It has to stay ahead of the first Output::render of a PrintableStatus, which
// needs the coding declared by then.
template <>
struct JSONCoding::Coding<ContainerCommands::PrintableStatus>
    : JSONCoding::RecordCoding<ContainerCommands::PrintableStatus> {
  static constexpr auto fields() {
    using ContainerCommands::PrintableStatus;
    // These keys are set apart from the labels in statusTable: the version is `apiServerVersion`
    // here but `apiserver.version` there. A new member has to be added in both places to show up
    // in both forms.
    return std::tuple{field("status", &PrintableStatus::status),
                      field("appRoot", &PrintableStatus::appRoot),
                      field("installRoot", &PrintableStatus::installRoot),
                      field("logRoot", &PrintableStatus::logRoot),
                      field("apiServerVersion", &PrintableStatus::apiServerVersion),
                      field("apiServerCommit", &PrintableStatus::apiServerCommit),
                      field("apiServerBuild", &PrintableStatus::apiServerBuild),
                      field("apiServerAppName", &PrintableStatus::apiServerAppName)};
  }
};

namespace ContainerCommands {

namespace {

std::string statusTable(const PrintableStatus& status) {
  // The heading is simply the first row. A table cell has no way to be absent, so a missing
  // logRoot becomes an empty one.
  TableOutput table{.rows = {{"FIELD", "VALUE"},
                             {"status", status.status},
                             {"appRoot", status.appRoot},
                             {"installRoot", status.installRoot},
                             {"logRoot", status.logRoot.value_or("")},
                             {"apiserver.version", status.apiServerVersion},
                             {"apiserver.commit", status.apiServerCommit},
                             {"apiserver.build", status.apiServerBuild},
                             {"apiserver.appName", status.apiServerAppName}},
                    .spacing = 2};
  return table.format();
}

// Prints the form of a server that does not run and ends with status 1.
[[noreturn]] void notRunning(const std::string& status, const std::string& line, ListFormat format) {
  // The record carries the short word and the closure the full sentence. Rendering comes before
  // the throw, so the user gets the output as well as exit status 1.
  Output::render(PrintableStatus{.status = status}, format, JSONOptions::compact, [&line] { return line; });
  throw ArgumentParser::ExitCode(1);
}

}  // namespace

void Application::SystemStatus::run() {
  // Asked before the ping, so an unregistered server is reported without waiting for a timeout. It
  // stays outside the try: notRunning leaves by throwing, and the catch below would take that
  // ExitCode and print a second, different status.
  if (!ContainerPlugin::ServiceManager::isRegistered(prefix + "apiserver"))
    notRunning("unregistered", "apiserver is not running and not registered with launchd", format);
  try {
    // Waits up to ten seconds; a failure of any kind ends in the catch as "not running".
    const auto health = ContainerAPIClient::ClientHealthCheck::ping(std::chrono::seconds(10));
    PrintableStatus status{.status = "running",
                           .appRoot = health.appRoot.string(),
                           .installRoot = health.installRoot.string(),
                           .logRoot = std::nullopt,
                           .apiServerVersion = health.apiServerVersion,
                           .apiServerCommit = health.apiServerCommit,
                           .apiServerBuild = health.apiServerBuild,
                           .apiServerAppName = health.apiServerAppName};
    // Converted only when the server reports one; otherwise the nullopt set above stays.
    if (health.logRoot) status.logRoot = health.logRoot->string();
    Output::render(status, format, JSONOptions::compact, [&status] { return statusTable(status); });
  } catch (...) {
    // The text of the caught exception is not shown; the ExitCode thrown from here takes its
    // place.
    notRunning("not running", "apiserver is not running", format);
  }
}

}  // namespace ContainerCommands
