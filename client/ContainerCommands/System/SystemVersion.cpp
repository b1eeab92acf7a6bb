// `system version`: the command tree's version and, when the API server
// answers, the server's.
#include <chrono>
#include <string>
#include <vector>

#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerVersion/ReleaseVersion.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"

namespace ContainerCommands {

namespace {

// Filled by position in run(), so the member order matters: all four are strings, and a changed
// order would still compile but put values under the wrong names.
struct VersionInfo {
  std::string version;
  std::string buildType;
  std::string commit;
  std::string appName;
};

}  // namespace

}  // namespace ContainerCommands

template <>
struct JSONCoding::Coding<ContainerCommands::VersionInfo>
    : JSONCoding::RecordCoding<ContainerCommands::VersionInfo> {
  static constexpr auto fields() {
    using ContainerCommands::VersionInfo;
    return std::tuple{field("version", &VersionInfo::version), field("buildType", &VersionInfo::buildType),
                      field("commit", &VersionInfo::commit), field("appName", &VersionInfo::appName)};
  }
};

namespace ContainerCommands {

namespace {

std::string versionTable(const std::vector<VersionInfo>& entries) {
  TableOutput table{.rows = {{"COMPONENT", "VERSION", "BUILD", "COMMIT"}}, .spacing = 2};
  // The columns follow the heading, with appName first, and not the order of the members. One
  // entry gives two rows, two entries give three.
  for (const auto& entry : entries)
    table.rows.push_back({entry.appName, entry.version, entry.buildType, entry.commit});
  return table.format();
}

}  // namespace

void Application::SystemVersion::run() {
  using ContainerVersion::ReleaseVersion;
  // The program's own entry comes first and needs no server. A build that knows no commit shows
  // "unspecified".
  std::vector<VersionInfo> entries{{ReleaseVersion::version(), "release",
                                    ReleaseVersion::gitCommit().value_or("unspecified"), "container"}};
  try {
    // The ping comes before the push_back, so a failure leaves the list as it was. The command
    // then prints one entry and still ends normally, after a wait of about two seconds at most.
    const auto health = ContainerAPIClient::ClientHealthCheck::ping(std::chrono::seconds(2));
    entries.push_back(
        {health.apiServerVersion, health.apiServerBuild, health.apiServerCommit, health.apiServerAppName});
  } catch (...) {
    // A server that does not answer has no entry.
  }
  // What is rendered is a list even when it holds a single entry, so readers of the JSON form meet
  // the same shape with or without a server.
  Output::render(entries, format, JSONOptions::compact, [&entries] { return versionTable(entries); });
}

}  // namespace ContainerCommands
