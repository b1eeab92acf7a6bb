// The compose operations that act on the platform: bring a plan up and take
// it down, stop, start and restart its containers, keep their hosts files,
// list them, and print and follow their logs. None prints anything: step
// lines go to `diagnostic`, steps to `progress` (false when a step begins,
// true once it has succeeded), and what the user should read comes back as
// notices. An empty callback does nothing. Every call blocks its caller's
// thread; the ones that wait end with VantrelExtras::CancellationError when
// their stop token is triggered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarnwick/Compose/ComposePlan.h"
#include "VantrelOS/FileHandle.h"

namespace Compose {

using Diagnostic = std::function<void(const std::string&)>;
using Progress = std::function<void(const StepKind&, bool)>;
using NameCallback = std::function<void(const std::string&)>;
using Output = std::function<void(const std::string&)>;

struct UpResult {
  std::vector<std::string> warnings;  // the hosts files' warnings
  std::set<std::string> reused;       // services whose running containers were kept
};

// Makes the platform match the plan: missing volumes and networks created,
// then each service in order either kept (its running container was made by
// this project with the same configuration) or created and started after its
// dependencies are met, and last the project's hosts entries written.
// `onServiceTouched` names each service whose container is about to be
// created, `onNetworkCreated` each network made, so that a caller can undo a
// failed bring-up. The first failure ends it; nothing is undone here.
UpResult up(const Plan& plan, const Diagnostic& diagnostic, const NameCallback& onServiceTouched,
            const NameCallback& onNetworkCreated, const Progress& progress, std::stop_token stop = {});

// Probes the service's container with its healthcheck until a probe exits
// 0. Error unhealthy after `retries` counted failures or three probes that
// did not answer in time; Error dependencyExited once the container no
// longer runs.
void waitHealthy(const std::string& service, const std::string& container, const Healthcheck& healthcheck,
                 const Diagnostic& diagnostic, std::stop_token stop = {});

// Writes one "<address> <service> <container> # narvo-compose" line per
// running, addressed container of the project into "/etc/hosts" of each of
// them, keeping the file's other lines. Never throws; returns the warnings.
std::vector<std::string> syncProjectHosts(const Plan& plan, const Diagnostic& diagnostic = {});

// Stops and deletes the project's own containers of the chosen services
// (all when `services` is empty), last service first, then, when all
// services were chosen, removes the project's networks and, with
// `removeVolumes`, its volumes. Containers that the project did not create
// are left alone with a notice. The limits narrow what is touched to what a
// failed bring-up reported. Returns the notices.
std::vector<std::string> down(const Plan& plan, const std::vector<std::string>& services, bool removeVolumes,
                              const std::optional<std::set<std::string>>& limitContainersTo,
                              const std::optional<std::set<std::string>>& limitNetworksTo,
                              const Diagnostic& diagnostic, const Progress& progress);

// Stops the project's running containers, last service first. A container
// of a service's name that the project did not create is left alone and
// named in the returned notices.
std::vector<std::string> stop(const Plan& plan, const Progress& progress);
// Starts the project's containers, first service first, then refreshes the
// hosts entries. Returns the notices: services without a container, foreign
// containers left alone, the hosts files' warnings.
std::vector<std::string> start(const Plan& plan, const Diagnostic& diagnostic, const Progress& progress);
// A stop that reports nothing, then a start; the start's notices.
std::vector<std::string> restart(const Plan& plan, const Diagnostic& diagnostic, const Progress& progress);

// One row per service that has a container, in plan order.
std::vector<PSRecord> ps(const Plan& plan);
// The id of the service's running container. Error noSuchService,
// serviceNotRunning, or foreignContainer when a container of that name was
// not made by this project.
std::string runningContainer(const Plan& plan, const std::string& service);

// One container log to print: each line as `prefix`, the text and a line
// feed.
struct LogStream {
  std::string prefix;
  std::string name;  // the container's id
  VantrelOS::FileHandle handle;
  bool backlog = true;  // print the lines already in the log
};

// Standard output, unbuffered.
void writeToStandardOutput(const std::string& text);

// Prints the logs of the chosen services' containers (all when `services`
// is empty), each line prefixed with the container's name padded to the
// longest shown name and "  | ". `tail` limits the earlier lines per
// container (none: all); services in `skipBacklogFor` show only new lines.
// With `follow` it goes on until none of the containers runs.
void logs(const Plan& plan, const std::vector<std::string>& services, std::optional<std::int64_t> tail,
          const std::set<std::string>& skipBacklogFor, bool follow,
          const Output& output = writeToStandardOutput, std::stop_token stop = {});

// The container's output log, or none when the platform gives no handle.
std::optional<VantrelOS::FileHandle> openLogHandle(const std::string& id);

// Prints the streams' last lines and, with `follow`, each complete line
// written afterwards, until none of the streams' containers runs; closes the
// handles.
void followLogStreams(std::vector<LogStream> streams, std::optional<std::int64_t> tail, bool follow,
                      const Output& output, std::stop_token stop = {});

}  // namespace Compose
