/*
 * Turns a container's configuration and status into the text cells of one table line. Times go
 * through a helper that formats them in UTC, so the output does not depend on the host's time
 * zone.
 */
#include "ContainerCommands/Container/ContainerRow.h"

#include <cmath>
#include <ctime>

#include "ContainerResource/RuntimeStatus.h"

namespace ContainerCommands {

namespace {

std::string utcSeconds(const JSONCoding::Date& date) {
  // Rounds down, not toward zero: -0.5 becomes -1, the last second of 1969, where a plain cast
  // would give 0.
  const auto seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::vector<std::string> ContainerRow::tableRow() const {
  const auto& configuration = container.configuration();
  const auto& status = container.status();
  std::string addresses;
  for (const auto& attachment : status.networks())
    addresses += (addresses.empty() ? "" : ",") + attachment.ipv4Address().description();
  // The cells must keep the order of tableHeader(). Memory is divided as an integer, so 1572864
  // bytes shows as "1 MB".
  return {configuration.id,
          configuration.image.reference(),
          configuration.platform.os(),
          configuration.platform.architecture(),
          std::string(ContainerResource::rawValue(status.state())),
          addresses,
          std::to_string(configuration.resources.cpus),
          std::to_string(configuration.resources.memoryInBytes / 1048576) + " MB",
          status.startedDate() ? utcSeconds(*status.startedDate()) : ""};
}

}  // namespace ContainerCommands
