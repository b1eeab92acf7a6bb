// The rules the compose run-time operations share: which containers belong
// to a project, how long a service's container may take to stop, and the
// texts they run or show.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnwick/Compose/ComposePlan.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Models/ContainerRecord.h"

namespace Compose {

inline constexpr std::string_view projectLabel = "com.narvo.compose.project";
// Marks the configuration a service's container was created from, so that a
// later bring-up can tell a changed service from an unchanged one.
inline constexpr std::string_view configurationLabel = "com.narvo.compose.config";

// Whether the container's labels name it as one of the project's own.
bool ownedBy(const Tarnwick::ContainerRecord& record, const std::string& project);

// The SHA-256 (hex) of what the service's container is made from: its
// name, image and the four argument lists.
std::string configurationDigest(const ServicePlan& service);
// Whether a project container was made from the service as it is now. A
// container without the mark (made before it existed) counts as current.
bool madeFromCurrentConfiguration(const Tarnwick::ContainerRecord& record, const ServicePlan& service);

// The service's stop grace period in whole seconds: 5 when it sets none, at
// most one day, halves rounded away from zero.
std::int32_t gracePeriodSeconds(const ServicePlan& service);
// Stops the service's container with its grace period and stop signal.
void stopServiceContainer(const ServicePlan& service);

// "service <key>: container "<name>" was not created by this project — left alone"
std::string leftAloneNotice(const ServicePlan& service);

// The platform's containers by id.
std::map<std::string, Tarnwick::ContainerRecord> containersById();

// Walks the chosen services last first, as taking a project down must: each
// service whose container of its name the project made is one progress step
// around `act`; a service without a container is passed over, and a
// container the project did not make is left alone with a notice added to
// `notices`.
void forEachOwnContainerLastFirst(
    const Plan& plan, const std::function<bool(const ServicePlan&)>& chosen, const Progress& progress,
    std::vector<std::string>& notices,
    const std::function<void(const ServicePlan&, const Tarnwick::ContainerRecord&)>& act);

// The healthcheck's probe as an argument vector.
std::vector<std::string> probeCommand(const Healthcheck& healthcheck);

// The marker that ends every hosts line the project writes.
inline constexpr std::string_view hostsMarker = " # narvo-compose";
// The shell script that replaces the marked lines of "/etc/hosts" with its
// first argument.
std::string hostsUpdateScript();

// "<address>:<host port>-><container port>/<protocol>" per port, joined by
// ", "; "-" for none.
std::string portsText(const std::vector<Tarnwick::PublishedPort>& ports);

}  // namespace Compose
