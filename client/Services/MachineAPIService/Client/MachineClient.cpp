/*
 * Turns each machine operation into one XPC request and its reply into values. Structured
 * arguments travel as JSON under their keys and ids as plain strings. A wrapper surrounds the
 * whole exchange, so a failure to encode, send or decode surfaces under the operation's message.
 * Replies that carry a snapshot go through one helper that refuses a missing one, while log files
 * arrive as descriptors instead of data.
 */
#include "Services/MachineAPIService/Client/MachineClient.h"

#include <chrono>

#include "Services/ContainerAPIService/Client/ErrorWrapping.h"
#include "Services/ContainerAPIService/Client/MessageJSON.h"

namespace MachineAPIClient {

using ContainerAPIClient::decodeJSON;
using ContainerAPIClient::setJSON;
using ContainerAPIClient::wrappingErrors;
using ContainerXPC::XPCMessage;
using namespace std::chrono_literals;

namespace {

// Deletion may take six times as long as the calls under shortTimeout. Listing, creating, booting,
// stopping and inspecting pass no limit of their own to send.
constexpr std::chrono::seconds deleteTimeout = 60s;
constexpr std::chrono::seconds shortTimeout = 10s;

// Callers pass the result of send as a temporary, which lives until their full expression ends, so
// the snapshot is decoded while the reply still exists. A missing snapshot is an error, as there
// is no value that could stand for it.
MachineSnapshot snapshotOf(const XPCMessage& reply) {
  const auto snapshot = reply.dataNoCopy(MachineKeys::snapshot);
  if (!snapshot) throw VantrelError(VantrelError::Code::internalError, "missing snapshot in response");
  return decodeJSON<MachineSnapshot>(*snapshot);
}

// The leading descriptors of the reply's list, each duplicated and owned.
std::vector<VantrelOS::FileHandle> logHandles(const XPCMessage& reply) {
  const auto list = xpc::xpc_dictionary_get_value(reply.underlying(), MachineKeys::logs);
  std::vector<VantrelOS::FileHandle> handles;
  for (std::size_t index = 0;; ++index) {
    // The loop asks for no count: the first negative result ends it, and later entries are not
    // looked at. With descriptors at 0 and 1 and a negative result at 2, two handles come back.
    const int descriptor = xpc::xpc_array_dup_fd(list, index);
    if (descriptor < 0) return handles;
    handles.emplace_back(descriptor, true);
  }
}

}  // namespace

MachineClient::MachineClient()
    : xpcClient(std::make_shared<ContainerXPC::XPCClient>(std::string(serviceIdentifier))) {}

std::vector<MachineSnapshot> MachineClient::list() const {
  return wrappingErrors("failed to list container machines", [&] {
    const XPCMessage reply = xpcClient->send(XPCMessage(MachineRoutes::listMachine));
    const auto machines = reply.dataNoCopy(MachineKeys::machines);
    // The type is spelled out because both returns of the lambda must deduce the same one; a bare
    // {} would not compile.
    if (!machines) return std::vector<MachineSnapshot>();
    return decodeJSON<std::vector<MachineSnapshot>>(*machines);
  });
}

void MachineClient::create(const MachineConfiguration& configuration,
                           const std::optional<MachineResources>& resources,
                           const ContainerPersistence::MachineConfig& bootConfig) const {
  wrappingErrors("failed to create container machine", [&] {
    XPCMessage request(MachineRoutes::createMachine);
    setJSON(request, MachineKeys::machineConfig, configuration);
    // The key is left out when there are no resources, so the service can tell that from resources
    // whose fields are empty.
    if (resources) setJSON(request, MachineKeys::machineResources, *resources);
    setJSON(request, MachineKeys::bootConfig, bootConfig);
    // The reply is dropped: success is simply that send did not throw.
    xpcClient->send(request);
  });
}

void MachineClient::delete_(const std::string& id) const {
  wrappingErrors("failed to delete container machine", [&] {
    XPCMessage request(MachineRoutes::deleteMachine);
    request.set(MachineKeys::id, id);
    xpcClient->send(request, deleteTimeout);
  });
}

std::optional<std::string> MachineClient::getDefault() const {
  return wrappingErrors("failed to get the default container machine", [&] {
    // A reply without an id is a normal answer here, unlike a missing snapshot in snapshotOf.
    return xpcClient->send(XPCMessage(MachineRoutes::getDefault), shortTimeout).string(MachineKeys::id);
  });
}

void MachineClient::setDefault(const std::string& id) const {
  wrappingErrors("failed to set a default container machine", [&] {
    XPCMessage request(MachineRoutes::setDefault);
    request.set(MachineKeys::id, id);
    xpcClient->send(request, shortTimeout);
  });
}

MachineSnapshot MachineClient::boot(const std::optional<std::string>& id,
                                    const std::map<std::string, std::string>& dynamicEnv) const {
  return wrappingErrors("failed to boot container machine", [&] {
    XPCMessage request(MachineRoutes::bootMachine);
    // An absent id leaves the key out instead of sending an empty string. The environment is sent
    // even when the map is empty.
    if (id) request.set(MachineKeys::id, *id);
    setJSON(request, MachineKeys::dynamicEnv, dynamicEnv);
    return snapshotOf(xpcClient->send(request));
  });
}

void MachineClient::stop(const std::string& id) const {
  wrappingErrors("failed to stop container machine", [&] {
    XPCMessage request(MachineRoutes::stopMachine);
    request.set(MachineKeys::id, id);
    xpcClient->send(request);
  });
}

void MachineClient::setConfig(const std::string& id,
                              const ContainerPersistence::MachineConfig& bootConfig) const {
  wrappingErrors("failed to set container machine config", [&] {
    XPCMessage request(MachineRoutes::setConfig);
    request.set(MachineKeys::id, id);
    // The configuration goes over whole, not as a difference from the current one.
    setJSON(request, MachineKeys::bootConfig, bootConfig);
    xpcClient->send(request, shortTimeout);
  });
}

MachineSnapshot MachineClient::inspect(const std::string& id) const {
  return wrappingErrors("failed to inspect container machine", [&] {
    XPCMessage request(MachineRoutes::inspectMachine);
    request.set(MachineKeys::id, id);
    return snapshotOf(xpcClient->send(request));
  });
}

std::array<VantrelOS::FileHandle, 2> MachineClient::logs(const std::string& id) const {
  // This message names the machine, which those of the other operations do not.
  return wrappingErrors("failed to get logs for container machine " + id, [&] {
    XPCMessage request(MachineRoutes::logsMachine);
    request.set(MachineKeys::id, id);
    const auto handles = logHandles(xpcClient->send(request, shortTimeout));
    // The callers read the boot log by position: a list without it must not
    // pass for a whole one.
    if (handles.empty()) throw VantrelError(VantrelError::Code::internalError, "no log fds returned");
    if (handles.size() < 2) throw VantrelError(VantrelError::Code::internalError, "no boot log fd returned");
    // Position is the only thing that tells the two apart: 0 is the standard-I/O log, 1 the boot
    // log. Further descriptors in the reply are not passed on.
    return std::array<VantrelOS::FileHandle, 2>{handles[0], handles[1]};
  });
}

}  // namespace MachineAPIClient
